// The clean partition record: trawler's master boot program with the disk's own partition table.
#pragma once

#include <cstddef>

#include "platform/api/bios.h"
#include "trawler/boot/templates.h"

namespace trawler {

// Layout of a partition record (master boot record), from the layout its boot program is built
// with.
inline constexpr std::size_t kPartitionTableOffset = boot::kPartitionTable;
inline constexpr std::size_t kBootSignatureOffset = boot::kBootSignature;
inline constexpr std::uint8_t kBootSignature0 = boot::kBootSignatureWord & 0xFF;
inline constexpr std::uint8_t kBootSignature1 = boot::kBootSignatureWord >> 8;
static_assert(kMasterBootTemplateSize <= kPartitionTableOffset);

// MasterBootTemplate, zeros up to the table, the 64 table bytes of `old`, 55h AAh.
pc::SectorBuffer BuildPartitionRecord(const pc::SectorBuffer& old);

// Writes BuildPartitionRecord(buffer) to cylinder 0, head 0, sector 1 of BIOS drive 80h. On
// success `buffer` receives the record written; on failure it keeps the old one.
bool RepairPartitionRecord(pc::SectorBuffer& buffer);

}  // namespace trawler
