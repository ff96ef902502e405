// The GUID partition table: the protective partition record's entry, the header at sector 1 and
// the entries of its table, read into values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/api/bios.h"
#include "platform/layout/boot_sector.h"

namespace pc::layout {

// The one entry of a protective partition record: the whole disk is one partition of this type,
// so that a tool that knows only partition records leaves it alone.
inline constexpr std::uint8_t kPartitionTypeGptProtective = 0xEE;

// The header, in the sector after the partition record.
inline constexpr std::uint64_t kGptHeaderLba = 1;
inline constexpr std::string_view kGptSignature = "EFI PART";
inline constexpr std::size_t kGptSignatureOffset = 0;  // 8 bytes
inline constexpr std::size_t kGptRevision = 8;         // 32 bits
inline constexpr std::size_t kGptHeaderSize = 12;      // 32 bits
inline constexpr std::size_t kGptHeaderCrc = 16;       // 32 bits
inline constexpr std::size_t kGptCurrentLba = 24;      // 64 bits
inline constexpr std::size_t kGptBackupLba = 32;       // 64 bits
inline constexpr std::size_t kGptFirstUsableLba = 40;  // 64 bits
inline constexpr std::size_t kGptLastUsableLba = 48;   // 64 bits
inline constexpr std::size_t kGptDiskGuid = 56;        // 16 bytes
inline constexpr std::size_t kGptEntriesLba = 72;      // 64 bits: the table's first sector
inline constexpr std::size_t kGptEntryCount = 80;      // 32 bits
inline constexpr std::size_t kGptEntrySizeField = 84;  // 32 bits: bytes per entry
inline constexpr std::size_t kGptEntriesCrc = 88;      // 32 bits
inline constexpr std::size_t kGptHeaderMinimumSize = 92;
static_assert(kGptSignatureOffset + kGptSignature.size() == kGptRevision);
static_assert(kGptDiskGuid + 16 == kGptEntriesLba);
static_assert(kGptEntriesCrc + 4 == kGptHeaderMinimumSize);
static_assert(kGptHeaderMinimumSize <= kSectorSize);

// An entry of the table: 128 bytes at least, in steps of a power of two.
inline constexpr std::size_t kGptEntryMinimumSize = 128;
inline constexpr std::size_t kGptEntryTypeGuid = 0;     // 16 bytes; all zeros: unused
inline constexpr std::size_t kGptEntryUniqueGuid = 16;  // 16 bytes
inline constexpr std::size_t kGptEntryFirstLba = 32;    // 64 bits
inline constexpr std::size_t kGptEntryLastLba = 40;     // 64 bits, inclusive
inline constexpr std::size_t kGptEntryAttributes = 48;  // 64 bits
inline constexpr std::size_t kGptEntryName = 56;        // 72 bytes of UTF-16LE
inline constexpr std::size_t kGptGuidSize = 16;
static_assert(kGptEntryTypeGuid + kGptGuidSize == kGptEntryUniqueGuid);
static_assert(kGptEntryUniqueGuid + kGptGuidSize == kGptEntryFirstLba);
static_assert(kGptEntryName + 72 == kGptEntryMinimumSize);
static_assert(kSectorSize % kGptEntryMinimumSize == 0);

constexpr std::uint64_t Get64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return Get32(bytes, at) | (std::uint64_t{Get32(bytes, at + 4)} << 32);
}

struct GptHeader {
  std::uint32_t header_size = 0;
  std::uint64_t current_lba = 0;
  std::uint64_t first_usable_lba = 0;
  std::uint64_t last_usable_lba = 0;
  std::uint64_t entries_lba = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
};

constexpr bool HasGptSignature(std::span<const std::uint8_t> sector) {
  for (std::size_t i = 0; i < kGptSignature.size(); ++i) {
    if (sector[kGptSignatureOffset + i] != static_cast<std::uint8_t>(kGptSignature[i])) {
      return false;
    }
  }
  return true;
}

// The header in `sector`, a whole sector. Nothing is checked: every field comes from a disk.
constexpr GptHeader ReadGptHeader(std::span<const std::uint8_t> sector) {
  GptHeader h;
  h.header_size = Get32(sector, kGptHeaderSize);
  h.current_lba = Get64(sector, kGptCurrentLba);
  h.first_usable_lba = Get64(sector, kGptFirstUsableLba);
  h.last_usable_lba = Get64(sector, kGptLastUsableLba);
  h.entries_lba = Get64(sector, kGptEntriesLba);
  h.entry_count = Get32(sector, kGptEntryCount);
  h.entry_size = Get32(sector, kGptEntrySizeField);
  return h;
}

// An entry size a table can have: 128 bytes times a power of two, at most a sector, so that
// entries never straddle two sectors.
constexpr bool IsGptEntrySize(std::uint32_t size) {
  return size >= kGptEntryMinimumSize && size <= kSectorSize && (size & (size - 1)) == 0;
}

struct GptEntry {
  std::array<std::uint8_t, kGptGuidSize> type_guid{};
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  constexpr bool used() const {
    for (std::uint8_t b : type_guid) {
      if (b != 0) return true;
    }
    return false;
  }
};

// The entry that starts at `at` of `bytes` (at least kGptEntryMinimumSize bytes from there).
constexpr GptEntry ReadGptEntry(std::span<const std::uint8_t> bytes, std::size_t at) {
  GptEntry e;
  for (std::size_t i = 0; i < kGptGuidSize; ++i) e.type_guid[i] = bytes[at + kGptEntryTypeGuid + i];
  e.first_lba = Get64(bytes, at + kGptEntryFirstLba);
  e.last_lba = Get64(bytes, at + kGptEntryLastLba);
  return e;
}

// A GUID as text, as the tools of the field write it: its first three fields are stored
// little-endian, the other eight bytes as they lie ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").
inline std::string GptGuidText(const std::array<std::uint8_t, kGptGuidSize>& guid) {
  static constexpr std::array<std::size_t, kGptGuidSize> kOrder{3, 2, 1,  0,  5,  4,  7,  6,
                                                                8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[guid[kOrder[i]] >> 4];
    text += kDigits[guid[kOrder[i]] & 0x0F];
  }
  return text;
}

}  // namespace pc::layout
