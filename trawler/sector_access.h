// Raw sector transfers: the partition record through the BIOS, logical sectors through DOS.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/api/bios.h"

namespace trawler {

// INT 21h AH=30h as one word: major version in the high byte, minor (hundredths) in the low.
std::uint16_t DosVersionWord();

// The first version with the packet form of INT 25h/26h (3.31), and the first whose major number
// (10 and later: the DOS boxes of later systems) is served by the register form again.
inline constexpr std::uint16_t kPacketFormVersion = 0x031F;
inline constexpr std::uint8_t kPacketFormLastMajor = 9;

// The request packet of the large-volume form, refilled before each packet-form transfer.
extern std::array<std::uint8_t, pc::kDiskIoPacketSize> DiskIoPacket;

// 0 after a successful absolute transfer or directory search, else the AX that DOS returned
// (01h for a transfer that was never asked of DOS: a short buffer, a sector beyond DX).
extern std::uint16_t LastDosError;

// Cylinder 0, head 0, sector 1 of BIOS drive 80h; true when the BIOS clears the carry flag.
bool ReadPartitionRecord(pc::SectorBuffer& buffer);

// `count` logical sectors from `first` of drive index `drive` (0 = A:); `buffer` must hold
// count x 512 bytes, else nothing is transferred and the result is false.
bool AbsoluteRead(std::uint16_t drive, std::uint32_t first, std::uint16_t count,
                  std::span<std::uint8_t> buffer);
bool AbsoluteWrite(std::uint16_t drive, std::uint32_t first, std::uint16_t count,
                   std::span<const std::uint8_t> buffer);

}  // namespace trawler
