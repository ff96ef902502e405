// The scan of partition and boot records on real images, the reports, questions and repairs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/trawler/trawler_test_util.h"
#include "trawler/boot_rebuild.h"
#include "trawler/partition_repair.h"

namespace trawler::testing {
namespace {

using testsupport::ReadSector;
using testsupport::TempDir;

// Plants virus signatures in the partition record (sector 0) or the boot record (kPartitionLba) of
// disk images, runs trawler with scripted keys, and checks screen rows, bells, trace and the
// sectors left behind. The fixture makes a new 16 MB disk for each test and scans it as C:; the
// tests for diskettes, second disks and missing drives set up their own. On a fixed disk the
// partition record is dealt with before the boot record, so the keys are used up in that order.
// Copies for comparison are taken before planting where the clean parameters are wanted, and after
// planting where the record must stay unchanged or its table must be kept.
class FixedDiskScan : public ::testing::Test {
 protected:
  void SetUp() override { disk_ = testsupport::MakeFixedDisk(dir_, "disk.img", 16); }
  // Keys are taken one at a time as questions come up: "YC" removes a virus and then declines the
  // reboot. With the default version 6.22, boot records are rebuilt from BootTemplateV4.
  pc::RunResult Scan(const std::string& keys, const std::string& dos = "6.22") {
    // The journal is not the point here, and stderr is held to what the program says.
    return Trawler({"--no-undo", "--hda", disk_, "--dos", dos, "--keys", keys, "C:"});
  }
  // A member, so that the directory lasts as long as the test that uses the image in it.
  TempDir dir_;
  std::string disk_;
};

// A disk whose only partition is FAT32: DOS 6.22 gives it no letter; DOS 7.10 does, but fails the
// drive parameter block and the absolute read on it, so the drive is not classified as a fixed
// disk and its boot record cannot be read.
TEST(Fat32FixedDisk, ScreenByDosVersion) {
  TempDir dir;
  // FAT32 is defined by a cluster count of at least 65525. A 16 MB disk has only 32768 sectors,
  // while 48 MB has 98304.
  const std::string disk = testsupport::MakeFixedDisk(dir, "fat32.img", 48, /*fat32=*/true);
  const auto before = Digest(disk);
  for (const char* dos : {"6.22", "7.10"}) {
    SCOPED_TRACE(dos);
    const pc::RunResult r = Trawler({"--hda", disk, "--dos", dos, "C:"});
    EXPECT_EQ(r.exit_code, 0) << Screen(r);
    // There is no partition record row: a drive not classified as a fixed disk goes straight to
    // its boot record, so both versions end in the same screen.
    EXPECT_EQ(Rows(r, 1, 7),
              (std::vector<std::string>{"", kTitleRow, RuleRow(), "", "Scanning Boot Record...",
                                        "Error reading boot sector", ""}))
        << Screen(r);
    // 6.22 has no drive C: (AX=0201h); 7.10 has one and refuses the classic read (AX=0207h).
    const std::string failed =
        std::string(": failed, AX=") + (std::string(dos) == "6.22" ? "0201h" : "0207h");
    // The screens are alike, so the AX value in the trace is what tells the two failures apart.
    // Start and end of the line are matched separately, leaving out whatever stands between them.
    EXPECT_NE(std::find_if(r.trace.begin(), r.trace.end(),
                           [&](const std::string& line) {
                             return line.starts_with("INT 25h read C: sector 0 count 1") &&
                                    line.ends_with(failed);
                           }),
              r.trace.end())
        << ::testing::PrintToString(r.trace);
  }
  EXPECT_EQ(Digest(disk), before);
}

TEST_F(FixedDiskScan, CleanDiskSaysNoKnownViruses) {
  const auto before = Digest(disk_);
  // No keys at all, since a clean disk must not raise a question.
  const pc::RunResult r = Scan("");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // The comparison is exact, blanks included: two stand before OK on the partition row and one on
  // the boot row.
  EXPECT_EQ(Rows(r, 1, 8),
            (std::vector<std::string>{
                "", kTitleRow, RuleRow(), "", "Scanning Partition Record...  OK",
                "Scanning Boot Record... OK", "No \"known\" viruses are found.", ""}))
      << Screen(r);
  // One row below the blank row that closes the report.
  EXPECT_EQ(r.cursor_row, 9);
  EXPECT_EQ(r.bells, 0);
  EXPECT_EQ(Digest(disk_), before);
}

// Every signature, planted in the partition record, is found, named and repaired on Y; the
// record written is the master boot program with the old partition table.
class PartitionSignature : public FixedDiskScan, public ::testing::WithParamInterface<int> {};

// Runs one table entry through the whole repair: the record is filled, the signature planted, the
// question answered, and the sector on the image compared with what the repair should build from
// the infected one.
TEST_P(PartitionSignature, FoundAndRepaired) {
  const int number = GetParam();
  // The virus's code fills the record up to the table, so that what is kept of it shows.
  Plant(disk_, 0, 0, std::vector<std::uint8_t>(kPartitionTableOffset, 0xF6));
  // Has to follow the fill, which covers kPlantOffset as well and would wipe the signature out.
  Plant(disk_, 0, kPlantOffset, SignatureBytes(number));
  // Taken after planting, because the repair starts from the infected record and keeps its
  // partition table.
  const pc::SectorBuffer infected = ToSector(ReadSector(disk_, 0));
  const auto boot_before = ReadSector(disk_, kPartitionLba);

  const pc::RunResult r = Scan("YC");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // Numbers start at 1 and the table index at 0.
  const std::string name(VirusTable[number - 1].Name.view());
  // Row 10 held the reboot question until C was pressed; the boot record line then takes its
  // place. That line has no OK, although the boot record is clean, because a virus was found
  // earlier in the run.
  EXPECT_EQ(Rows(r, 5, 11), (std::vector<std::string>{
                                "Scanning Partition Record...",
                                "  - " + name + " found in partiton sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  # Partition record is repaired.",
                                "System reboot strongly recommended.",
                                "Scanning Boot Record...",
                                "",
                            }))
      << Screen(r);
  // One bell for the find and one for the reboot advice.
  EXPECT_EQ(r.bells, 2);
  const pc::SectorBuffer written = ToSector(ReadSector(disk_, 0));
  // This compares with the program's own builder, so a mistake in the builder would pass. The next
  // two checks look at the bytes without it: the table is unchanged, and the gap between the code
  // and the table is zero, with nothing left of the F6h fill.
  EXPECT_EQ(written, BuildPartitionRecord(infected));
  EXPECT_TRUE(std::equal(written.begin() + pc::layout::kPartitionTable,
                         written.begin() + pc::layout::kBootSignature,
                         infected.begin() + pc::layout::kPartitionTable));
  EXPECT_TRUE(std::all_of(written.begin() + kMasterBootTemplateSize,
                          written.begin() + pc::layout::kPartitionTable,
                          [](std::uint8_t b) { return b == 0; }));
  // Repairing one record must leave the other alone.
  EXPECT_EQ(ReadSector(disk_, kPartitionLba), boot_before);
}

// Range leaves out its end value, hence the + 1 that brings in the last virus.
INSTANTIATE_TEST_SUITE_P(AllViruses, PartitionSignature,
                         ::testing::Range(1, static_cast<int>(kVirusCount) + 1));

// Every signature, planted in the boot record, is found and the record rebuilt on Y with the
// parameters of the medium.
class BootSignature : public FixedDiskScan, public ::testing::WithParamInterface<int> {};

// Does for the boot record what PartitionSignature does for the partition record, but the rebuilt
// sector is checked in three pieces: bytes 0 to 10 and 36 to 511 from the template, and bytes 11
// to 35 from the medium.
TEST_P(BootSignature, FoundAndRebuilt) {
  const int number = GetParam();
  // Read before planting, as the source of the expected parameters.
  const auto clean = ReadSector(disk_, kPartitionLba);
  Plant(disk_, kPartitionLba, kPlantOffset, SignatureBytes(number));
  const auto mbr_before = ReadSector(disk_, 0);

  const pc::RunResult r = Scan("YC");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  const std::string name(VirusTable[number - 1].Name.view());
  // Unlike in the partition record repair, the reboot question stays on the screen after C, here
  // on row 11.
  EXPECT_EQ(Rows(r, 5, 12), (std::vector<std::string>{
                                "Scanning Partition Record...  OK",
                                "Scanning Boot Record...",
                                "  - " + name + " found in boot sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  - Boot record is repaired.",
                                "System reboot strongly recommended.",
                                "(R)eboot or (C)ontinue ?",
                                "",
                            }))
      << Screen(r);
  const auto written = ReadSector(disk_, kPartitionLba);
  EXPECT_TRUE(std::equal(written.begin(), written.begin() + 11, BootTemplateV4.begin()));
  // The BPB that DOS reports for the medium: mkfs.fat's own.
  EXPECT_TRUE(std::equal(written.begin() + 11, written.begin() + 36, clean.begin() + 11));
  // No system files were copied to this disk, so the names in the template are expected to stand
  // as they are.
  EXPECT_TRUE(std::equal(written.begin() + 36, written.end(), BootTemplateV4.begin() + 36));
  EXPECT_EQ(ReadSector(disk_, 0), mbr_before);
}

INSTANTIATE_TEST_SUITE_P(AllViruses, BootSignature,
                         ::testing::Range(1, static_cast<int>(kVirusCount) + 1));

// Bytes that hold both the Brain signature (row 7) and, overlapping it, the Ashar one (row 8).
const std::string kBrainAndAshar = "208CC88ED88ED0BC00F0FBA006";

// The first repair replaces the code that held both signatures, so the Ashar one is gone before
// its turn comes. One find and one pair of keys are expected, and row 10 is already the boot
// record line.
TEST_F(FixedDiskScan, TwoSignaturesInThePartitionRecordRepairRemovesTheSecond) {
  Plant(disk_, 0, kPlantOffset, HexBytes(kBrainAndAshar));
  const pc::RunResult r = Scan("YC");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 6, 10), (std::vector<std::string>{
                                "  - Pakistani Brain Virus found in partiton sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  # Partition record is repaired.",
                                "System reboot strongly recommended.",
                                "Scanning Boot Record...",
                            }))
      << Screen(r);
}

// With N the record stays as it is, so the scan goes on to the next table row and asks again. The
// finds appear in table order, Brain before Ashar.
TEST_F(FixedDiskScan, TwoSignaturesInThePartitionRecordAnsweredNBothReported) {
  Plant(disk_, 0, kPlantOffset, HexBytes(kBrainAndAshar));
  // Taken with both signatures in place, as two refusals must leave the image exactly so.
  const auto before = Digest(disk_);
  const pc::RunResult r = Scan("NN");
  EXPECT_EQ(Rows(r, 5, 11), (std::vector<std::string>{
                                "Scanning Partition Record...",
                                "  - Pakistani Brain Virus found in partiton sector",
                                "Do you want to remove this virus (Y/N) ? N",
                                "",
                                "  - Pakistani Brain/Ashar Virus found in partiton sector",
                                "Do you want to remove this virus (Y/N) ? N",
                                "Scanning Boot Record...",
                            }))
      << Screen(r);
  EXPECT_EQ(Digest(disk_), before);
  // Neither " OK" nor the closing line after a match.
  EXPECT_EQ(r.Row(12), "");
  EXPECT_EQ(r.stdout_text.find("known"), std::string::npos);
}

// Differs from the partition record: here the second signature is still reported and asked about,
// although the first repair has already rewritten the sector. That takes two pairs of keys.
TEST_F(FixedDiskScan, TwoSignaturesInTheBootRecordBothAskedAfterARepair) {
  Plant(disk_, kPartitionLba, kPlantOffset, HexBytes(kBrainAndAshar));
  const pc::RunResult r = Scan("YCYC");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 7, 16), (std::vector<std::string>{
                                "  - Pakistani Brain Virus found in boot sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  - Boot record is repaired.",
                                "System reboot strongly recommended.",
                                "(R)eboot or (C)ontinue ?",
                                "  - Pakistani Brain/Ashar Virus found in boot sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  - Boot record is repaired.",
                                "System reboot strongly recommended.",
                                "(R)eboot or (C)ontinue ?",
                            }))
      << Screen(r);
  // The second rebuild must end in the same template bytes as a single one would.
  const auto written = ReadSector(disk_, kPartitionLba);
  EXPECT_TRUE(std::equal(written.begin() + 36, written.end(), BootTemplateV4.begin() + 36));
}

TEST_F(FixedDiskScan, InfectedPartitionAndBootRecord) {
  Plant(disk_, 0, kPlantOffset, SignatureBytes(12));
  Plant(disk_, kPartitionLba, kPlantOffset, SignatureBytes(1));
  // The first YC belongs to Stoned in the partition record, the second to Den Zuk in the boot
  // record.
  const pc::RunResult r = Scan("YCYC");
  // Shows both habits on one screen: the partition record's reboot question has given way to the
  // boot record line on row 10, while the boot record's question remains on row 15.
  EXPECT_EQ(Rows(r, 6, 16), (std::vector<std::string>{
                                "  - Stoned Virus found in partiton sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  # Partition record is repaired.",
                                "System reboot strongly recommended.",
                                "Scanning Boot Record...",
                                "  - Den Zuk Virus found in boot sector",
                                "Do you want to remove this virus (Y/N) ? Y",
                                "  - Boot record is repaired.",
                                "System reboot strongly recommended.",
                                "(R)eboot or (C)ontinue ?",
                                "",
                            }))
      << Screen(r);
}

TEST_F(FixedDiskScan, LowerCaseAnswersAndOtherKeysRing) {
  Plant(disk_, 0, kPlantOffset, SignatureBytes(12));
  // At the first question x, q and F1 are refused and y is taken; at the reboot question 1 is
  // refused and c is taken.
  const pc::RunResult r = Scan("xq{F1}y1c");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // The answer is shown as a capital, and the refused keys leave nothing on the row.
  EXPECT_EQ(r.Row(7), "Do you want to remove this virus (Y/N) ? Y");
  EXPECT_EQ(r.Row(10), "Scanning Boot Record...");
  // Found (1), x, q, F1 as two characters (3), reboot advice (1), the key 1 (1).
  EXPECT_EQ(r.bells, 7) << Screen(r);
}

// Searches the trace for the store that marks a warm reboot. Segment 0040h and offset 0072h give
// the linear address 400h + 72h = 472h. The text matched runs through "ok", so a store that failed
// does not count.
bool WarmBootFlagStored(const pc::RunResult& r) {
  // The word 1234h, low byte first.
  for (const auto& line : r.trace) {
    if (line.rfind("mem 0040:0072 (00472) <- 34 12 ok", 0) == 0) return true;
  }
  // Also the answer for an empty trace.
  return false;
}

// The scan code after an extended key's 00h is a key position, not a letter: 43h (F9) is no C
// and 52h (Ins) no R. Both characters ring and neither answers.
TEST_F(FixedDiskScan, ExtendedKeysNeverAnswer) {
  Plant(disk_, 0, kPlantOffset, SignatureBytes(12));
  // The bell count is what would betray F9 being taken as C: the run would then go on at once,
  // with three bells instead of six and the same row 10. Ins taken as R would end the run with the
  // warm-boot flag stored.
  const pc::RunResult r = Scan("Y{F9}{Ins}C");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // Found (1), reboot advice (1), two characters of each extended key (4).
  EXPECT_EQ(r.bells, 6) << Screen(r);
  EXPECT_EQ(r.Row(10), "Scanning Boot Record...") << Screen(r);
  EXPECT_FALSE(WarmBootFlagStored(r));
  // A reboot puts text on stderr, as the next test expects, so an empty stderr is one more sign
  // that none took place.
  EXPECT_TRUE(r.stderr_text.empty()) << r.stderr_text;
}

TEST_F(FixedDiskScan, RebootEndsTheRunWithTheWarmBootFlag) {
  Plant(disk_, 0, kPlantOffset, SignatureBytes(13));
  // Kept so that the repaired record can be worked out after the run.
  const pc::SectorBuffer infected = ToSector(ReadSector(disk_, 0));
  const pc::RunResult r = Scan("yr");
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // With R nothing is printed over the question, so it is still on row 10, where C would have
  // brought up the boot record line.
  EXPECT_EQ(r.Row(10), "(R)eboot or (C)ontinue ?");
  EXPECT_FALSE(r.stderr_text.empty());
  EXPECT_TRUE(WarmBootFlagStored(r)) << "no warm-boot flag in the trace";
  // The partition record was repaired before the question.
  EXPECT_EQ(ToSector(ReadSector(disk_, 0)), BuildPartitionRecord(infected));
}

TEST_F(FixedDiskScan, CtrlBreakAtTheQuestionWritesNothing) {
  Plant(disk_, 0, kPlantOffset, SignatureBytes(12));
  const auto before = Digest(disk_);
  // The Y after Ctrl-Break must not be taken as an answer; if it were, the record would be
  // repaired and the digest would differ.
  const pc::RunResult r = Scan("{Ctrl-Break}Y");
  // A break is told apart by its exit code; the failed reads and writes in these tests still end
  // with 0.
  EXPECT_EQ(r.exit_code, 255) << Screen(r);
  EXPECT_NE(r.stdout_text.find("^C"), std::string::npos) << Screen(r);
  EXPECT_EQ(Digest(disk_), before);
}

TEST_F(FixedDiskScan, WriteProtectedPartitionRecord) {
  Plant(disk_, 0, kPlantOffset, SignatureBytes(12));
  const auto before = Digest(disk_);
  // Without write permission on the image the scan can still read the record, and the failure
  // comes when the repair tries to write it.
  ASSERT_EQ(chmod(disk_.c_str(), 0444), 0);
  // Y alone will do, because a failed write is not followed by the reboot question.
  const pc::RunResult r = Scan("Y");
  chmod(disk_.c_str(), 0644);
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // A blank row stands between the question and the error here; the boot record's error comes
  // directly below its question.
  EXPECT_EQ(Rows(r, 7, 10), (std::vector<std::string>{
                                "Do you want to remove this virus (Y/N) ? Y",
                                "",
                                "Error writing drive C:",
                                "",
                            }))
      << Screen(r);
  EXPECT_EQ(Digest(disk_), before);
}

// The write of the boot record goes through DOS and not through the BIOS, so its failure needs a
// test of its own. The partition record is clean, which puts the question on row 8.
TEST_F(FixedDiskScan, WriteProtectedBootRecord) {
  Plant(disk_, kPartitionLba, kPlantOffset, SignatureBytes(5));
  const auto before = Digest(disk_);
  ASSERT_EQ(chmod(disk_.c_str(), 0444), 0);
  const pc::RunResult r = Scan("Y");
  chmod(disk_.c_str(), 0644);
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 8, 10), (std::vector<std::string>{
                                "Do you want to remove this virus (Y/N) ? Y",
                                "Error writing drive C:",
                                "",
                            }))
      << Screen(r);
  EXPECT_EQ(Digest(disk_), before);
}

// Clean records from formatters and boot managers that no one here wrote.
struct CleanRecord {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* command;  // run on the image; %s is the image
};

// Takes the fixture's disk and lets another tool write its start code on it before the scan.
class CleanRecords : public FixedDiskScan, public ::testing::WithParamInterface<CleanRecord> {};

TEST_P(CleanRecords, NoKnownViruses) {
  std::string command = GetParam().command;
  // Replaces the first %s with the quoted image path. The command must hold one: otherwise find
  // gives npos and replace throws.
  command.replace(command.find("%s"), 2, testsupport::Quote(disk_));
  testsupport::MustRun(command);
  const pc::RunResult r = Scan("");
  // The closing line comes up only if neither record matched, so this one row speaks for both.
  EXPECT_EQ(r.Row(7), "No \"known\" viruses are found.") << Screen(r);
}

// "true %s" does nothing to the image and so tests the records as MakeFixedDisk leaves them. The
// dd command copies 440 bytes, which ends before the partition table at 446, and conv=notrunc
// keeps the image from being cut to that length.
INSTANTIATE_TEST_SUITE_P(
    FormattersAndBootManagers, CleanRecords,
    ::testing::Values(CleanRecord{"MkfsFat", "true %s"},
                      CleanRecord{
                          "SyslinuxMbr",
                          "dd if=/usr/lib/syslinux/mbr/mbr.bin of=%s bs=440 count=1 conv=notrunc "
                          "status=none"},
                      CleanRecord{"InstallMbr", "install-mbr --force %s"}),
    [](const auto& info) { return std::string(info.param.name); });

// The partition record is always that of BIOS drive 80h, whichever fixed-disk letter is named.
TEST(SecondFixedDisk, PartitionRecordOfTheFirstDisk) {
  TempDir dir;
  const std::string first = testsupport::MakeFixedDisk(dir, "first.img", 16);
  const std::string second = testsupport::MakeFixedDisk(dir, "second.img", 16);
  Plant(first, 0, kPlantOffset, SignatureBytes(12));
  const pc::SectorBuffer infected = ToSector(ReadSector(first, 0));
  const auto second_before = Digest(second);
  // D: names the second disk, yet the find and the repair are expected on the first.
  const pc::RunResult r = Trawler({"--hda", first, "--hdb", second, "--keys", "YC", "D:"});
  EXPECT_EQ(r.Row(6), "  - Stoned Virus found in partiton sector") << Screen(r);
  EXPECT_EQ(ToSector(ReadSector(first, 0)), BuildPartitionRecord(infected));
  // The disk named on the command line must come out unchanged.
  EXPECT_EQ(Digest(second), second_before);
}

TEST(SecondFixedDisk, NoFirstDiskIsAReadError) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "only.img", 16);
  // The one disk is attached as the second, so drive 80h does not answer, although C: is accepted
  // and the scan begins.
  const pc::RunResult r = Trawler({"--hdb", disk, "C:"});
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 5, 7), (std::vector<std::string>{"Scanning Partition Record...",
                                                     "Error Reading fixed disk.", ""}))
      << Screen(r);
}

// The parameter is the diskette's size in KB.
class DisketteScan : public ::testing::TestWithParam<unsigned> {};

// Checks for one diskette format that the scan starts with the boot record and that the rebuilt
// record has the parameters of that format.
TEST_P(DisketteScan, NoPartitionRecordAndAnInfectedBootRecord) {
  TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", GetParam());
  const auto clean = ReadSector(floppy, 0);
  Plant(floppy, 0, kPlantOffset, SignatureBytes(10));
  const pc::RunResult r = Trawler({"--fda", floppy, "--keys", "YC", "A:"});
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  // Row 5 is already the boot record line; on a fixed disk the partition record line stands there.
  EXPECT_EQ(Rows(r, 5, 6), (std::vector<std::string>{
                               "Scanning Boot Record...",
                               "  - Ping Pong Virus (old string) found in boot sector",
                           }))
      << Screen(r);
  const auto written = ReadSector(floppy, 0);
  // The clean copy was read before planting, and its parameters differ with the format, so a fixed
  // set of values in the rebuild could not pass for the whole range.
  EXPECT_TRUE(std::equal(written.begin() + 11, written.begin() + 36, clean.begin() + 11));
  EXPECT_TRUE(std::equal(written.begin() + 36, written.end(), BootTemplateV4.begin() + 36));
}

// Sizes from 160 KB to 2880 KB, each giving a different parameter block.
INSTANTIATE_TEST_SUITE_P(EveryFormat, DisketteScan,
                         ::testing::Values(160u, 180u, 320u, 360u, 720u, 1200u, 1440u, 2880u));

// Many boot viruses overwrite the whole boot sector, BPB included: the rebuilt record takes the
// parameters that DOS knows for the medium (here from its FAT's media byte), not the infected
// record's.
TEST(DisketteScan, BootSectorOverwrittenBpbIncluded) {
  for (unsigned kb : {360u, 1440u}) {
    TempDir dir;
    const std::string floppy = testsupport::MakeDiskette(dir, "a.img", kb);
    const auto clean = ReadSector(floppy, 0);
    // Fills the whole sector, so bytes 11 to 35 hold F6h and are useless as parameters.
    std::vector<std::uint8_t> infected(512, 0xF6);
    const auto signature = SignatureBytes(12);
    std::copy(signature.begin(), signature.end(), infected.begin() + kPlantOffset);
    // The closing mark 55h AAh is put back, as a virus has to leave it for the sector to pass as a
    // boot record.
    infected[510] = 0x55;
    infected[511] = 0xAA;
    testsupport::WriteSector(floppy, 0, infected);
    const pc::RunResult r = Trawler({"--fda", floppy, "--keys", "YC", "A:"});
    EXPECT_EQ(r.Row(8), "  - Boot record is repaired.") << kb << "\n" << Screen(r);
    const auto written = ReadSector(floppy, 0);
    // Equal to the copy read before the overwrite, which the repair could not have got from the
    // F6h bytes in the sector.
    EXPECT_TRUE(std::equal(written.begin() + 11, written.begin() + 36, clean.begin() + 11)) << kb;
    EXPECT_TRUE(std::equal(written.begin() + 36, written.end(), BootTemplateV4.begin() + 36)) << kb;
  }
}

TEST(DisketteScan, CleanDiskette) {
  TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 1440);
  const pc::RunResult r = Trawler({"--fda", floppy, "A:"});
  // One row fewer than on a fixed disk, as there is no partition record to report.
  EXPECT_EQ(Rows(r, 4, 7), (std::vector<std::string>{"", "Scanning Boot Record... OK",
                                                     "No \"known\" viruses are found.", ""}))
      << Screen(r);
}

// An empty diskette drive, and letters that no disk serves, pass the checks and fail at the read.
TEST(MissingDrives, BootReadError) {
  for (const char* drive : {"B:", "D:", "E:"}) {
    // No image is attached at all, so the letters differ only in what DOS makes of them, and the
    // screen must be the same for the three.
    const pc::RunResult r = Trawler({"--", drive});
    EXPECT_EQ(r.exit_code, 0) << Screen(r);
    EXPECT_EQ(Rows(r, 4, 7), (std::vector<std::string>{"", "Scanning Boot Record...",
                                                       "Error reading boot sector", ""}))
        << drive << "\n"
        << Screen(r);
  }
}

TEST(DisketteScan, WriteProtectedDiskette) {
  TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 360);
  Plant(floppy, 0, kPlantOffset, SignatureBytes(9));
  const auto before = Digest(floppy);
  ASSERT_EQ(chmod(floppy.c_str(), 0444), 0);
  // On a diskette the question is on row 7, which puts the write error on row 8.
  const pc::RunResult r = Trawler({"--fda", floppy, "--keys", "Y", "A:"});
  chmod(floppy.c_str(), 0644);
  EXPECT_EQ(r.Row(8), "Error writing drive A:") << Screen(r);
  // The signature is still there: the failed write must not have changed part of the sector.
  EXPECT_EQ(Digest(floppy), before);
}

}  // namespace
}  // namespace trawler::testing
