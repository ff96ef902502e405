// Containers that hold a disk in other than raw sectors: recognised by their signatures and
// refused with the hint to convert them to a raw image. scan-archive hands them to the programs
// as fixed disks all the same, so that each report says why the disk was not checked.
#include "platform/host/media/image_medium.h"

namespace pc::host {
namespace {

constexpr std::string_view kQcowMagic = "QFI\xfb";
constexpr std::string_view kQedMagic = std::string_view("QED\0", 4);
constexpr std::string_view kVmdkSparseMagic = "KDMV";
constexpr std::string_view kVmdkDescriptor = "# Disk DescriptorFile";
constexpr std::string_view kVhdxMagic = "vhdxfile";
// AFF (AFFLIB's Advanced Forensic Format), whose library is not linked in: its tools export it.
constexpr std::string_view kAffMagic = std::string_view("AFF10\r\n\0", 8);
constexpr std::size_t kVdiSignatureAt = 0x40;  // dword 0xBEDA107F, little-endian
constexpr std::uint32_t kVdiSignature = 0xBEDA107F;
static_assert(kVdiSignatureAt + 4 <= kSectorSize);

template <const std::string_view& kMagic>
bool StartsWith(const ProbeInput& input) {
  return HasBytes(input.head, 0, kMagic);
}

bool HasVdiSignature(const ProbeInput& input) {
  return input.head.size() >= kVdiSignatureAt + 4 &&
         Get32(input.head, kVdiSignatureAt) == kVdiSignature;
}

std::unique_ptr<ImageMedium> Refuse(const ImageFormat& format, std::unique_ptr<HostFile> file,
                                    std::span<const std::uint8_t>, HostError& error) {
  error = CannotOpen(ConvertHint(file->path(), "a " + std::string(format.name)));
  return nullptr;
}

std::unique_ptr<ImageMedium> RefuseAff(const ImageFormat&, std::unique_ptr<HostFile> file,
                                       std::span<const std::uint8_t>, HostError& error) {
  error = CannotOpen(file->path() + ": an AFF image, not raw sectors; convert it first with " +
                     "`affcat " + file->path() + " > OUT.img` (AFFLIB's afflib-tools)");
  return nullptr;
}

}  // namespace

void HoldsRefused(const ProbeInput&, ImageProbe& result) {
  result.medium = ProbedMedium::FixedDisk;
  result.refused = true;
}

namespace {

constexpr ImageFormat RefusedRow(std::string_view name, std::string_view word,
                                 bool (*probe)(const ProbeInput&)) {
  return {.name = name, .word = word, .probe = probe, .holds = HoldsRefused, .open = Refuse};
}

}  // namespace

extern const ImageFormat kQcow2Format{RefusedRow("qcow2 image", "qcow2", StartsWith<kQcowMagic>)};
extern const ImageFormat kQedFormat{RefusedRow("QED image", "qed", StartsWith<kQedMagic>)};
extern const ImageFormat kVmdkFormat{
    RefusedRow("VMDK image", "vmdk", StartsWith<kVmdkSparseMagic>)};
extern const ImageFormat kVmdkDescriptorFormat{
    RefusedRow("VMDK descriptor", "vmdk", StartsWith<kVmdkDescriptor>)};
extern const ImageFormat kVhdxFormat{RefusedRow("VHDX image", "vhdx", StartsWith<kVhdxMagic>)};
extern const ImageFormat kVdiFormat{RefusedRow("VDI image", "vdi", HasVdiSignature)};
extern const ImageFormat kAffFormat{.name = "AFF image",
                                    .word = "aff",
                                    .probe = StartsWith<kAffMagic>,
                                    .holds = HoldsRefused,
                                    .open = RefuseAff};

}  // namespace pc::host
