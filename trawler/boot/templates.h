// The boot programs that trawler writes: its master boot record and its two DOS boot records,
// assembled from the .asm files beside this header and embedded at build time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Offsets within the templates (trawler::boot::k...), generated from layout.inc; they take in the
// platform's partition table, BPB and signature (pc::layout).
#include "trawler/boot/layout.h"

namespace trawler {

inline constexpr std::size_t kMasterBootTemplateSize = boot::kMasterBootTemplateSize;
inline constexpr std::size_t kBootRecordSize = boot::kBootRecordSize;

// Master boot program with its three messages and zero fill; runs at 0000:0600 after relocating.
extern const std::array<std::uint8_t, kMasterBootTemplateSize> MasterBootTemplate;
// Boot record for DOS before 4.00 (jump to 54, OEM "W.Z.    ", drive byte at 509).
extern const std::array<std::uint8_t, kBootRecordSize> BootTemplateV3;
// Boot record for DOS 4.00 and later (jump to 62, OEM "IBM  4.0", extended BPB fields).
extern const std::array<std::uint8_t, kBootRecordSize> BootTemplateV4;

static_assert(kBootRecordSize == pc::layout::kSectorSize);
static_assert(boot::kMbrZeroFill <= kMasterBootTemplateSize);
static_assert(boot::kPartitionTable + boot::kPartitionEntryCount * boot::kPartitionEntrySize ==
              boot::kBootSignature);
static_assert(boot::kBpbOffset + boot::kBpbSize == boot::kV3Workspace);
static_assert(boot::kV3DiskParams + boot::kDiskParamsSize == boot::kV3ProgramStart);
static_assert(boot::kV3SystemFile2 + boot::kDirNameSize == boot::kV3ZeroFill);
static_assert(boot::kV4SystemFile2 + boot::kDirNameSize == boot::kV4ZeroFill);

}  // namespace trawler
