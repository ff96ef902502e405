// Marks a virus that a program shows on its screen, for the run's report (--report).
//
// A program calls one of these where it tells the user of a virus; nothing on screen changes.
// The platform adds where the sector lies and whether a later write removed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/api/bios.h"

namespace pc {

enum class FindingRecord : std::uint8_t { Partition, Boot };

// A virus in the sector a BIOS request read: `sector` are its registers (DL the drive, count 1).
// `hidden`, when the virus keeps a block of its own, is where it says that block lies, in the
// register form it stored (AL the sectors in it).
void MarkDiskFinding(std::string_view virus, FindingRecord record, const DiskRegisters& sector,
                     std::size_t signature_offset, const DiskRegisters* hidden = nullptr);

// A virus in logical sector `sector` of a DOS drive (drive index 0 = A:), read with INT 25h.
void MarkDosFinding(std::string_view virus, FindingRecord record, std::uint8_t drive_index,
                    std::uint32_t sector, std::size_t signature_offset);

// A copy resident in memory at segment:0, known by `signature_length` bytes at
// `signature_offset` of it; a store into those bytes disables it.
void MarkMemoryFinding(std::string_view virus, std::uint16_t segment,
                       std::uint16_t signature_offset, std::size_t signature_length);

}  // namespace pc
