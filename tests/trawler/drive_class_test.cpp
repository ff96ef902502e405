// Drive classification over real images of every diskette format, a fixed disk and odd media.
#include "trawler/drive_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/api/program.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

// ClassifyDrive runs inside a program on the simulated PC, the only place DOS answers.
std::uint8_t probe_letter = 0;
// A program's entry takes no arguments and returns nothing, so these variables carry the letter in
// and the two results out. They are shared by every case, so only one probe can run at a time.
std::uint8_t probe_physical = 0;
DriveKind probe_kind = DriveKind::InvalidDrive;

void ProbeEntry() {
  probe_kind = ClassifyDrive(probe_letter, probe_physical);
}

const pc::ProgramInfo kProbe{"PROBE", "classifies one drive", true, &ProbeEntry};

// Runs the probe once on a PC described by `machine`, given as command-line options such as --fda
// IMAGE. The return value is the drive's kind; `physical` receives the letter ClassifyDrive left
// in its second argument.
DriveKind Classify(const std::vector<std::string>& machine, std::uint8_t letter,
                   std::uint8_t& physical) {
  probe_letter = letter;
  // Both results are reset so that a run that ends before the probe cannot pass off the previous
  // case's answer as its own.
  probe_physical = 0;
  probe_kind = DriveKind::InvalidDrive;
  const pc::RunResult r = pc::RunScripted(kProbe, machine);
  // EXPECT rather than ASSERT: a fatal assertion needs a function that returns void.
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  physical = probe_physical;
  return probe_kind;
}

struct MediaCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // characters gtest accepts there.
  const char* name;
  std::string format;  // mkfs.fat options, or empty for MakeDiskette's standard format
  unsigned kb;
  DriveKind kind;
};

class DisketteKinds : public ::testing::TestWithParam<MediaCase> {};

TEST_P(DisketteKinds, FromMediaByteFatsAndClusters) {
  TempDir dir;
  const MediaCase& c = GetParam();
  std::string image;
  if (c.format.empty()) {
    image = testsupport::MakeDiskette(dir, "a.img", c.kb);
  } else {
    image = dir.File("a.img");
    // -C creates the image itself, with the size in KB as the last argument; the fixed volume ID
    // and --invariant keep the image the same from run to run.
    testsupport::MustRun("mkfs.fat -C --invariant -i 1234 " + c.format + " " +
                         testsupport::Quote(image) + " " + std::to_string(c.kb) + " >/dev/null");
  }
  std::uint8_t physical = 0;
  EXPECT_EQ(Classify({"--fda", image}, 'A', physical), c.kind);
  // A drive that stands for no other gives its own letter back.
  EXPECT_EQ(physical, 'A');
}

// Rows of one size isolate the media byte: 1440 KB is Floppy1440K as formatted, FloppyOther under
// F9h and FixedDisk under F8h. OneFat keeps that F8h, yet gives SingleFatDrive.
INSTANTIATE_TEST_SUITE_P(
    Formats, DisketteKinds,
    ::testing::Values(MediaCase{"K160", "", 160, DriveKind::FloppyOther},
                      MediaCase{"K180", "", 180, DriveKind::FloppyOther},
                      MediaCase{"K320", "", 320, DriveKind::FloppyOther},
                      MediaCase{"K360", "", 360, DriveKind::Floppy360K},
                      MediaCase{"K720", "", 720, DriveKind::Floppy720K},
                      MediaCase{"K1200", "", 1200, DriveKind::Floppy1200K},
                      MediaCase{"K1440", "", 1440, DriveKind::Floppy1440K},
                      MediaCase{"K2880", "", 2880, DriveKind::OtherMedia},
                      // 720 KB with one sector per cluster: 1423 is its highest cluster.
                      MediaCase{"K720SmallClusters", "-s 1", 720, DriveKind::Floppy720K},
                      // FDh with a FAT that is not 2 sectors long is not a 360 KB diskette.
                      MediaCase{"MediaFDLongFat", "-M 0xFD", 720, DriveKind::MediaFDOther},
                      // The 1.44 MB cluster count under a 5.25-inch media byte.
                      MediaCase{"K1440MediaF9", "-M 0xF9", 1440, DriveKind::FloppyOther},
                      MediaCase{"K1440MediaF8", "-M 0xF8", 1440, DriveKind::FixedDisk},
                      MediaCase{"K1440MediaFA", "-M 0xFA", 1440, DriveKind::FloppyOther},
                      MediaCase{"K720MediaF0", "-M 0xF0", 720, DriveKind::OtherMedia},
                      // One FAT decides before the media byte.
                      MediaCase{"OneFat", "-f 1 -M 0xF8", 1440, DriveKind::SingleFatDrive}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriveKinds, FixedDisk) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  std::uint8_t physical = 0;
  EXPECT_EQ(Classify({"--hda", disk}, 'C', physical), DriveKind::FixedDisk);
  EXPECT_EQ(physical, 'C');
}

// The kind is the same as for 'C', but the letter comes back as given, so callers must not count
// on upper case.
TEST(DriveKinds, LowerCaseLetterKeepsItsCase) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  std::uint8_t physical = 0;
  EXPECT_EQ(Classify({"--hda", disk}, 'c', physical), DriveKind::FixedDisk);
  EXPECT_EQ(physical, 'c');
}

// The kind tells of the substitution, not of the fixed disk behind it; only `physical` leads to
// the host, C:.
TEST(DriveKinds, SubstitutedDriveNamesItsHost) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  std::uint8_t physical = 0;
  EXPECT_EQ(Classify({"--hda", disk, "--subst", "E:=C:"}, 'E', physical),
            DriveKind::SubstitutedDrive);
  EXPECT_EQ(physical, 'C');
}

TEST(DriveKinds, InvalidDrives) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  // '@' is the character just before 'A': counted from A = 1 it gives 0, which DOS calls take for
  // the default drive, yet it must be refused here.
  for (std::uint8_t letter : {std::uint8_t{'Z'}, std::uint8_t{'1'}, std::uint8_t{'i'},
                              std::uint8_t{'@'}, std::uint8_t{0x98}}) {
    std::uint8_t physical = 0;
    EXPECT_EQ(Classify({"--hda", disk}, letter, physical), DriveKind::InvalidDrive)
        << "letter " << int{letter};
    // InvalidDrive is also the value Classify starts from; the letter in place of the initial 0
    // shows that the probe really ran.
    EXPECT_EQ(physical, letter);
  }
}

}  // namespace
}  // namespace trawler::testing
