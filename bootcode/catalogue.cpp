// The families of boot records, the hash of their code, and the catalogue files.
#define OPENSSL_API_COMPAT 10101  // SHA256_* without the deprecation that OpenSSL 3 gives them
#include "bootcode/catalogue.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/layout/bpb.h"
#include "platform/layout/partition_table.h"

namespace bootcode {

// The catalogue text of bootcode/catalogue.txt, embedded at build time (catalogue_embed.cmake).
extern const std::string_view kBuiltinCatalogue;

namespace {

namespace layout = pc::layout;

constexpr std::uint8_t kPartitionRecords = static_cast<std::uint8_t>(RecordKind::PartitionRecord);
constexpr std::uint8_t kBootRecords = static_cast<std::uint8_t>(RecordKind::BootRecord);
constexpr std::uint8_t kBothKinds = kPartitionRecords | kBootRecords;

// Where the program of each layout begins: after the BPB with the fields its layout adds.
constexpr std::size_t kDos3ProgramStart = layout::kBpbOffset + layout::kBpbSize;
constexpr std::size_t kFatProgramStart = layout::kExtendedBpbEnd;
constexpr std::size_t kFat32ProgramStart = layout::kBpb32End;
constexpr std::size_t kNtfsProgramStart = layout::kNtfsBpbEnd;
// Where a boot record's program may run to: the signature.
constexpr std::size_t kBootProgramEnd = layout::kBootSignature;
// A master boot program ends at the disk signature; so does the code of a boot record that is
// written with a partition table in it (mkfs.fat --mbr, mformat), as sector 0 of a disk.
constexpr std::size_t kMbrProgramEnd = layout::kDiskSignature;

// syslinux 6's FAT boot record (ldlinux.bss): the installer writes the 64-bit sector address of
// ldlinux.sys into the immediates of the two `mov e?x, imm32` that load it, low half and high.
constexpr std::size_t kSyslinuxSectorLow = 0x11A;
constexpr std::size_t kSyslinuxSectorHigh = 0x120;
constexpr std::size_t kSyslinuxSectorPartSize = 4;
// syslinux's altmbr.bin: its 439 bytes, then the number of the partition to boot, set by hand.
constexpr std::size_t kAltMbrPartition = 0x1B7;

// install-mbr (Debian's mbr): the parameters that its options set, which `install-mbr -l` lists:
// the enabled boot choices, the interrupt mode and the default choice, the timeout (16 bits), the
// BIOS drive, the Y2K fix. The version bytes and the magic after them stay.
constexpr std::size_t kInstallMbrParameters = 0x1AE;
constexpr std::size_t kInstallMbrParametersSize = 6;

// GRUB 2's boot.img, by the offsets of its boot.h: grub-bios-setup keeps the BPB of the sector it
// installs over (3 up to BPB_END) and its disk signature and table (from WINDOWS_NT_MAGIC on), and
// writes the 64-bit sector of core.img (KERNEL_SECTOR), the boot drive (BOOT_DRIVE) and two NOPs
// over the jump of the drive check on a fixed disk (DRIVE_CHECK).
constexpr std::size_t kGrubBpbEnd = 0x5A;
constexpr std::size_t kGrubKernelSector = 0x5C;
constexpr std::size_t kGrubKernelSectorSize = 8;
constexpr std::size_t kGrubBootDrive = 0x64;
constexpr std::size_t kGrubDriveCheck = 0x66;
constexpr std::size_t kGrubDriveCheckSize = 2;
static_assert(kGrubKernelSector + kGrubKernelSectorSize == kGrubBootDrive);

// trawler's boot records (trawler/boot/layout.inc, which this library may not include; the tests
// hold the two to each other): the rebuild writes the names of the system files, and the version
// before 4.00 its BIOS drive byte.
constexpr std::size_t kSystemFileNamesSize = 2 * layout::kDirNameSize;
constexpr std::size_t kTrawlerV3SystemFiles = 0x1D6;
constexpr std::size_t kTrawlerV3Drive = 0x1FD;
constexpr std::size_t kTrawlerV4SystemFiles = 0x1DB;

constexpr std::array<ByteRange, 2> kTrawlerV3Masked{{
    {kTrawlerV3SystemFiles, kTrawlerV3SystemFiles + kSystemFileNamesSize},
    {kTrawlerV3Drive, kTrawlerV3Drive + 1},
}};
constexpr std::array<ByteRange, 1> kTrawlerV4Masked{{
    {kTrawlerV4SystemFiles, kTrawlerV4SystemFiles + kSystemFileNamesSize},
}};
constexpr std::array<ByteRange, 2> kSyslinuxMasked{{
    {kSyslinuxSectorLow, kSyslinuxSectorLow + kSyslinuxSectorPartSize},
    {kSyslinuxSectorHigh, kSyslinuxSectorHigh + kSyslinuxSectorPartSize},
}};
constexpr std::array<ByteRange, 1> kInstallMbrMasked{{
    {kInstallMbrParameters, kInstallMbrParameters + kInstallMbrParametersSize},
}};
constexpr std::array<ByteRange, 3> kGrubMasked{{
    {kGrubKernelSector, kGrubKernelSector + kGrubKernelSectorSize},
    {kGrubBootDrive, kGrubBootDrive + 1},
    {kGrubDriveCheck, kGrubDriveCheck + kGrubDriveCheckSize},
}};

// The programs' own families first, then the layouts, which name a program that the table does
// not know by an entry of the catalogue files (README "Naming boot programs").
constexpr std::array<Family, 13> kFamilies{{
    {"trawler-v3", kBootRecords, true, {kDos3ProgramStart, kBootProgramEnd}, kTrawlerV3Masked},
    {"trawler-v4", kBootRecords, true, {kFatProgramStart, kBootProgramEnd}, kTrawlerV4Masked},
    {"syslinux", kBootRecords, true, {kFat32ProgramStart, kBootProgramEnd}, kSyslinuxMasked},
    {"syslinux-altmbr", kPartitionRecords, false, {0, kAltMbrPartition}, {}},
    {"install-mbr", kPartitionRecords, false, {0, kMbrProgramEnd}, kInstallMbrMasked},
    {"grub", kBothKinds, true, {kGrubBpbEnd, kMbrProgramEnd}, kGrubMasked},
    {"mbr", kPartitionRecords, false, {0, kMbrProgramEnd}, {}},
    {"fat-table", kBothKinds, true, {kFatProgramStart, kMbrProgramEnd}, {}},
    {"fat32-table", kBothKinds, true, {kFat32ProgramStart, kMbrProgramEnd}, {}},
    {"dos3", kBootRecords, true, {kDos3ProgramStart, kBootProgramEnd}, {}},
    {"fat", kBootRecords, true, {kFatProgramStart, kBootProgramEnd}, {}},
    {"fat32", kBootRecords, true, {kFat32ProgramStart, kBootProgramEnd}, {}},
    {"ntfs", kBootRecords, true, {kNtfsProgramStart, kBootProgramEnd}, {}},
}};

constexpr bool IsSoundFamily(const Family& f) {
  if (f.program.begin < (f.jump ? layout::kBootJumpSize : 0) || f.program.end <= f.program.begin ||
      f.program.end > layout::kSectorSize) {
    return false;
  }
  std::size_t at = f.program.begin;
  for (const ByteRange& m : f.masked) {
    if (m.begin < at || m.end <= m.begin || m.end > f.program.end) return false;
    at = m.end;
  }
  return true;
}
static_assert([] {
  for (const Family& f : kFamilies) {
    if (!IsSoundFamily(f)) return false;
  }
  return true;
}());

std::size_t FamilyIndex(const Family& family) {
  return static_cast<std::size_t>(&family - kFamilies.data());
}

constexpr std::size_t IndexOf(std::string_view name) {
  std::size_t i = 0;
  while (i < kFamilies.size() && kFamilies[i].name != name) ++i;
  return i;
}

// The layouts that a record no entry names is judged by.
constexpr std::size_t kMbrLayout = IndexOf("mbr");
constexpr std::size_t kDos3Layout = IndexOf("dos3");
constexpr std::size_t kFatLayout = IndexOf("fat");
constexpr std::size_t kFat32Layout = IndexOf("fat32");
constexpr std::size_t kNtfsLayout = IndexOf("ntfs");
static_assert(std::max({kMbrLayout, kDos3Layout, kFatLayout, kFat32Layout, kNtfsLayout}) <
              kFamilies.size());

// The layout of a record: a partition record's, or what the BPB of a boot record tells of it.
const Family& LayoutOf(Sector sector, RecordKind kind) {
  if (kind == RecordKind::PartitionRecord) return kFamilies[kMbrLayout];
  constexpr std::string_view kNtfsOem = "NTFS    ";
  static_assert(kNtfsOem.size() == layout::kOemNameSize);
  if (std::equal(kNtfsOem.begin(), kNtfsOem.end(), sector.begin() + layout::kOemName)) {
    return kFamilies[kNtfsLayout];
  }
  // FAT32 has neither a 16-bit FAT size nor a fixed root directory.
  if (pc::Get16(sector, layout::kBpbSectorsPerFat) == 0 &&
      pc::Get16(sector, layout::kBpbRootEntries) == 0) {
    return kFamilies[kFat32Layout];
  }
  const std::uint8_t signature = sector[layout::kBpbExtendedSignature];
  if (signature == layout::kExtendedSignatureShort || signature == layout::kExtendedSignatureFull) {
    return kFamilies[kFatLayout];
  }
  return kFamilies[kDos3Layout];
}

// Calls `take(range)` for each stretch of the program outside its masked fields.
template <typename Take>
void ForEachProgramPart(const Family& family, Take take) {
  std::size_t at = family.program.begin;
  for (const ByteRange& m : family.masked) {
    take(ByteRange{at, m.begin});
    at = m.end;
  }
  take(ByteRange{at, family.program.end});
}

// What a sector holds where no program has been written: zeros, or the F6h that a format fills
// sectors with.
constexpr std::array<std::uint8_t, 2> kBlankBytes{0x00, 0xF6};

bool IsBlankProgram(const Family& family, Sector sector) {
  return std::any_of(kBlankBytes.begin(), kBlankBytes.end(), [&](std::uint8_t blank) {
    bool uniform = true;
    ForEachProgramPart(family, [&](ByteRange r) {
      uniform = uniform && std::all_of(sector.begin() + r.begin, sector.begin() + r.end,
                                       [&](std::uint8_t b) { return b == blank; });
    });
    return uniform;
  });
}

// The limits of a catalogue file: a name has to fit on a line of a report, a file in memory.
constexpr std::size_t kMaxNameBytes = 200;
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Digest> ParseDigest(std::string_view text) {
  Digest digest{};
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

// Whether `text` is UTF-8 without control characters: a name goes into screens and JSON reports.
bool IsPrintableUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x20 || lead == 0x7F) return false;
    std::size_t length = 1;
    std::uint32_t code = lead;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xC2) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0x80) {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // No overlong forms, surrogates or code points past U+10FFFF; C1 controls are controls too.
    constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
        (code >= 0x80 && code <= 0x9F)) {
      return false;
    }
    i += length;
  }
  return true;
}

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The first word of `text`, and the rest after the blanks that follow it.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view text) {
  const std::size_t end = std::min(text.find_first_of(kBlanks), text.size());
  const std::string_view rest = text.substr(end);
  return {text.substr(0, end), rest.substr(std::min(rest.find_first_not_of(kBlanks), rest.size()))};
}

}  // namespace

std::span<const Family> Families() {
  return kFamilies;
}

const Family* FindFamily(std::string_view name) {
  for (const Family& f : kFamilies) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Digest CodeHash(const Family& family, Sector sector) {
  SHA256_CTX context;
  SHA256_Init(&context);
  if (family.jump)
    SHA256_Update(&context, sector.data() + layout::kBootJump, layout::kBootJumpSize);
  ForEachProgramPart(family, [&](ByteRange r) {
    SHA256_Update(&context, sector.data() + r.begin, r.end - r.begin);
  });
  Digest digest{};
  static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Digest>);
  SHA256_Final(digest.data(), &context);
  return digest;
}

std::string DigestHex(const Digest& digest) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string_view CodeKindName(CodeKind kind) {
  switch (kind) {
    case CodeKind::Known:
      return "known";
    case CodeKind::Empty:
      return "empty";
    case CodeKind::Unknown:
      break;
  }
  return "unknown";
}

Catalogue Catalogue::Builtin() {
  Catalogue catalogue;
  std::string error;
  // bootcode/catalogue.txt is made by scripts/make-bootcode-catalogue.sh, and the tests load it:
  // a line that does not load here was committed past both.
  if (!catalogue.AddText(kBuiltinCatalogue, "bootcode/catalogue.txt", error)) {
    std::fprintf(stderr, "the built-in catalogue of boot programs is damaged: %s\n", error.c_str());
    std::abort();
  }
  return catalogue;
}

bool Catalogue::AddText(std::string_view text, std::string_view origin, std::string& error) {
  std::map<std::pair<std::size_t, Digest>, std::string> added;
  std::size_t line_number = 0;
  const auto fail = [&](const std::string& what) {
    error = std::string(origin) + ":" + std::to_string(line_number) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;

    const auto [hash, after_hash] = SplitWord(line);
    const auto [family_name, name] = SplitWord(after_hash);
    const std::optional<Digest> digest = ParseDigest(hash);
    if (!digest) return fail("not a SHA-256 of 64 hex digits: " + std::string(hash.substr(0, 80)));
    const Family* family = FindFamily(family_name);
    if (family == nullptr) return fail("no such family: " + std::string(family_name.substr(0, 80)));
    if (name.empty()) return fail("an entry without a name");
    if (name.size() > kMaxNameBytes) {
      return fail("a name longer than " + std::to_string(kMaxNameBytes) + " bytes");
    }
    if (!IsPrintableUtf8(name)) return fail("a name with control characters or not in UTF-8");

    const std::pair<std::size_t, Digest> key{FamilyIndex(*family), *digest};
    for (const auto* entries : {&entries_, &added}) {
      const auto known = entries->find(key);
      if (known != entries->end() && known->second != name) {
        return fail("this code already has the name \"" + known->second + "\"");
      }
    }
    added.emplace(key, name);
  }
  entries_.merge(added);
  return true;
}

bool Catalogue::AddFile(const std::string& path, std::string& error) {
  const auto fail = [&](const std::string& what) {
    error = path + ":0: " + what;
    return false;
  };
  // Not blocking on a FIFO or a device, which are refused once open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  struct stat st {};
  bool read_all = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    read_all = true;
    while (have < text.size()) {
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank as it was read is taken as far as it went.
      if (n <= 0) {
        read_all = n == 0;
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
  }
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMaxFileBytes) return fail("larger than a catalogue can be (16 MiB)");
  if (!read_all) return fail("cannot be read");
  return AddText(text, path, error);
}

Identification Catalogue::Identify(Sector sector, RecordKind kind) const {
  const Family& layout_family = LayoutOf(sector, kind);
  Identification id;
  id.family = layout_family.name;
  id.sha256 = DigestHex(CodeHash(layout_family, sector));
  if (IsBlankProgram(layout_family, sector)) {
    id.kind = CodeKind::Empty;
    return id;
  }
  for (const Family& family : kFamilies) {
    if (!family.AppliesTo(kind)) continue;
    const Digest digest = CodeHash(family, sector);
    const auto entry = entries_.find({FamilyIndex(family), digest});
    if (entry == entries_.end()) continue;
    id.kind = CodeKind::Known;
    id.family = family.name;
    id.sha256 = DigestHex(digest);
    id.name = entry->second;
    return id;
  }
  return id;
}

}  // namespace bootcode
