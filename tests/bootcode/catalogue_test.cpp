// The catalogue's other answers and its files: records no entry fits come back unknown, records
// without a program empty; the hash is SHA-256 of the code bytes alone; a user's file adds
// entries or is refused whole; the committed catalogue is what the script makes of the
// project's own boot programs.
#include "bootcode/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/layout/bpb.h"
#include "tests/support/images.h"
#include "trawler/boot/layout.h"

namespace {

namespace layout = pc::layout;
using bootcode::Catalogue;
using bootcode::CodeKind;
using bootcode::RecordKind;
using testsupport::Quote;
using testsupport::TempDir;
using SectorBytes = std::array<std::uint8_t, layout::kSectorSize>;

SectorBytes FirstSector(const std::string& image) {
  const std::vector<std::uint8_t> bytes = testsupport::ReadSector(image, 0);
  SectorBytes sector{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), sector.size()), sector.begin());
  return sector;
}

// The first sector of a new image that `command` makes at $IMG.
SectorBytes MadeBy(const std::string& command) {
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MustRun("IMG=" + Quote(image) + "; " + command + " >/dev/null 2>&1");
  return FirstSector(image);
}

const bootcode::Family& Family(std::string_view name) {
  const bootcode::Family* family = bootcode::FindFamily(name);
  EXPECT_NE(family, nullptr) << name;
  return family != nullptr ? *family : bootcode::Families().front();
}

TEST(CatalogueAnswers, RandomSectorsAreUnknown) {
  const Catalogue catalogue = Catalogue::Builtin();
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 200; ++i) {
    SectorBytes sector{};
    for (std::uint8_t& b : sector) b = static_cast<std::uint8_t>(byte(random));
    for (const RecordKind kind : {RecordKind::PartitionRecord, RecordKind::BootRecord}) {
      const bootcode::Identification id = catalogue.Identify(sector, kind);
      EXPECT_EQ(id.kind, CodeKind::Unknown);
      EXPECT_FALSE(id.name.has_value());
    }
  }
}

// One byte of a known record's code changed, at each end of its program and within it: no name,
// although every other byte is the known program's.
TEST(CatalogueAnswers, AlteredKnownRecordsAreUnknown) {
  struct Altered {
    const char* what;
    std::string command;
    RecordKind kind;
    std::vector<std::size_t> offsets;  // each altered on its own
  };
  const std::vector<Altered> cases = {
      {"mkfs.fat", "mkfs.fat -C \"$IMG\" 1440", RecordKind::BootRecord, {0, 62, 100, 439}},
      {"mkfs.fat FAT32", "mkfs.fat -C -F 32 \"$IMG\" 1440", RecordKind::BootRecord, {1, 90, 439}},
      {"syslinux",
       "mkfs.fat -C \"$IMG\" 1440 && syslinux --install \"$IMG\"",
       RecordKind::BootRecord,
       {2, 90, 0x11E, 0x124, 509}},
      {"GRUB",
       "cp /usr/lib/grub/i386-pc/boot.img \"$IMG\"",
       RecordKind::PartitionRecord,
       {0, 90, 0x65, 0x68, 439}},
      {"install-mbr",
       "truncate -s 8M \"$IMG\" && printf 'label: dos\\nstart=2048, type=6\\n' | "
       "sfdisk -q \"$IMG\" && install-mbr \"$IMG\"",
       RecordKind::PartitionRecord,
       {0, 0x1AD, 0x1B4, 439}},
      {"mkntfs",
       "truncate -s 2M \"$IMG\" && mkntfs -q -F -f \"$IMG\"",
       RecordKind::BootRecord,
       {0, 84, 300, 509}},
  };
  const Catalogue catalogue = Catalogue::Builtin();
  for (const Altered& c : cases) {
    const SectorBytes known = MadeBy(c.command);
    ASSERT_EQ(catalogue.Identify(known, c.kind).kind, CodeKind::Known) << c.what;
    for (const std::size_t offset : c.offsets) {
      SectorBytes altered = known;
      altered[offset] ^= 0x01;
      const bootcode::Identification id = catalogue.Identify(altered, c.kind);
      EXPECT_EQ(id.kind, CodeKind::Unknown) << c.what << " altered at " << offset;
      EXPECT_FALSE(id.name.has_value()) << c.what << " altered at " << offset;
    }
  }
}

TEST(CatalogueAnswers, SectorsWithoutAProgramAreEmpty) {
  struct EmptyCase {
    const char* what;
    SectorBytes sector;
    RecordKind kind;
    const char* family;  // the layout it is judged by
  };
  SectorBytes zeros{};
  SectorBytes f6{};
  f6.fill(0xF6);
  // Real volumes whose program area was cleared: the BPB and its layout's fields stay.
  const auto cleared = [](SectorBytes sector, std::size_t from) {
    std::fill(sector.begin() + from, sector.begin() + layout::kBootSignature, 0);
    return sector;
  };
  const SectorBytes fat16 = MadeBy("mkfs.fat -C -F 16 \"$IMG\" 16384");
  const SectorBytes fat32 = MadeBy("mkfs.fat -C -F 32 \"$IMG\" 1440");
  const SectorBytes ntfs = MadeBy("truncate -s 2M \"$IMG\" && mkntfs -q -F -f \"$IMG\"");
  const std::vector<EmptyCase> cases = {
      {"zeros", zeros, RecordKind::PartitionRecord, "mbr"},
      {"zeros", zeros, RecordKind::BootRecord, "fat32"},
      {"F6h", f6, RecordKind::PartitionRecord, "mbr"},
      {"F6h", f6, RecordKind::BootRecord, "dos3"},
      {"FAT16 cleared", cleared(fat16, layout::kExtendedBpbEnd), RecordKind::BootRecord, "fat"},
      {"FAT32 cleared", cleared(fat32, layout::kBpb32End), RecordKind::BootRecord, "fat32"},
      {"NTFS cleared", cleared(ntfs, layout::kNtfsBpbEnd), RecordKind::BootRecord, "ntfs"},
  };
  const Catalogue catalogue = Catalogue::Builtin();
  for (const EmptyCase& c : cases) {
    const bootcode::Identification id = catalogue.Identify(c.sector, c.kind);
    EXPECT_EQ(id.kind, CodeKind::Empty) << c.what;
    EXPECT_EQ(id.family, c.family) << c.what;
    EXPECT_FALSE(id.name.has_value()) << c.what;
    EXPECT_EQ(id.sha256, bootcode::DigestHex(bootcode::CodeHash(Family(c.family), c.sector)));
  }
  // One byte of a program is a program.
  SectorBytes one = zeros;
  one[100] = 0xCD;
  EXPECT_EQ(catalogue.Identify(one, RecordKind::PartitionRecord).kind, CodeKind::Unknown);
}

TEST(CatalogueAnswers, NamesAreTheStatesOfTheReports) {
  EXPECT_EQ(bootcode::CodeKindName(CodeKind::Known), "known");
  EXPECT_EQ(bootcode::CodeKindName(CodeKind::Unknown), "unknown");
  EXPECT_EQ(bootcode::CodeKindName(CodeKind::Empty), "empty");
}

// The identity is SHA-256 of the code bytes in order, the masked ones left out: sha256sum over
// the same bytes cut out with dd gives the same digest.
TEST(CatalogueHash, IsSha256OfTheCodeBytesAlone) {
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MustRun("mkfs.fat -C " + Quote(image) + " 1440 >/dev/null && syslinux --install " +
                       Quote(image));
  struct Cut {
    const char* family;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // offset and length
  };
  const Cut cuts[] = {
      {"mbr", {{0, 440}}},
      {"fat", {{0, 3}, {62, 448}}},
      {"syslinux", {{0, 3}, {90, 192}, {286, 2}, {292, 218}}},
      {"grub", {{0, 3}, {90, 2}, {101, 1}, {104, 336}}},
      {"install-mbr", {{0, 430}, {436, 4}}},
  };
  const SectorBytes sector = FirstSector(image);
  for (const Cut& cut : cuts) {
    std::string command = "{";
    for (const auto& [offset, length] : cut.parts) {
      command += " dd if=" + Quote(image) + " bs=1 skip=" + std::to_string(offset) +
                 " count=" + std::to_string(length) + " status=none;";
    }
    command += " } | sha256sum";
    const testsupport::CommandResult result = testsupport::Run(command);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.substr(0, 64),
              bootcode::DigestHex(bootcode::CodeHash(Family(cut.family), sector)))
        << cut.family;
  }
}

// The families of trawler's records stand where trawler's own layout puts its fields.
TEST(CatalogueFamilies, TrawlersAgreeWithItsLayout) {
  namespace boot = trawler::boot;
  const bootcode::Family& v3 = Family("trawler-v3");
  EXPECT_EQ(v3.program.begin, boot::kV3Workspace);
  ASSERT_EQ(v3.masked.size(), 2u);
  EXPECT_EQ(v3.masked[0].begin, boot::kV3SystemFile1);
  EXPECT_EQ(v3.masked[0].end, boot::kV3SystemFile2 + boot::kDirNameSize);
  EXPECT_EQ(v3.masked[1].begin, boot::kV3Drive);
  EXPECT_EQ(v3.masked[1].end, boot::kV3Drive + 1);
  const bootcode::Family& v4 = Family("trawler-v4");
  EXPECT_EQ(v4.program.begin, boot::kV4ProgramStart);
  ASSERT_EQ(v4.masked.size(), 1u);
  EXPECT_EQ(v4.masked[0].begin, boot::kV4SystemFile1);
  EXPECT_EQ(v4.masked[0].end, boot::kV4SystemFile2 + boot::kDirNameSize);
  // The extended fields that the rebuild sets lie before the program, in the layout's BPB.
  EXPECT_LT(boot::kV4ExtendedSignature, v4.program.begin);
  EXPECT_EQ(boot::kV4ExtendedSignature, layout::kBpbExtendedSignature);
}

TEST(CatalogueFamilies, HaveOneNameEach) {
  for (const bootcode::Family& family : bootcode::Families()) {
    EXPECT_EQ(bootcode::FindFamily(family.name), &family) << family.name;
  }
  EXPECT_EQ(bootcode::FindFamily("no-such-family"), nullptr);
}

// An unknown record tells the family of its layout and its hash there: the line of one's own
// file that then names it.
TEST(CatalogueFiles, AUsersFileNamesARecord) {
  TempDir dir;
  std::mt19937 random(7);
  SectorBytes sector{};
  for (std::uint8_t& b : sector) b = static_cast<std::uint8_t>(random());
  Catalogue catalogue = Catalogue::Builtin();
  const std::size_t built_in = catalogue.size();
  const bootcode::Identification before = catalogue.Identify(sector, RecordKind::PartitionRecord);
  ASSERT_EQ(before.kind, CodeKind::Unknown);
  EXPECT_EQ(before.family, "mbr");

  const std::string file = dir.File("mine.txt");
  const std::string text = "# loaders of our lab\r\n\n   \n" + before.sha256 + "\t" +
                           std::string(before.family) + "\tLab loader 2 \u00e9dition  \r\n";
  testsupport::WriteFile(file, std::vector<std::uint8_t>(text.begin(), text.end()));
  std::string error;
  ASSERT_TRUE(catalogue.AddFile(file, error)) << error;
  EXPECT_EQ(catalogue.size(), built_in + 1);
  const bootcode::Identification after = catalogue.Identify(sector, RecordKind::PartitionRecord);
  EXPECT_EQ(after.kind, CodeKind::Known);
  EXPECT_EQ(after.name.value_or(""), "Lab loader 2 \u00e9dition");
  EXPECT_EQ(after.sha256, before.sha256);
  // Read as a boot record it is not that partition record's code.
  EXPECT_EQ(catalogue.Identify(sector, RecordKind::BootRecord).kind, CodeKind::Unknown);
  // Loading the same file again changes nothing.
  ASSERT_TRUE(catalogue.AddFile(file, error)) << error;
  EXPECT_EQ(catalogue.size(), built_in + 1);
  // Spaces instead of tabs, and capital hex digits, are the same entry.
  std::string upper = before.sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(catalogue.AddText(upper + "  mbr   Lab loader 2 \u00e9dition", "typed", error))
      << error;
  EXPECT_EQ(catalogue.size(), built_in + 1);
}

TEST(CatalogueFiles, ABadLineRefusesTheWholeFile) {
  const std::string hash(64, 'a');
  struct Bad {
    std::string line;
    const char* error;
  };
  // The hash of mkfs.fat's FAT12/16 code, which the built-in catalogue names.
  const std::string mkfs_fat = bootcode::DigestHex(
      bootcode::CodeHash(Family("fat-table"), MadeBy("mkfs.fat -C \"$IMG\" 720")));
  const std::vector<Bad> cases = {
      {hash.substr(1) + "\tmbr\tShort", "not a SHA-256"},
      {hash.substr(1) + "g\tmbr\tNot hex", "not a SHA-256"},
      {hash + "\tfat16\tNo family", "no such family: fat16"},
      {hash + "\tmbr", "an entry without a name"},
      {hash + "\tmbr\t   ", "an entry without a name"},
      {hash + "\tmbr\tA\x1b[2Jscreen", "a name with control characters or not in UTF-8"},
      {hash + "\tmbr\tA\ttab", "a name with control characters or not in UTF-8"},
      {hash + "\tmbr\tLatin-1 \xe9", "a name with control characters or not in UTF-8"},
      {hash + "\tmbr\tOverlong \xc0\xaf", "a name with control characters or not in UTF-8"},
      {hash + "\tmbr\t" + std::string(201, 'x'), "a name longer than 200 bytes"},
      {mkfs_fat + "\tfat-table\tSomething else", "this code already has the name \"mkfs.fat 4.2"},
  };
  for (const Bad& c : cases) {
    Catalogue catalogue = Catalogue::Builtin();
    const std::size_t built_in = catalogue.size();
    std::string error;
    // A good line before the bad one is not kept either.
    const std::string text = "# mine\n" + std::string(64, 'b') + "\tmbr\tGood\n" + c.line + "\n";
    EXPECT_FALSE(catalogue.AddText(text, "mine.txt", error)) << c.line;
    EXPECT_NE(error.find(std::string("mine.txt:3: ") + c.error), std::string::npos)
        << c.line << ": " << error;
    EXPECT_EQ(catalogue.size(), built_in);
  }
  // Two names for one code within a file.
  Catalogue catalogue;
  std::string error;
  EXPECT_FALSE(catalogue.AddText(hash + " mbr One\n" + hash + " mbr Two\n", "two.txt", error));
  EXPECT_NE(error.find("two.txt:2: this code already has the name \"One\""), std::string::npos)
      << error;
  // The same code in another family is another entry.
  EXPECT_TRUE(catalogue.AddText(hash + " mbr One\n" + hash + " fat Two\n", "two.txt", error))
      << error;
  EXPECT_EQ(catalogue.size(), 2u);
}

TEST(CatalogueFiles, WhatIsNotAReadableFileIsRefused) {
  TempDir dir;
  testsupport::MustRun("mkfifo " + Quote(dir.File("fifo")));
  const std::pair<std::string, const char*> cases[] = {
      {dir.File("missing.txt"), "No such file"},
      {dir.path().string(), "not a regular file"},
      {dir.File("fifo"), "not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    Catalogue catalogue;
    std::string error;
    EXPECT_FALSE(catalogue.AddFile(path, error)) << path;
    EXPECT_NE(error.find(path + ":0: " + message), std::string::npos) << error;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsEntry(const std::string& line) {
  return !line.empty() && line.front() != '#';
}

const std::string kCommittedCatalogue = std::string(BOOTAV_SOURCE_DIR) + "/bootcode/catalogue.txt";

// The built-in entries are those of the committed file, all of them.
TEST(CatalogueFile, IsBuiltIn) {
  const std::vector<std::string> lines = Lines(testsupport::ReadText(kCommittedCatalogue));
  const auto entries = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), IsEntry));
  EXPECT_GE(entries, 15u);
  EXPECT_EQ(Catalogue::Builtin().size(), entries);
  Catalogue loaded;
  std::string error;
  ASSERT_TRUE(loaded.AddFile(kCommittedCatalogue, error)) << error;
  EXPECT_EQ(loaded.size(), entries);
}

// The lines that scripts/make-bootcode-catalogue.sh makes of the boot programs of this build are
// in the committed file: a change of trawler's boot programs needs the catalogue made again.
TEST(CatalogueFile, HoldsTheProjectsOwnRecordsAsTheScriptMakesThem) {
  const testsupport::CommandResult made = testsupport::Run(
      "bash " + Quote(std::string(BOOTAV_SOURCE_DIR) + "/scripts/make-bootcode-catalogue.sh") +
      " --templates " + Quote(BOOTAV_BINARY_DIR));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::vector<std::string> committed = Lines(testsupport::ReadText(kCommittedCatalogue));
  std::vector<std::string> ours;
  for (const std::string& line : Lines(made.output)) {
    if (IsEntry(line)) ours.push_back(line);
  }
  EXPECT_EQ(ours.size(), 3u) << made.output;
  for (const std::string& line : ours) {
    EXPECT_NE(std::find(committed.begin(), committed.end(), line), committed.end())
        << line << "\nis not in bootcode/catalogue.txt: run scripts/make-bootcode-catalogue.sh";
  }
}

}  // namespace
