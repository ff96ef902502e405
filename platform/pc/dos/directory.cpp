// Root directory entries: name templates, DOS's attribute rules and the find-first DTA.
#include "platform/pc/dos/directory.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/layout/boot_sector.h"
#include "platform/pc/dos/device_errors.h"

namespace pc::dos {
namespace {

// The entry's fields are the platform's (platform/layout/boot_sector.inc).
using layout::kDirAttribute;
using layout::kDirDate;
using layout::kDirFileSize;
using layout::kDirName;
using layout::kDirNameSize;
using layout::kDirTime;
static_assert(kDirFileSize + 4 == kDirEntrySize);
constexpr std::uint8_t kDirEndMarker = 0x00;
constexpr std::uint8_t kDirDeleted = 0xE5;
constexpr std::uint8_t kDirInitialE5 = 0x05;  // a name that really starts with E5h
constexpr std::uint8_t kAttrHidden = 0x02;
constexpr std::uint8_t kAttrSystem = 0x04;
constexpr std::uint8_t kAttrVolume = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrLongName = 0x0F;  // read-only + hidden + system + volume

// The reserved part of the DTA, where DOS keeps the state of the search.
constexpr std::size_t kDtaDrive = 0x00;
constexpr std::size_t kDtaPattern = 0x01;  // 11 bytes
constexpr std::size_t kDtaSearchAttributes = 0x0C;
constexpr std::size_t kDtaEntryIndex = 0x0D;  // word
constexpr std::size_t kDtaDirCluster = 0x0F;  // word: 0 = root
static_assert(kDtaDirCluster + 2 <= kDtaAttribute);

using NameTemplate = std::array<std::uint8_t, kDirNameSize>;

// The 8.3 name in directory form, "*" and "?" as DOS expands them into an 11-byte template.
// Characters past 8 (name) and 3 (extension) are dropped, as DOS drops them.
NameTemplate Template(std::string_view pattern) {
  NameTemplate t;
  t.fill(' ');
  std::size_t dot = pattern.find('.');
  std::string_view parts[2] = {pattern.substr(0, dot), dot == std::string_view::npos
                                                           ? std::string_view()
                                                           : pattern.substr(dot + 1)};
  const std::size_t offsets[2] = {0, 8}, lengths[2] = {8, 3};
  for (int p = 0; p < 2; ++p) {
    for (std::size_t i = 0; i < parts[p].size() && i < lengths[p]; ++i) {
      std::uint8_t c = static_cast<std::uint8_t>(parts[p][i]);
      if (c == '*') {
        std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(offsets[p] + i), lengths[p] - i, '?');
        break;
      }
      if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
      t[offsets[p] + i] = c;
    }
  }
  return t;
}

bool NameMatches(std::span<const std::uint8_t> entry, const NameTemplate& tmpl) {
  for (std::size_t i = 0; i < kDirNameSize; ++i) {
    std::uint8_t c = entry[kDirName + i];
    if (i == 0 && c == kDirInitialE5) c = kDirDeleted;
    if (tmpl[i] != '?' && tmpl[i] != c) return false;
  }
  return true;
}

// DOS's rules: a mask of exactly 08h finds volume labels only; otherwise normal files always
// match, hidden, system and directory entries only when all of their bits are in the mask, and
// the volume label only when the mask includes 08h.
bool AttributesMatch(std::uint8_t entry, std::uint16_t mask) {
  std::uint8_t m = static_cast<std::uint8_t>(mask);  // DOS looks at CL only
  if (entry & kAttrVolume) return (m & kAttrVolume) != 0;
  if (m == kAttrVolume) return false;
  return (entry & (kAttrHidden | kAttrSystem | kAttrDirectory) & ~m) == 0;
}

// "IO.SYS": the name trimmed, a dot and the extension only when there is one.
std::string DtaName(std::span<const std::uint8_t> entry) {
  std::string name(entry.begin() + kDirName, entry.begin() + kDirName + 8);
  std::string ext(entry.begin() + kDirName + 8, entry.begin() + kDirName + kDirNameSize);
  if (!name.empty() && static_cast<std::uint8_t>(name[0]) == kDirInitialE5) {
    name[0] = static_cast<char>(kDirDeleted);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? name : name + "." + ext;
}

void FillDta(std::span<const std::uint8_t> e, const NameTemplate& tmpl, std::uint8_t letter,
             std::uint16_t attributes, std::uint32_t index, std::span<std::uint8_t, kDtaSize> d) {
  std::fill(d.begin(), d.end(), 0);
  d[kDtaDrive] = static_cast<std::uint8_t>(letter + 1);
  std::copy(tmpl.begin(), tmpl.end(), d.begin() + kDtaPattern);
  d[kDtaSearchAttributes] = static_cast<std::uint8_t>(attributes);
  Put16(d, kDtaEntryIndex, static_cast<std::uint16_t>(index));
  Put16(d, kDtaDirCluster, 0);
  d[kDtaAttribute] = e[kDirAttribute];
  Put16(d, kDtaTime, Get16(e, kDirTime));
  Put16(d, kDtaDate, Get16(e, kDirDate));
  Put32(d, kDtaFileSize, Get32(e, kDirFileSize));
  std::string name = DtaName(e);
  std::copy(name.begin(), name.end(), d.begin() + kDtaName);  // at most 12 bytes, then a zero
}

}  // namespace

DosResult FindFirstInRoot(const Volume& v, DiskMedium& disk, const Medium& m,
                          std::string_view pattern, std::uint16_t attributes, std::uint8_t letter,
                          std::span<std::uint8_t, kDtaSize> dta) {
  const NameTemplate tmpl = Template(pattern);
  SectorBuffer sector;
  std::uint32_t index = 0;
  for (std::uint32_t s = 0; s < m.layout.root_sectors; ++s) {
    DiskStatus st = disk.Read(v.start + m.layout.root_start + s, 1, sector);
    if (st != DiskStatus::Success) return DeviceFailure(st);
    for (std::size_t at = 0; at < kSectorSize; at += kDirEntrySize, ++index) {
      if (index >= m.bpb.root_entries) return Fail(kDosErrorNoMoreFiles);
      std::span<const std::uint8_t> e(sector.data() + at, kDirEntrySize);
      if (e[kDirName] == kDirEndMarker) return Fail(kDosErrorNoMoreFiles);
      if (e[kDirName] == kDirDeleted || e[kDirAttribute] == kAttrLongName) continue;
      if (!AttributesMatch(e[kDirAttribute], attributes) || !NameMatches(e, tmpl)) continue;
      FillDta(e, tmpl, letter, attributes, index, dta);
      return DosResult{false, 0};
    }
  }
  return Fail(kDosErrorNoMoreFiles);
}

}  // namespace pc::dos
