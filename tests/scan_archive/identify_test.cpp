// The boot programs of the record scan and the user's rules, over images that the field's tools
// build: each record named by the catalogue (as the kind of record it is, a hidden block as the
// record it was displaced from), random bytes unknown, an archivist's own catalogue naming them,
// the CSV column and the closing table's list of unknown programs, and YARA rules that see each
// record with its context.
#include "scan-archive/identify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "scan-archive/image_records.h"
#include "scan-archive/merge.h"
#include "scan-archive/summary.h"
#include "tests/scan_archive/disks.h"
#include "tests/support/images.h"

namespace scan {
namespace {

using namespace scan_test;
using Bytes = std::vector<std::uint8_t>;
using testsupport::Quote;
using testsupport::TempDir;

constexpr const char* kSyslinuxMbr = "/usr/lib/syslinux/mbr/mbr.bin";
constexpr const char* kMkfsFat16 = "mkfs.fat 4.2 FAT12/16 boot code";
constexpr const char* kMkfsFat32 = "mkfs.fat 4.2 FAT32 boot code";
constexpr const char* kSyslinux = "syslinux 6.04 FAT boot record";
constexpr const char* kSyslinuxMbrName = "syslinux 6.04 MBR";

// A 1.44M diskette's last sector (cylinder 79, head 1, sector 18): where R9's hidden sector goes.
constexpr std::uint64_t kDisketteHidden = 2879;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A 1.44M diskette formatted by mkfs.fat, with syslinux installed when `syslinux`.
std::string Diskette(const TempDir& dir, const std::string& name, bool syslinux) {
  const std::string path = dir.File(name);
  testsupport::MustRun("mkfs.fat -C " + Quote(path) + " 1440 >/dev/null");
  if (syslinux) testsupport::MustRun("syslinux --install " + Quote(path));
  return path;
}

// A diskette of 360K random bytes.
std::string RandomDiskette(const TempDir& dir, const std::string& name) {
  const std::string path = dir.File(name);
  testsupport::MustRun("head -c 368640 /dev/urandom > " + Quote(path));
  return path;
}

// syslinux's master boot program in sector 0 of the disk.
void SyslinuxMbr(const std::string& disk) {
  testsupport::MustRun(std::string("dd if=") + kSyslinuxMbr + " of=" + Quote(disk) +
                       " bs=440 count=1 conv=notrunc status=none");
}

// The image at `path` with `change` made to its bytes.
void Change(const std::string& path, const std::function<void(Bytes&)>& change) {
  Bytes image = testsupport::ReadFile(path);
  change(image);
  testsupport::WriteFile(path, image);
}

void CopySector(Bytes& image, std::uint64_t from, std::uint64_t to) {
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from * 512), 512,
              image.begin() + static_cast<std::ptrdiff_t>(to * 512));
}

RecordScan Scan(const std::string& path, bool fixed_disk,
                const RecordInspector* inspector = nullptr) {
  return ScanImageRecords(path, "raw", false, fixed_disk, inspector);
}

// "KIND LBA: NAME" (or "unknown", "empty") for each record that names a boot program.
std::vector<std::string> BootCodes(const std::vector<Record>& records) {
  std::vector<std::string> codes;
  for (const Record& r : records) {
    if (!r.boot_code) continue;
    codes.push_back(std::string(KindName(r.kind)) + " " + std::to_string(r.lba.value_or(0)) + ": " +
                    r.boot_code->name.value_or(std::string(CodeKindName(r.boot_code->kind))));
  }
  return codes;
}

struct RecordCase {
  std::string what;
  bool fixed_disk;
  std::function<std::string(const TempDir&)> image;
  std::vector<std::string> codes;
};

void PrintTo(const RecordCase& c, std::ostream* out) {
  *out << c.what;
}

std::vector<RecordCase> RecordCases() {
  return {
      {"a diskette of mkfs.fat",
       false,
       [](const TempDir& dir) { return Diskette(dir, "mkfs.img", false); },
       {std::string("boot-record 0: ") + kMkfsFat16}},
      {"a diskette of syslinux --install",
       false,
       [](const TempDir& dir) { return Diskette(dir, "syslinux.img", true); },
       {std::string("boot-record 0: ") + kSyslinux}},
      {"random bytes",
       false,
       [](const TempDir& dir) { return RandomDiskette(dir, "random.img"); },
       {"boot-record 0: unknown"}},
      // The ext4 volume keeps its first sector blank; track 0 holds nothing but zeros, which are
      // no records.
      {"FAT16, ext4 and FAT32 behind syslinux's MBR",
       true,
       [](const TempDir& dir) {
         const std::string disk = MixedDisk(dir, "mixed.img");
         SyslinuxMbr(disk);
         return disk;
       },
       {std::string("partition-record 0: ") + kSyslinuxMbrName,
        "boot-record 2048: " + std::string(kMkfsFat16), "boot-record 18432: empty",
        "boot-record 36864: " + std::string(kMkfsFat32),
        "backup-boot-record 36870: " + std::string(kMkfsFat32)}},
      {"install-mbr over sfdisk's table, its partition unformatted",
       true,
       [](const TempDir& dir) {
         const std::string disk = NewDisk(dir, "install-mbr.img");
         Sfdisk(disk, "label: dos\\nstart=2048, size=8192, type=6\\n");
         testsupport::MustRun("install-mbr " + Quote(disk));
         return disk;
       },
       {"partition-record 0: install-mbr 1.2.1", "boot-record 2048: empty"}},
      // sfdisk writes a protective record without a program; the GPT's header and entries in
      // track 0 carry no boot signature.
      {"a GPT of one FAT16 partition",
       true,
       [](const TempDir& dir) {
         const std::string disk = NewDisk(dir, "gpt.img");
         Sfdisk(disk,
                "label: gpt\\nstart=2048, size=32768, "
                "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n");
         MkfsFat(disk, "-F 16", 2048, 32768);
         return disk;
       },
       {"partition-record 0: empty", "gpt-entry 2048: " + std::string(kMkfsFat16)}},
      // The partition record that a virus keeps in track 0 is named as one.
      {"a copy of the partition record in track 0",
       true,
       [](const TempDir& dir) {
         const std::string disk = testsupport::MakeFixedDisk(dir, "track0.img", 16);
         SyslinuxMbr(disk);
         Change(disk, [](Bytes& image) { CopySector(image, 0, 6); });
         return disk;
       },
       {std::string("partition-record 0: ") + kSyslinuxMbrName,
        "boot-record 63: " + std::string(kMkfsFat16),
        std::string("track0 6: ") + kSyslinuxMbrName}},
      // R9 keeps the record it displaced in its hidden sector: a partition record on a fixed
      // disk, which the mbr family names only as one, and a boot record on a diskette.
      {"R9's hidden sector behind a partition record",
       true,
       [](const TempDir& dir) {
         const std::string disk = testsupport::MakeFixedDisk(dir, "r9.img", 16);
         SyslinuxMbr(disk);
         Change(disk, [](Bytes& image) {
           CopySector(image, 0, kCylinder + 4);
           PlantR9(image, 0, kCylinder + 4, 16, 63);
         });
         return disk;
       },
       {"partition-record 0: unknown", "boot-record 63: " + std::string(kMkfsFat16),
        "hidden-block " + std::to_string(kCylinder + 4) + ": " + kSyslinuxMbrName}},
      {"R9's hidden sector behind a diskette's boot record",
       false,
       [](const TempDir& dir) {
         const std::string path = Diskette(dir, "r9-diskette.img", true);
         Change(path, [](Bytes& image) {
           CopySector(image, 0, kDisketteHidden);
           PlantR9(image, 0, kDisketteHidden, 2, 18);
         });
         return path;
       },
       {"boot-record 0: unknown",
        "hidden-block " + std::to_string(kDisketteHidden) + ": " + std::string(kSyslinux)}},
  };
}

class BootCode : public ::testing::TestWithParam<RecordCase> {
 protected:
  TempDir dir;
};

TEST_P(BootCode, EachRecordIsNamedAsTheRecordItIs) {
  const RecordCase& c = GetParam();
  const RecordScan scan = Scan(c.image(dir), c.fixed_disk);
  EXPECT_EQ(BootCodes(scan.records), c.codes);
  // The hash is of the code under the family that named it, whatever the kind.
  for (const Record& r : scan.records) {
    if (!r.boot_code) continue;
    EXPECT_EQ(r.boot_code->sha256.size(), 64u);
    EXPECT_FALSE(r.boot_code->family.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Images, BootCode, ::testing::ValuesIn(RecordCases()),
                         [](const auto& info) { return testsupport::CaseName(info.param.what); });

TEST(BootCodeLine, TheLineAndTheRowCarryIt) {
  TempDir dir;
  ImageFacts facts;
  facts.path = Diskette(dir, "syslinux.img", true);
  facts.medium = "diskette";
  facts.records = Scan(facts.path, false).records;
  const Json line = MergeImage(facts, {});
  ASSERT_EQ(line["records"].size(), 1u);
  const Json& code = line["records"][0]["boot_code"];
  EXPECT_EQ(code["name"], kSyslinux);
  EXPECT_EQ(code["kind"], "known");
  EXPECT_EQ(code["family"], "syslinux");
  EXPECT_EQ(code["sha256"], facts.records[0].boot_code->sha256);
  EXPECT_EQ(line["outcome"], "clean");
  ImageRow row;
  ASSERT_TRUE(RowOf(line, row));
  EXPECT_EQ(row.boot_code,
            std::vector<std::string>{std::string(kSyslinux) + " in boot-record at sector 0"});
  EXPECT_TRUE(row.unknown_code.empty());
}

// An archivist's own entry names what the built-in catalogue does not know; a file that is no
// catalogue is refused with its line.
TEST(BootCodeLine, AUserCatalogueNamesARandomSector) {
  TempDir dir;
  const std::string image = RandomDiskette(dir, "random.img");
  const Record unknown = Scan(image, false).records.at(0);
  ASSERT_TRUE(unknown.boot_code);
  ASSERT_EQ(unknown.boot_code->kind, bootcode::CodeKind::Unknown);
  const std::string catalogue = dir.File("mine.txt");
  WriteText(catalogue, "# found in the attic\n" + unknown.boot_code->sha256 + "\t" +
                           std::string(unknown.boot_code->family) + "\tthe attic's loader\n");
  std::string error;
  const auto identity = RecordIdentity::Load({catalogue}, {}, error);
  ASSERT_NE(identity, nullptr) << error;
  const Record named = Scan(image, false, identity.get()).records.at(0);
  ASSERT_TRUE(named.boot_code);
  EXPECT_EQ(named.boot_code->kind, bootcode::CodeKind::Known);
  EXPECT_EQ(named.boot_code->name, "the attic's loader");
  EXPECT_EQ(named.boot_code->sha256, unknown.boot_code->sha256);

  const std::string broken = dir.File("broken.txt");
  WriteText(broken, "# fine\n" + unknown.boot_code->sha256 + "\tno-such-family\tname\n");
  EXPECT_EQ(RecordIdentity::Load({catalogue, broken}, {}, error), nullptr);
  EXPECT_EQ(error, broken + ":2: no such family: no-such-family");
}

// The closing table lists each unknown program once, by its code's hash, the most often seen
// first with its first image by name; past 20 it says how many more.
TEST(BootCodeTable, ListsTheUnknownProgramsThenHowManyMore) {
  Summary summary;
  const auto add = [&](const std::string& path, const std::string& sha256) {
    ImageFacts facts;
    facts.path = path;
    facts.medium = "diskette";
    Record r{0, 0, RecordKind::kBootRecord, std::nullopt, true, "", {}};
    bootcode::Identification code;
    code.kind = bootcode::CodeKind::Unknown;
    code.family = "fat";
    code.sha256 = sha256;
    r.boot_code = code;
    facts.records = {r};
    ImageRow row;
    ASSERT_TRUE(RowOf(MergeImage(facts, {}), row));
    summary.Add(row);
  };
  const auto hash = [](int n) {
    const std::string digits = std::to_string(n);
    return std::string(64 - digits.size(), '0') + digits;
  };
  for (int n = 1; n <= 25; ++n) add("disk" + std::to_string(100 + n) + ".img", hash(n));
  add("another.img", hash(7));
  std::ostringstream table;
  summary.WriteTable(table, 1.0);
  const std::string text = table.str();
  EXPECT_NE(text.find("\nUnknown boot programs: 25, in 26 records (SHA-256 of the code, "
                      "family)\n  " +
                      hash(7) + " fat, 2 records: another.img (boot-record at sector 0)\n  " +
                      hash(1) + " fat, 1 record: disk101.img (boot-record at sector 0)\n"),
            std::string::npos)
      << text;
  // The 7th first, then the others in order of their hashes: up to the 20th.
  EXPECT_NE(text.find(hash(20) + " fat, 1 record: disk120.img (boot-record at sector 0)\n  ... "
                                 "and 5 more\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(hash(21)), std::string::npos) << text;
  // Unknown code is no finding.
  EXPECT_EQ(summary.ExitCode(), 0);
}

// ---------------------------------------------------------------------------------------------
// The user's rules.

constexpr const char* kMark = "RULEMARK";

// The mixed disk with kMark at offset 62 of its partition record and of its FAT16 boot record.
std::string MarkedDisk(const TempDir& dir) {
  const std::string disk = MixedDisk(dir, "marked.img");
  Change(disk, [](Bytes& image) {
    for (const std::uint64_t lba : {std::uint64_t{0}, kMixedFat16}) {
      Put(image, lba, 62, Bytes(kMark, kMark + 8));
    }
  });
  return disk;
}

struct RuleCase {
  std::string what;
  std::string rules;
  std::function<std::string(const TempDir&)> image;
  bool fixed_disk;
  std::vector<std::string> matches;  // "KIND LBA: RULE [TAGS]"
  std::string outcome;
};

void PrintTo(const RuleCase& c, std::ostream* out) {
  *out << c.what;
}

const std::string kAtOffset = std::string("strings: $a = \"") + kMark + "\" condition: $a at 62";

std::vector<RuleCase> RuleCases() {
  return {
      {"a string at an offset, in boot records only",
       "rule marked : suspect {\n  " + kAtOffset + " and record_kind == \"boot-record\"\n}\n",
       MarkedDisk,
       true,
       {"boot-record 2048: marked [suspect]"},
       "infected"},
      {"the same string in any record",
       "rule marked {\n  " + kAtOffset + "\n}\n",
       MarkedDisk,
       true,
       {"partition-record 0: marked []", "boot-record 2048: marked []"},
       "infected"},
      {"a rule tagged advice tells, and the image stays clean",
       "rule marked : advice {\n  " + kAtOffset + "\n}\n",
       MarkedDisk,
       true,
       {"partition-record 0: marked [advice]", "boot-record 2048: marked [advice]"},
       "clean"},
      {"the partition's type and place",
       "rule fat32 { condition: partition_type == 0x0C and bios_drive == 0x80 and lba > 0 }\n",
       [](const TempDir& dir) { return MixedDisk(dir, "mixed.img"); },
       true,
       {"boot-record 36864: fat32 []", "backup-boot-record 36870: fat32 []"},
       "infected"},
      {"the boot program's name and kind",
       "rule syslinux : advice { condition: boot_code_name == \"syslinux 6.04 FAT boot record\" "
       "and boot_code_kind == \"known\" and lba == 0 and partition_type == -1 }\n"
       "rule unknown { condition: boot_code_kind == \"unknown\" }\n",
       [](const TempDir& dir) { return Diskette(dir, "syslinux.img", true); },
       false,
       {"boot-record 0: syslinux [advice]"},
       "clean"},
      {"a rule that matches nothing",
       "rule nothing { condition: false }\n",
       MarkedDisk,
       true,
       {},
       "clean"},
  };
}

class Rules : public ::testing::TestWithParam<RuleCase> {
 protected:
  TempDir dir;
};

TEST_P(Rules, EachRecordWithItsContext) {
  const RuleCase& c = GetParam();
  const std::string rules = dir.File("rules.yar");
  WriteText(rules, c.rules);
  std::string error;
  const auto identity = RecordIdentity::Load({}, {rules}, error);
  ASSERT_NE(identity, nullptr) << error;
  ImageFacts facts;
  facts.path = c.image(dir);
  facts.medium = c.fixed_disk ? "fixed-disk" : "diskette";
  facts.records = Scan(facts.path, c.fixed_disk, identity.get()).records;
  std::vector<std::string> matches;
  for (const Record& r : facts.records) {
    EXPECT_TRUE(r.checked) << r.why_not;
    for (const RuleMatch& m : r.rule_matches) {
      std::string tags;
      for (const std::string& t : m.tags) tags += (tags.empty() ? "" : " ") + t;
      matches.push_back(std::string(KindName(r.kind)) + " " + std::to_string(*r.lba) + ": " +
                        m.rule + " [" + tags + "]");
    }
  }
  EXPECT_EQ(matches, c.matches);
  const Json line = MergeImage(facts, {});
  EXPECT_EQ(line["outcome"], c.outcome) << line.dump(1);
  // In the line: a finding of the rules, after the recognisers' ones, in its record.
  for (const Json& r : line["records"]) {
    for (const Json& f : r["findings"]) {
      EXPECT_EQ(f["program"], "rules") << f.dump();
      if (std::string(f["rule"]).rfind("marked", 0) == 0) {
        EXPECT_EQ(f["signature_offset"], 62);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, Rules, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) { return testsupport::CaseName(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Whole runs of scan-archive with the linked programs.

testsupport::CommandResult ScanArchive(const std::string& options) {
  return testsupport::Run(Quote(testsupport::ProgramPath("scan-archive")) + " " + options +
                          " 2>&1");
}

// The user's catalogue and rules reach the workers: the CSV's boot_code column, an advice rule in
// record_findings, and the closing table's unknown program.
TEST(BootCodeRun, TheCsvAndTheClosingTableNameThePrograms) {
  TempDir dir;
  const std::string archive = dir.File("archive");
  testsupport::MustRun("mkdir " + Quote(archive));
  Diskette(dir, "archive/a-syslinux.img", true);
  const std::string unknown = RandomDiskette(dir, "archive/b-unknown.img");
  const std::string own = RandomDiskette(dir, "archive/c-own.img");
  const Record mine = Scan(own, false).records.at(0);
  const std::string catalogue = dir.File("mine.txt");
  WriteText(catalogue, mine.boot_code->sha256 + " " + std::string(mine.boot_code->family) +
                           " my own loader\n");
  const std::string rules = dir.File("rules.yar");
  WriteText(rules,
            "rule syslinux_seen : advice { condition: boot_code_name contains \"syslinux\" }\n");
  const std::string csv = dir.File("out.csv");
  const testsupport::CommandResult r = ScanArchive(
      "--summary --no-progress --catalogue " + Quote(catalogue) + " --rules " + Quote(rules) +
      " -o " + Quote(dir.File("out.jsonl")) + " --csv " + Quote(csv) + " " + Quote(archive));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string rows = testsupport::ReadText(csv);
  EXPECT_NE(rows.find("/a-syslinux.img,clean,,,,rule syslinux_seen (advice) in boot-record at "
                      "sector 0,,syslinux 6.04 FAT boot record in boot-record at sector 0,"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("/b-unknown.img,clean,,,,,,unknown in boot-record at sector 0,"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("/c-own.img,clean,,,,,,my own loader in boot-record at sector 0,"),
            std::string::npos)
      << rows;
  const Record other = Scan(unknown, false).records.at(0);
  EXPECT_NE(r.output.find("\nUnknown boot programs: 1, in 1 record (SHA-256 of the code, "
                          "family)\n  " +
                          other.boot_code->sha256 + " " + std::string(other.boot_code->family) +
                          ", 1 record: " + unknown + " (boot-record at sector 0)\n"),
            std::string::npos)
      << r.output;
}

// A file that does not load stops the run before it starts: nothing is written.
TEST(BootCodeRun, AFileThatDoesNotLoadStopsTheRun) {
  struct Case {
    std::string option;
    std::string name;
    std::string text;  // the file's; none: there is no file
    std::string line;  // on stderr, after the file's path
  };
  const std::vector<Case> cases{
      {"--rules", "undefined.yar", "rule a { condition: true }\nrule b { condition: nope }\n",
       ":2: undefined identifier \"nope\""},
      {"--rules", "syntax.yar", "rule a {\n  strings: $a = \"x\"\n  condition: $a at\n}\n",
       ":4: syntax error"},
      {"--rules", "missing.yar", "", ":0: No such file or directory"},
      {"--catalogue", "catalogue.txt", "not a hash\tmbr\tname\n",
       ":1: not a SHA-256 of 64 hex digits: not"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string archive = dir.File("archive");
    testsupport::MustRun("mkdir " + Quote(archive));
    Diskette(dir, "archive/a.img", false);
    const std::string file = dir.File(c.name);
    if (!c.text.empty()) WriteText(file, c.text);
    const std::string report = dir.File("out.jsonl");
    const testsupport::CommandResult r =
        ScanArchive(c.option + " " + Quote(file) + " -o " + Quote(report) + " " + Quote(archive));
    EXPECT_EQ(r.exit_code, 3) << c.name << ": " << r.output;
    EXPECT_EQ(r.output, "scan-archive: " + file + c.line + "\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(report)) << c.name;
  }
}

}  // namespace
}  // namespace scan
