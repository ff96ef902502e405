// The partition record read and the DOS absolute transfers in both request forms.
#include "trawler/sector_access.h"

#include <variant>

namespace trawler {

std::array<std::uint8_t, pc::kDiskIoPacketSize> DiskIoPacket{};
std::uint16_t LastDosError = 0;

namespace {

// The register form carries the first sector in DX: 16 bits.
constexpr std::uint32_t kRegisterFormSectorLimit = 0x10000;

bool UsesPacketForm(std::uint16_t version) {
  return version >= kPacketFormVersion && (version >> 8) <= kPacketFormLastMajor;
}

// The buffer as a far address in the packet. The platform hands DOS the buffer itself; these
// words only stand for it, so they are fixed rather than taken from a host pointer.
constexpr std::uint16_t kBufferOffsetWord = 0x0000;
constexpr std::uint16_t kBufferSegmentWord = 0x0000;

// The one procedure behind AbsoluteRead (read set) and AbsoluteWrite.
using TransferBuffer = std::variant<std::span<std::uint8_t>, std::span<const std::uint8_t>>;

bool AbsoluteTransfer(bool read, std::uint16_t drive, std::uint32_t first, std::uint16_t count,
                      TransferBuffer buffer) {
  const std::size_t room = std::visit([](auto b) { return b.size(); }, buffer);
  if (room < std::size_t{count} * pc::kSectorSize) {
    LastDosError = pc::kDosErrorInvalidFunction;
    return false;
  }
  // Only the low byte of the drive index reaches DOS (AL).
  const auto drive_index = static_cast<std::uint8_t>(drive & 0xFF);
  pc::DosResult result;
  if (UsesPacketForm(DosVersionWord())) {
    // Made before every packet-form transfer, results unused: it makes DOS look at the drive
    // again, so that the transfer sees the medium now in it.
    (void)pc::DosGetDiskFreeSpace(static_cast<std::uint8_t>(drive_index + 1));
    pc::Put32(DiskIoPacket, pc::kPacketFirstSector, first);
    pc::Put16(DiskIoPacket, pc::kPacketCount, count);
    pc::Put16(DiskIoPacket, pc::kPacketBuffer, kBufferOffsetWord);
    pc::Put16(DiskIoPacket, pc::kPacketBuffer + 2, kBufferSegmentWord);
    result = read ? pc::DosAbsoluteReadPacket(drive_index, DiskIoPacket,
                                              std::get<std::span<std::uint8_t>>(buffer))
                  : pc::DosAbsoluteWritePacket(drive_index, DiskIoPacket,
                                               std::get<std::span<const std::uint8_t>>(buffer));
  } else {
    // A sector beyond DX would silently become another one; no caller asks for that.
    if (first >= kRegisterFormSectorLimit) {
      LastDosError = pc::kDosErrorInvalidFunction;
      return false;
    }
    const auto first16 = static_cast<std::uint16_t>(first);
    result = read ? pc::DosAbsoluteRead(drive_index, count, first16,
                                        std::get<std::span<std::uint8_t>>(buffer))
                  : pc::DosAbsoluteWrite(drive_index, count, first16,
                                         std::get<std::span<const std::uint8_t>>(buffer));
  }
  LastDosError = result.ok() ? 0 : result.ax;
  return result.ok();
}

}  // namespace

std::uint16_t DosVersionWord() {
  const pc::DosVersion v = pc::DosGetVersion();
  return static_cast<std::uint16_t>((v.major << 8) | v.minor);
}

bool ReadPartitionRecord(pc::SectorBuffer& buffer) {
  return pc::BiosDiskRead(pc::DiskAddress(pc::kFirstFixedDisk, 0, 0, 1, 1), buffer).ok();
}

bool AbsoluteRead(std::uint16_t drive, std::uint32_t first, std::uint16_t count,
                  std::span<std::uint8_t> buffer) {
  return AbsoluteTransfer(true, drive, first, count, buffer);
}

bool AbsoluteWrite(std::uint16_t drive, std::uint32_t first, std::uint16_t count,
                   std::span<const std::uint8_t> buffer) {
  return AbsoluteTransfer(false, drive, first, count, buffer);
}

}  // namespace trawler
