// Containers that hold a disk in other than raw sectors: recognised by their signatures and
// refused with the hint to convert them to a raw image.
#include "platform/host/media/image_format.h"

namespace pc::host {
namespace {

constexpr std::string_view kQcowMagic = "QFI\xfb";
constexpr std::string_view kQedMagic = std::string_view("QED\0", 4);
constexpr std::string_view kVmdkSparseMagic = "KDMV";
constexpr std::string_view kVmdkDescriptor = "# Disk DescriptorFile";
constexpr std::string_view kVhdxMagic = "vhdxfile";
constexpr std::size_t kVdiSignatureAt = 0x40;  // dword 0xBEDA107F, little-endian
constexpr std::uint32_t kVdiSignature = 0xBEDA107F;
static_assert(kVdiSignatureAt + 4 <= kSectorSize);

template <const std::string_view& kMagic>
bool StartsWith(const HostFile&, std::span<const std::uint8_t> first) {
  return HasBytes(first, 0, kMagic);
}

bool HasVdiSignature(const HostFile&, std::span<const std::uint8_t> first) {
  return first.size() >= kVdiSignatureAt + 4 && Get32(first, kVdiSignatureAt) == kVdiSignature;
}

std::unique_ptr<ImageMedium> Refuse(const ImageFormat& format, std::unique_ptr<HostFile> file,
                                    std::span<const std::uint8_t>, HostError& error) {
  error = CannotOpen(ConvertHint(file->path(), "a " + std::string(format.name)));
  return nullptr;
}

}  // namespace

extern const ImageFormat kQcow2Format{"qcow2 image", StartsWith<kQcowMagic>, Refuse};
extern const ImageFormat kQedFormat{"QED image", StartsWith<kQedMagic>, Refuse};
extern const ImageFormat kVmdkFormat{"VMDK image", StartsWith<kVmdkSparseMagic>, Refuse};
extern const ImageFormat kVmdkDescriptorFormat{"VMDK descriptor", StartsWith<kVmdkDescriptor>,
                                               Refuse};
extern const ImageFormat kVhdxFormat{"VHDX image", StartsWith<kVhdxMagic>, Refuse};
extern const ImageFormat kVdiFormat{"VDI image", HasVdiSignature, Refuse};

}  // namespace pc::host
