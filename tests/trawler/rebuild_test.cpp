// The boot record rebuild under each DOS version: template, drive byte, system names, transfer
// form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/trawler/trawler_test_util.h"
#include "trawler/boot_rebuild.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

// Plants a virus signature in the boot record of a fresh image, lets trawler repair it under a
// chosen DOS version, and compares the sector left on the image with a record put together here
// from the template, the clean record's parameters and the system names. The trace then has to
// show one INT 26h write in the expected transfer form. Two more tests cover a DOS version whose
// repair ends in a write error with the image unchanged, and the form of the INT 25h read on both
// sides of the versions where it changes.
enum class Medium { Diskette, FixedDisk };
// The mark a trace line carries for an absolute disk transfer: "(registers)" or "(packet)".
enum class Form { Registers, Packet };

// The first four fields set up the run; version4, ms_dos_names and form are what the run has to
// show for them.
struct RebuildCase {
  const char* name;
  const char* dos;
  Medium medium;
  std::vector<std::string> files;  // copied to the root in this order
  // Picks BootTemplateV4 as the expected source, and with it the place of the drive byte and of
  // the system names.
  bool version4;
  // True in the cases where the first file copied is exactly IO.SYS; otherwise the template's own
  // bytes are expected to stand.
  bool ms_dos_names;
  Form form;
};

// A small stand-in for a system file: its name is what counts here.
void AddFiles(const TempDir& dir, const std::string& image, std::uint64_t byte_offset,
              const std::vector<std::string>& files) {
  // One mcopy per name keeps the root entries in the order of the list. IoSysSecond depends on
  // that: IO.SYS has to come after IBMBIO.COM.
  for (const std::string& name : files) {
    const std::string host = dir.File("sysfile.bin");
    testsupport::WriteFile(host, std::vector<std::uint8_t>(1024, 0x90));
    // The @@ suffix is the byte offset at which mtools looks for the file system. A diskette gives
    // 0; the partition at sector 63 gives 63 * 512 = 32256.
    testsupport::MustRun("mcopy -i " + testsupport::Quote(image) + "@@" +
                         std::to_string(byte_offset) + " " + testsupport::Quote(host) +
                         " ::" + name);
  }
}

class Rebuild : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(Rebuild, RecordAsTheVersionAsks) {
  const RebuildCase& c = GetParam();
  TempDir dir;
  const bool fixed = c.medium == Medium::FixedDisk;
  const std::string image = fixed ? testsupport::MakeFixedDisk(dir, "c.img", 16)
                                  : testsupport::MakeDiskette(dir, "a.img", 1440);
  const std::uint64_t lba = fixed ? kPartitionLba : 0;
  AddFiles(dir, image, lba * 512, c.files);
  // Read before Plant changes the sector, because the expected parameters are taken from this
  // copy.
  const auto clean = testsupport::ReadSector(image, lba);
  Plant(image, lba, kPlantOffset, SignatureBytes(14));

  // Y agrees to the removal and C answers the reboot question that follows a successful repair.
  const pc::RunResult r = Trawler(
      {fixed ? "--hda" : "--fda", image, "--dos", c.dos, "--keys", "YC", fixed ? "C:" : "A:"});
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_NE(r.stdout_text.find("  - Boot record is repaired."), std::string::npos) << Screen(r);

  pc::SectorBuffer expected{};
  const auto& source = c.version4 ? BootTemplateV4 : BootTemplateV3;
  std::copy(source.begin(), source.end(), expected.begin());
  // Bytes 11 through 35, the parameter block, describe the medium and so must come from the disk
  // and not from the template.
  std::copy(clean.begin() + 11, clean.begin() + 36, expected.begin() + 11);
  if (c.version4) {
    // In this layout the drive byte is at 36 and is 80h for a diskette as well, so the medium
    // plays no part here.
    expected[36] = 0x80;
    expected[37] = 0x00;
    expected[38] = 0x29;
  } else {
    // In this layout the drive byte sits just before the closing two-byte mark at 510 and does
    // follow the medium.
    expected[509] = fixed ? 0x80 : 0x00;
  }
  if (c.ms_dos_names) {
    std::copy(SystemFileNames.begin(), SystemFileNames.end(),
              expected.begin() + (c.version4 ? 475 : 470));
  }
  // All 512 bytes are compared, so a wrong name, drive byte or leftover of the planted signature
  // fails the case.
  EXPECT_EQ(ToSector(testsupport::ReadSector(image, lba)), expected);

  std::vector<std::string> writes;
  for (const auto& line : r.trace) {
    // A match at position 0 means that the line starts with this text; failed writes are collected
    // too.
    if (line.rfind("INT 26h write", 0) == 0) writes.push_back(line);
  }
  // An assertion that stops the test, since writes[0] is used below. It also rules out a second
  // attempt in the other form.
  ASSERT_EQ(writes.size(), 1u);
  const char* form = c.form == Form::Packet ? "(packet)" : "(registers)";
  // The sector number counts from the start of the DOS drive, so it is 0 for C: too, although the
  // record lies at kPartitionLba in the image.
  EXPECT_NE(writes[0].find(std::string("sector 0 count 1 ") + form + ": ok"), std::string::npos)
      << writes[0];
}

const std::vector<std::string> kMsDos = {"IO.SYS", "MSDOS.SYS"};
const std::vector<std::string> kIbm = {"IBMBIO.COM", "IBMDOS.COM"};

// Template and transfer form change at different versions: 3.30 and 3.31 share a template but not
// a form, 4.00 brings the other template, and 10.00 goes back to registers while keeping it.
INSTANTIATE_TEST_SUITE_P(
    Versions, Rebuild,
    ::testing::Values(
        RebuildCase{"Dos330Fixed", "3.30", Medium::FixedDisk, {}, false, false, Form::Registers},
        RebuildCase{"Dos330Diskette", "3.30", Medium::Diskette, {}, false, false, Form::Registers},
        RebuildCase{"Dos331Fixed", "3.31", Medium::FixedDisk, {}, false, false, Form::Packet},
        RebuildCase{"Dos331Diskette", "3.31", Medium::Diskette, {}, false, false, Form::Packet},
        RebuildCase{"Dos400Diskette", "4.00", Medium::Diskette, {}, true, false, Form::Packet},
        RebuildCase{"Dos622Fixed", "6.22", Medium::FixedDisk, {}, true, false, Form::Packet},
        RebuildCase{"Dos1000Diskette", "10.00", Medium::Diskette, {}, true, false, Form::Registers},
        RebuildCase{"Dos2030Fixed", "20.30", Medium::FixedDisk, {}, true, false, Form::Registers},
        RebuildCase{"IoSysDos330", "3.30", Medium::Diskette, kMsDos, false, true, Form::Registers},
        RebuildCase{"IoSysDos330Fixed", "3.30", Medium::FixedDisk, kMsDos, false, true,
                    Form::Registers},
        // An MS-DOS system disk keeps naming its own files under every version, or it would no
        // longer start.
        RebuildCase{"IoSysDos400", "4.00", Medium::Diskette, kMsDos, true, true, Form::Packet},
        RebuildCase{"IoSysDos622Fixed", "6.22", Medium::FixedDisk, kMsDos, true, true,
                    Form::Packet},
        RebuildCase{"IbmBioDos330", "3.30", Medium::Diskette, kIbm, false, false, Form::Registers},
        RebuildCase{"IbmBioDos622", "6.22", Medium::Diskette, kIbm, true, false, Form::Packet},
        // Only the first entry counts.
        RebuildCase{"IoSysSecond",
                    "3.30",
                    Medium::Diskette,
                    {"IBMBIO.COM", "IO.SYS"},
                    false,
                    false,
                    Form::Registers},
        RebuildCase{"IoSysLookalike",
                    "6.22",
                    Medium::Diskette,
                    {"IO.SY", "MSDOS.SYS"},
                    true,
                    false,
                    Form::Packet}),
    [](const auto& info) { return std::string(info.param.name); });

// DOS before 3.20 does not report device parameters: nothing is written, and the user sees the
// write error.
TEST(RebuildRefused, NoDeviceParametersNoWrite) {
  TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 720);
  Plant(floppy, 0, kPlantOffset, SignatureBytes(6));
  // Taken after planting: the image must keep even the signature.
  const auto before = Digest(floppy);
  // A single Y is enough, because the reboot question does not come after a failed write.
  const pc::RunResult r = Trawler({"--fda", floppy, "--dos", "3.10", "--keys", "Y", "A:"});
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 6, 9), (std::vector<std::string>{
                               "  - Ohio Virus found in boot sector",
                               "Do you want to remove this virus (Y/N) ? Y",
                               "Error writing drive A:",
                               "",
                           }))
      << Screen(r);
  EXPECT_EQ(Digest(floppy), before);
  // Not even a failed INT 26h may appear, so the repair has to give up before it tries the write.
  for (const auto& line : r.trace) EXPECT_EQ(line.rfind("INT 26h", 0), std::string::npos) << line;
}

// The reads of both record kinds take the form of the version as well.
TEST(TransferForm, BootRecordReadByVersion) {
  TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 1440);
  // The pairs stand on either side of the two changes: 3.30 against 3.31, and 9.99 against 10.00.
  for (auto [dos, form] :
       std::vector<std::pair<std::string, std::string>>{{"3.30", "(registers)"},
                                                        {"3.31", "(packet)"},
                                                        {"9.99", "(packet)"},
                                                        {"10.00", "(registers)"}}) {
    // The diskette is clean, so no question comes up and no keys are given.
    const pc::RunResult r = Trawler({"--fda", floppy, "--dos", dos, "A:"});
    bool seen = false;
    for (const auto& line : r.trace) {
      if (line.rfind("INT 25h read A: sector 0 count 1 " + form + ": ok", 0) == 0) seen = true;
    }
    EXPECT_TRUE(seen) << "DOS " << dos;
  }
}

}  // namespace
}  // namespace trawler::testing
