// veldon on real diskette and fixed-disk images: its screens, its BIOS disk requests, and the
// bytes it leaves on disk.
#include "veldon/veldon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/api/program.h"
#include "platform/host/files/sha256.h"
#include "platform/layout/boot_sector.h"
#include "platform/pc/machine.h"
#include "tests/support/images.h"
#include "tests/support/machine.h"
#include "tests/support/report.h"
#include "tests/support/screen.h"
#include "tests/support/wait_console.h"
#include "tests/veldon/infect.h"
#include "veldon/program.h"

namespace {

using testsupport::MakeDiskette;
using testsupport::MakeFixedDisk;
using testsupport::ReadSector;
using testsupport::TempDir;
using testsupport::WriteSector;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Disk addresses and infections

using veldon_test::ChOf;
using veldon_test::Chs;
using veldon_test::ClOf;
using veldon_test::DiskGeometry;
using veldon_test::Infect;
using veldon_test::Infection;

constexpr DiskGeometry k360K{2, 9};
constexpr DiskGeometry k1440K{2, 18};
constexpr DiskGeometry kFixed{testsupport::kFixedDiskHeads, testsupport::kFixedDiskSectorsPerTrack};

Infection InfectDiskette(const std::string& image, const Chs& where, bool marked = true) {
  return Infect(image, image, k360K, where, pc::kDriveA, marked);
}

// Puts real boot code into a fixed disk's partition record, so that the bytes the virus displaces
// are not zeros.
void InstallMasterBoot(const std::string& image) {
  testsupport::MustRun("dd if=/usr/lib/syslinux/mbr/mbr.bin of=" + testsupport::Quote(image) +
                       " conv=notrunc status=none");
}

// The sector on disk after a cleaning: bytes 0-1 and 54-91 as before the infection, every other
// byte as it was read (partition table included).
void ExpectCleaned(const Bytes& now, const Infection& inf) {
  ASSERT_EQ(now.size(), pc::kSectorSize);
  for (std::size_t i = 0; i < now.size(); ++i) {
    const bool restored = i < 2 || (i >= 54 && i <= 91);
    EXPECT_EQ(now[i], restored ? inf.original[i] : inf.infected[i]) << "byte " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Runs and what they leave

std::string Int13(unsigned ah, unsigned al, unsigned ch, unsigned cl, unsigned dh, unsigned dl,
                  unsigned status) {
  char line[96];
  std::snprintf(line, sizeof line,
                "int13 ah=%02X al=%02X ch=%02X cl=%02X dh=%02X dl=%02X -> cf=%d ah=%02X", ah, al,
                ch, cl, dh, dl, status != 0 ? 1 : 0, status);
  return line;
}
std::string ReadBoot(unsigned dl, unsigned status = 0) {
  return Int13(2, 1, 0, 1, 0, dl, status);
}
std::string WriteBoot(unsigned dl, unsigned status = 0) {
  return Int13(3, 1, 0, 1, 0, dl, status);
}
std::string ReadHidden(const Chs& a, unsigned dl, unsigned status = 0) {
  return Int13(2, 2, ChOf(a), ClOf(a), a.head, dl, status);
}
std::vector<std::string> Repeat(const std::string& line, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), line);
}
std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The disk requests of a run (the trace also logs memory writes, which veldon makes none of).
std::vector<std::string> DiskRequests(const std::vector<std::string>& trace) {
  std::vector<std::string> lines;
  for (const std::string& l : trace) {
    if (l.rfind("int13", 0) == 0) lines.push_back(l);
  }
  return lines;
}

using testsupport::Cells;

std::string Blanks(std::size_t n) {
  return std::string(n, ' ');
}

// Row 14 after a check of `letter`: the prompt and the letter, and the verdict from column 25.
std::string DriveRow(char letter, const std::string& verdict = "") {
  std::string row = "    drive : " + std::string(1, letter);
  if (!verdict.empty()) row += Blanks(11) + verdict;
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

const std::string kFoundBoot = " Tavik FOUND in boot sector.   ";
const std::string kFoundPartition = " Tavik FOUND in partition sector.   ";
const std::string kNotFoundBoot = "Tavik  not found in boot sector.";
const std::string kNotFoundPartition = " Tavik not found in partition sector.";
const std::string kCleanPrompt = "    Clean [ Y,N,ESC ] : ";

pc::RunResult RunVeldon(const std::vector<std::string>& args) {
  return pc::RunScripted(kVeldonProgram, args);
}

// ---------------------------------------------------------------------------------------------
// A machine built by hand, for what a scripted run cannot show: the status message during its
// wait, and a disk that fails a given number of times.

// A real image whose requests answer with scripted statuses: the n-th read (write) gets the n-th
// status of its script, where 0 and every request past the script's end reach the image.
class FlakyDisk : public pc::DiskMedium {
 public:
  FlakyDisk(std::unique_ptr<pc::DiskMedium> inner, std::vector<int> reads, std::vector<int> writes)
      : inner_(std::move(inner)), reads_(std::move(reads)), writes_(std::move(writes)) {}
  const std::string& path() const override { return inner_->path(); }
  pc::MediaKind kind() const override { return inner_->kind(); }
  const pc::Geometry& geometry() const override { return inner_->geometry(); }
  std::uint64_t sector_count() const override { return inner_->sector_count(); }
  void MediaCheck() override { inner_->MediaCheck(); }
  void ForgetReads() override { inner_->ForgetReads(); }
  pc::DiskStatus Read(std::uint64_t lba, std::uint32_t count,
                      std::span<std::uint8_t> out) override {
    if (int s = Next(reads_, read_calls_); s != 0) return static_cast<pc::DiskStatus>(s);
    return inner_->Read(lba, count, out);
  }
  pc::DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                       std::span<const std::uint8_t> in) override {
    if (int s = Next(writes_, write_calls_); s != 0) return static_cast<pc::DiskStatus>(s);
    return inner_->Write(lba, count, in);
  }

 private:
  static int Next(const std::vector<int>& script, std::size_t& calls) {
    const std::size_t n = calls++;
    return n < script.size() ? script[n] : 0;
  }
  std::unique_ptr<pc::DiskMedium> inner_;
  std::vector<int> reads_, writes_;
  std::size_t read_calls_ = 0, write_calls_ = 0;
};

struct HandPc {
  // Veldon reads its keys without a Ctrl-Break check.
  explicit HandPc(const std::string& keys, const std::string& fda = "")
      : test_pc({.drives = testsupport::Drives({.fda = fda}),
                 .console = {.keys = keys, .break_check = false},
                 .trace_in_memory = true,
                 .program_path = "C:\\VELDON.EXE"}),
        m(test_pc.machine()),
        console(&test_pc.WrapConsole<testsupport::WaitWatchingConsole>()) {}

  // Runs veldon with this command tail; the exit code.
  int Run(const std::string& tail) { return test_pc.Run(kVeldonProgram.entry, tail); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& w : console->waits) {
      // Row 24 from column 5, where the messages stand.
      const std::string row24 = w.Row(24).size() > 4 ? w.Row(24).substr(4) : "";
      EXPECT_EQ(w.ms, 2000u) << row24;
      texts.push_back(row24);
    }
    return texts;
  }

  testsupport::TestPc test_pc;
  pc::Machine& m;
  testsupport::WaitWatchingConsole* console;
};

// ---------------------------------------------------------------------------------------------
// The screen

TEST(VeldonScreen, FrameAndVerdictOfACleanDiskette) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 1440);
  pc::RunResult r = RunVeldon({"--fda", a, "A:"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  const std::string inner(71, '\xC4');
  EXPECT_EQ(Cells(r, 1, 9, 80), Blanks(3) + "\xDA" + inner + "\xBF" + Blanks(4));
  EXPECT_EQ(Cells(r, 1, 10, 80),
            Blanks(3) + "\xB3" +
                "         Tavik   Partition/Boot Sector Virus Detector & Cleaner        " + "\xB3" +
                Blanks(4));
  EXPECT_EQ(Cells(r, 1, 11, 80), Blanks(3) + "\xC0" + inner + "\xD9" + Blanks(4));
  EXPECT_EQ(Cells(r, 1, 12, 80), Blanks(3) + Blanks(61) + "ESC -> QUIT " + Blanks(4));
  EXPECT_EQ(r.Row(14), DriveRow('A', kNotFoundBoot));
  EXPECT_EQ(Cells(r, 25, 14, static_cast<int>(kNotFoundBoot.size())), kNotFoundBoot);
  for (int row : {1, 8, 13, 15, 16, 17, 18, 24, 25}) EXPECT_EQ(r.Row(row), "") << "row " << row;
  EXPECT_EQ(r.cursor_column, 5);
  EXPECT_EQ(r.cursor_row, 24);
  EXPECT_EQ(r.bells, 0);
  // A sector without the virus's marks: one read, no hidden block, nothing written.
  EXPECT_EQ(DiskRequests(r.trace), std::vector<std::string>{ReadBoot(0x00)});
  EXPECT_NE(r.stdout_text.find("Tavik  not found in boot sector."), std::string::npos);
}

TEST(VeldonScreen, NotFoundInAFixedDiskPartitionSector) {
  TempDir dir;
  std::string c = MakeFixedDisk(dir, "c.img", 16);
  InstallMasterBoot(c);
  pc::RunResult r = RunVeldon({"--hda", c, "c"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), DriveRow('c', kNotFoundPartition));
  EXPECT_EQ(Cells(r, 25, 14, static_cast<int>(kNotFoundPartition.size())), kNotFoundPartition);
  EXPECT_EQ(DiskRequests(r.trace), std::vector<std::string>{ReadBoot(0x80)});
}

// ---------------------------------------------------------------------------------------------
// The memory warning

struct MemoryCase {
  const char* name;
  std::vector<std::string> memory_args;
  bool warns;
};
void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class VeldonMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(VeldonMemory, WarnsBelow640KbOnly) {
  TempDir dir;
  std::vector<std::string> args = GetParam().memory_args;
  if (!args.empty() && args[0] == "--memory") {
    // A memory image whose word at 0040:0013 is FFFFh: -1 as a signed number.
    std::vector<std::uint8_t> ram(0x100000, 0);
    ram[0x413] = 0xFF, ram[0x414] = 0xFF;
    testsupport::WriteFile(dir.File("ram.bin"), ram);
    args[1] = dir.File("ram.bin");
  }
  // No key at all: where the warning waits, the used-up script shows its screen.
  std::vector<std::string> run = args;
  run.insert(run.end(), {"--keys", "", "X"});
  pc::RunResult r = RunVeldon(run);
  if (GetParam().warns) {
    EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
    EXPECT_EQ(r.Row(14), "    Main memory significanctly has been reduced by a VIRUS !");
    EXPECT_EQ(r.Row(15),
              "    ReBOOT your computer with a CLEAN DOS diskette. Never use Ctrl Alt Del.");
    EXPECT_EQ(r.Row(16), "");
    EXPECT_EQ(r.Row(17),
              "    If your computer's memory is different than 640KB, forget the message !");
    EXPECT_EQ(r.Row(18), "");
    EXPECT_EQ(r.cursor_column, 5);
    EXPECT_EQ(r.cursor_row, 18);
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    for (int row : {15, 16, 17, 18}) EXPECT_EQ(r.Row(row), "") << "row " << row;
  }

  // After any key the warning goes, and the check runs as usual.
  run = args;
  run.insert(run.end(), {"--keys", "{F1}", "X"});
  r = RunVeldon(run);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), "    drive : ?");
  for (int row : {15, 16, 17, 18}) EXPECT_EQ(r.Row(row), "") << "row " << row;
}

INSTANTIATE_TEST_SUITE_P(Sizes, VeldonMemory,
                         ::testing::Values(MemoryCase{"kb639", {"--memory-kb", "639"}, true},
                                           MemoryCase{"kb1", {"--memory-kb", "1"}, true},
                                           MemoryCase{"kb640", {"--memory-kb", "640"}, false},
                                           MemoryCase{"kb1023", {"--memory-kb", "1023"}, false},
                                           MemoryCase{"default", {}, false},
                                           MemoryCase{"signed", {"--memory", ""}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The command line

struct ArgumentCase {
  const char* name;
  std::vector<std::string> words;  // the DOS command line
  char echo;                       // the letter on row 14, or 0 when the check touches no disk
};
void PrintTo(const ArgumentCase& c, std::ostream* os) {
  *os << c.name;
}

class VeldonArgument : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(VeldonArgument, FirstCharacterNamesTheDriveForOneCheck) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  std::vector<std::string> args{"--fda", a, "--keys", ""};
  args.insert(args.end(), GetParam().words.begin(), GetParam().words.end());
  pc::RunResult r = RunVeldon(args);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.cursor_column, 5);
  EXPECT_EQ(r.cursor_row, 24);
  if (GetParam().echo == 0) {
    // A letter that names no drive: a question mark and the bell, and no disk access.
    EXPECT_EQ(r.Row(14), "    drive : ?");
    EXPECT_EQ(r.bells, 1);
    EXPECT_TRUE(DiskRequests(r.trace).empty());
  } else {
    EXPECT_EQ(r.Row(14), DriveRow(GetParam().echo, kNotFoundBoot));
    EXPECT_EQ(r.bells, 0);
    EXPECT_EQ(DiskRequests(r.trace), std::vector<std::string>{ReadBoot(0x00)});
  }
}

INSTANTIATE_TEST_SUITE_P(Words, VeldonArgument,
                         ::testing::Values(ArgumentCase{"upper_with_colon", {"A:"}, 'A'},
                                           ArgumentCase{"lower_alone", {"a"}, 'a'},
                                           ArgumentCase{"first_character_only", {"Axyz"}, 'A'},
                                           ArgumentCase{"further_words_ignored", {"a", "X:"}, 'a'},
                                           ArgumentCase{"names_no_drive", {"X"}, 0},
                                           ArgumentCase{"escape_character", {"\x1B"}, 0},
                                           ArgumentCase{"empty_quoted_word", {""}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VeldonArgument, LeadingBlankAsksForTheDriveButChecksOnce) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  // The tail is `" a"`: argv[1] is " a", its first character a blank.
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "Xa", " a"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), DriveRow('a', kNotFoundBoot));
  EXPECT_EQ(r.bells, 1);  // for the X
  EXPECT_EQ(DiskRequests(r.trace), std::vector<std::string>{ReadBoot(0x00)});
}

TEST(VeldonArgument, CommandTailSplitsLikeADosCRuntime) {
  struct Case {
    std::string tail;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"A:", {"A:"}},
      {"  A:\tB:  ", {"A:", "B:"}},
      {"\" a\"", {" a"}},
      {"x\"y z\"w next", {"xy zw", "next"}},
      {"\"\" b", {"", "b"}},
      {"\"open to the end", {"open to the end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(veldon::SplitCommandTail(c.tail), c.words) << "tail [" << c.tail << "]";
  }
}

// ---------------------------------------------------------------------------------------------
// The drive loop

TEST(VeldonLoop, OnlyEscAtTheDrivePromptEndsIt) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  std::string b = MakeDiskette(dir, "b.img", 360);
  const Chs where{39, 1, 8};
  Infection inf = InfectDiskette(a, where);
  // A clean diskette; an unknown key; an empty drive; Esc at the clean prompt; N; n; Esc.
  pc::RunResult r = RunVeldon({"--fda", a, "--fdb", b, "--keys",
                               "bXc"
                               "A{Esc}"
                               "aN"
                               "An"
                               "{Esc}"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(DiskRequests(r.trace), Concat({{ReadBoot(0x01)},
                                           Repeat(ReadBoot(0x80, 0x80), 5),
                                           {ReadBoot(0x00), ReadHidden(where, 0x00)},
                                           {ReadBoot(0x00), ReadHidden(where, 0x00)},
                                           {ReadBoot(0x00), ReadHidden(where, 0x00)}}));
  // Esc writes its question mark over the last letter; the last verdict stays.
  EXPECT_EQ(r.Row(14), DriveRow('?', kFoundBoot));
  EXPECT_EQ(r.Row(16), "");
  EXPECT_EQ(r.bells, 2);  // X and Esc
  EXPECT_EQ(r.cursor_column, 5);
  EXPECT_EQ(r.cursor_row, 24);
  EXPECT_EQ(ReadSector(a, 0), inf.infected);  // nothing is written without a Y
}

TEST(VeldonLoop, FunctionKeyIsOneRejectedKey) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  // F7 comes as 00h and its scan code 41h, the letter A: it must not choose drive A:.
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "{F7}{Up}{Esc}"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.bells, 3);
  EXPECT_TRUE(DiskRequests(r.trace).empty());
  EXPECT_EQ(r.Row(14), "    drive : ?");
}

TEST(VeldonLoop, KeyScriptUsedUpAtTheDrivePrompt) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "a"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_FALSE(r.stderr_text.empty());
  // The second prompt has been written over the first: the echo and the verdict stay.
  EXPECT_EQ(r.Row(14), DriveRow('a', kNotFoundBoot));
  EXPECT_EQ(r.cursor_column, 13);
  EXPECT_EQ(r.cursor_row, 14);
}

TEST(VeldonLoop, FailedReadShowsOnlyThePromptAndTheLetter) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  // A verdict from a first check, then an empty drive B:, then the script ends at the prompt.
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "AB"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(14), DriveRow('B'));
  EXPECT_EQ(r.Row(24), "");
  EXPECT_EQ(DiskRequests(r.trace), Concat({{ReadBoot(0x00)}, Repeat(ReadBoot(0x01, 0x80), 5)}));
}

// ---------------------------------------------------------------------------------------------
// Detection and cleaning

struct CleanCase {
  const char* name;
  std::string keys;  // after the drive letter
  bool cleans;
  int bells;  // one for each key that is not accepted
};
void PrintTo(const CleanCase& c, std::ostream* os) {
  *os << c.name;
}

class VeldonCleanPrompt : public ::testing::TestWithParam<CleanCase> {};

TEST_P(VeldonCleanPrompt, AnswersAtTheCleanPrompt) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  const Chs where{39, 1, 8};
  Infection inf = InfectDiskette(a, where);
  // The key after the answer is the one the result waits for; with one key less the script
  // ends there and shows row 16 at that moment.
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "A" + GetParam().keys});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(14), DriveRow('A', kFoundBoot));
  EXPECT_EQ(Cells(r, 25, 14, static_cast<int>(kFoundBoot.size())), kFoundBoot);
  std::vector<std::string> requests{ReadBoot(0x00), ReadHidden(where, 0x00)};
  if (GetParam().cleans) {
    requests.push_back(WriteBoot(0x00));
    ExpectCleaned(ReadSector(a, 0), inf);
    EXPECT_EQ(r.cursor_column, 37);
    EXPECT_EQ(r.cursor_row, 16);
  } else {
    EXPECT_EQ(ReadSector(a, 0), inf.infected);
    EXPECT_EQ(r.Row(16), "");
    // Back at the drive prompt.
    EXPECT_EQ(r.cursor_column, 13);
    EXPECT_EQ(r.cursor_row, 14);
  }
  EXPECT_EQ(DiskRequests(r.trace), requests);
  EXPECT_EQ(r.bells, GetParam().bells);
  // The hidden block is never written.
  EXPECT_EQ(ReadSector(a, k360K.Lba(where)),
            Bytes(inf.hidden.begin(), inf.hidden.begin() + pc::kSectorSize));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, VeldonCleanPrompt,
    ::testing::Values(CleanCase{"upper_y", "Y", true, 0}, CleanCase{"lower_y", "y", true, 0},
                      CleanCase{"upper_n", "N", false, 0}, CleanCase{"lower_n", "n", false, 0},
                      CleanCase{"escape", "{Esc}", false, 0},
                      CleanCase{"invalid_then_n", "xN", false, 1},
                      CleanCase{"invalid_then_y", "{Enter}Y", true, 1},
                      // A function key is one key (00h and its scan code), not two.
                      CleanCase{"function_key_then_n", "{F12}N", false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VeldonClean, ResultRowAndSecondCheck) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});

  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "Y", "A:"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(16), kCleanPrompt + "and CLEANED.");
  ExpectCleaned(ReadSector(a, 0), inf);

  // Any key ends the result; the program ends at row 24 with the verdict kept.
  r = RunVeldon({"--fda", a, "--keys", "{Enter}", "A:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), DriveRow('A', kNotFoundBoot));
  EXPECT_EQ(DiskRequests(r.trace), std::vector<std::string>{ReadBoot(0x00)});
  EXPECT_EQ(ReadSector(a, 0), inf.original);
}

TEST(VeldonClean, InvalidKeyReplacesThePromptWithAQuestionMark) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});

  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "x", "A:"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(16), "    ?");
  EXPECT_EQ(r.bells, 1);
  EXPECT_EQ(r.cursor_column, 25);
  EXPECT_EQ(r.cursor_row, 16);

  r = RunVeldon({"--fda", a, "--keys", "x?y", "A:"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(16), "    ?" + Blanks(19) + "and CLEANED.");
  EXPECT_EQ(r.bells, 2);
  ExpectCleaned(ReadSector(a, 0), inf);
}

// Where the hidden block lies: another cylinder, head and drive, cylinder bits in CL.
struct PlaceCase {
  const char* name;
  const char* letter;
  bool fixed;            // fixed disks 80h and 81h, else diskettes 00h and 01h
  std::uint8_t checked;  // BIOS drive of the checked sector
  std::uint8_t hidden;   // BIOS drive of the hidden block
  Chs where;
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class VeldonHiddenBlock : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(VeldonHiddenBlock, ReadFromTheAddressAsStoredAndCleaned) {
  const PlaceCase& p = GetParam();
  TempDir dir;
  std::string first, second;
  if (p.fixed) {
    // 426 cylinders of 16 x 63: room for a block beyond cylinder 256.
    first = MakeFixedDisk(dir, "c.img", 210);
    second = MakeFixedDisk(dir, "d.img", 210);
    InstallMasterBoot(first);
    InstallMasterBoot(second);
  } else {
    first = MakeDiskette(dir, "a.img", 1440);
    second = MakeDiskette(dir, "b.img", 1440);
  }
  const std::uint8_t base = p.fixed ? 0x80 : 0x00;
  const std::string& checked = p.checked == base ? first : second;
  const std::string& hidden = p.hidden == base ? first : second;
  const std::string& other = &checked == &first ? second : first;
  const DiskGeometry geometry = p.fixed ? kFixed : k1440K;
  Infection inf = Infect(checked, hidden, geometry, p.where, p.hidden);
  const Bytes other_before = ReadSector(other, 0);
  const Bytes partition_table(inf.infected.begin() + pc::layout::kPartitionTable,
                              inf.infected.end());

  // The geometry is given: sfdisk's end C/H/S are those of 255 heads.
  std::vector<std::string> args =
      p.fixed ? std::vector<std::string>{"--hda", first,  "--hda-chs", "426,16,63",
                                         "--hdb", second, "--hdb-chs", "426,16,63"}
              : std::vector<std::string>{"--fda", first, "--fdb", second};
  args.insert(args.end(), {"--keys", "Y ", p.letter});
  pc::RunResult r = RunVeldon(args);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), DriveRow(p.letter[0], p.fixed ? kFoundPartition : kFoundBoot));
  EXPECT_EQ(DiskRequests(r.trace),
            (std::vector<std::string>{ReadBoot(p.checked), ReadHidden(p.where, p.hidden),
                                      WriteBoot(p.checked)}));
  const Bytes now = ReadSector(checked, 0);
  ExpectCleaned(now, inf);
  EXPECT_EQ(Bytes(now.begin() + pc::layout::kPartitionTable, now.end()), partition_table);
  EXPECT_EQ(ReadSector(other, 0), other_before);  // only the checked drive is written
  EXPECT_EQ(ReadSector(hidden, geometry.Lba(p.where)),
            Bytes(inf.hidden.begin(), inf.hidden.begin() + pc::kSectorSize));
}

INSTANTIATE_TEST_SUITE_P(
    Places, VeldonHiddenBlock,
    ::testing::Values(
        PlaceCase{"diskette_same_drive", "A:", false, 0x00, 0x00, {79, 1, 17}},
        // B: whose byte 81 is 0: the block is read from A:, the cleaned sector goes to B:.
        PlaceCase{"diskette_b_block_on_a", "b", false, 0x01, 0x00, {40, 0, 3}},
        // Cylinder 400: CH = 90h (80h or more) and cylinder bits 8-9 = 1 in CL.
        PlaceCase{"fixed_cylinder_400", "C", true, 0x80, 0x80, {400, 13, 62}},
        PlaceCase{"fixed_d_block_on_c", "d", true, 0x81, 0x80, {300, 15, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VeldonDetect, SectorMarksWithoutTheBlockMarksIsNotFound) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  const Chs where{20, 0, 5};
  Infection inf = InfectDiskette(a, where, /*marked=*/false);
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "", "A:"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), DriveRow('A', kNotFoundBoot));
  EXPECT_EQ(r.Row(16), "");
  EXPECT_EQ(DiskRequests(r.trace),
            (std::vector<std::string>{ReadBoot(0x00), ReadHidden(where, 0x00)}));
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
}

TEST(VeldonDetect, EachOfTheNineSectorMarksCounts) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});
  for (std::size_t offset : {0, 1, 54, 55, 56, 83, 84, 85, 86}) {
    Bytes s = inf.infected;
    s[offset] ^= 0x01;
    WriteSector(a, 0, s);
    pc::RunResult r = RunVeldon({"--fda", a, "--keys", "", "A:"});
    EXPECT_EQ(r.Row(14), DriveRow('A', kNotFoundBoot)) << "byte " << offset;
    EXPECT_EQ(DiskRequests(r.trace).size(), 1u) << "byte " << offset;
  }
}

TEST(VeldonDetect, HiddenBlockPastTheEndOfTheImage) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  // Cylinder 45 of a 40-cylinder diskette: the image holds no such sector.
  const Chs where{45, 1, 2};
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});
  Bytes s = inf.infected;
  s[78] = ClOf(where), s[79] = ChOf(where);
  WriteSector(a, 0, s);
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "", "A:"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(14), DriveRow('A'));  // no verdict
  EXPECT_EQ(r.Row(16), "");
  EXPECT_EQ(DiskRequests(r.trace),
            Concat({{ReadBoot(0x00)}, Repeat(ReadHidden(where, 0x00, 0x04), 5)}));
  EXPECT_EQ(ReadSector(a, 0), s);
}

TEST(VeldonClean, WriteProtectedImage) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});
  ASSERT_EQ(chmod(a.c_str(), 0444), 0);
  pc::RunResult r = RunVeldon({"--fda", a, "--keys", "Y", "A:"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(16), kCleanPrompt + "but couldn't be cleaned.!");
  const std::string failed = "but couldn't be cleaned.! ";
  EXPECT_EQ(Cells(r, 25, 16, static_cast<int>(failed.size())), failed);
  EXPECT_EQ(DiskRequests(r.trace), Concat({{ReadBoot(0x00), ReadHidden(Chs{39, 1, 8}, 0x00)},
                                           Repeat(WriteBoot(0x00, 0x03), 5)}));
  EXPECT_EQ(ReadSector(a, 0), inf.infected);

  // The message at the moment it shows.
  HandPc hand("Y ", a);
  EXPECT_EQ(hand.Run("A:"), 0);
  EXPECT_EQ(hand.Messages(), std::vector<std::string>{"Diskette write protected."});
  EXPECT_EQ(hand.console->Row(24), "");  // cleared after the wait
}

// ---------------------------------------------------------------------------------------------
// Status messages and attempts, on a machine built by hand

TEST(VeldonStatus, MessageTable) {
  const std::pair<std::int16_t, const char*> cases[] = {
      {0x03, "Diskette write protected."},
      {0x04, "Sector not found."},
      {0x0C, "Bad media type."},
      {0x10, "Bad CRC or ECC."},
      {0x80, "Diskette removed or no drive."},
      {0xAA, "Drive not ready."},
      {0xCC, "Write fault."},
      {0x01, "Drive couldn't be read, 1"},
      {0x09, "Drive couldn't be read, 9"},
      {0xFF, "Drive couldn't be read, 255"},
  };
  for (const auto& [status, text] : cases) {
    HandPc hand("");
    pc::ClearScreen();
    veldon::dispstat(status);
    EXPECT_EQ(hand.Messages(), std::vector<std::string>{text}) << status;
    EXPECT_EQ(hand.console->Row(24), "") << status;
    EXPECT_EQ(hand.console->cursor_column(), 5) << status;
    EXPECT_EQ(hand.console->cursor_row(), 24) << status;
  }
  // Status 0: nothing shown, no pause.
  HandPc hand("");
  pc::ClearScreen();
  veldon::dispstat(0);
  EXPECT_TRUE(hand.console->waits.empty());
  EXPECT_EQ(hand.console->cursor_column(), 1);
  EXPECT_EQ(hand.console->cursor_row(), 1);
}

struct AttemptCase {
  const char* name;
  std::vector<int> reads;   // statuses of the reads (sector, then hidden block); 0 = the image's
  std::vector<int> writes;  // statuses of the writes
  std::vector<std::string> requests;  // the disk service calls made
  std::vector<std::string> messages;
  bool cleaned;
};
void PrintTo(const AttemptCase& c, std::ostream* os) {
  *os << c.name;
}

const Chs kAttemptBlock{39, 1, 8};

class VeldonAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(VeldonAttempts, FiveAttemptsAGroupThenTheStatusShows) {
  const AttemptCase& c = GetParam();
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, kAttemptBlock);
  HandPc hand("Y ", a);
  hand.m.drives[0] = std::make_unique<FlakyDisk>(std::move(hand.m.drives[0]), c.reads, c.writes);
  EXPECT_EQ(hand.Run("A:"), 0);
  EXPECT_EQ(DiskRequests(hand.test_pc.run().trace.lines()), c.requests);
  EXPECT_EQ(hand.Messages(), c.messages);
  if (c.cleaned) {
    ExpectCleaned(ReadSector(a, 0), inf);
  } else {
    EXPECT_EQ(ReadSector(a, 0), inf.infected);
  }
}

const std::string kHiddenOk = ReadHidden(kAttemptBlock, 0x00);

INSTANTIATE_TEST_SUITE_P(
    Groups, VeldonAttempts,
    ::testing::Values(
        AttemptCase{"third_read_succeeds",
                    {0x10, 0x10},
                    {},
                    Concat({Repeat(ReadBoot(0, 0x10), 2), {ReadBoot(0), kHiddenOk, WriteBoot(0)}}),
                    {},
                    true},
        AttemptCase{"fifth_read_succeeds",
                    {0xAA, 0xAA, 0xAA, 0xAA},
                    {},
                    Concat({Repeat(ReadBoot(0, 0xAA), 4), {ReadBoot(0), kHiddenOk, WriteBoot(0)}}),
                    {},
                    true},
        AttemptCase{"hidden_block_third",
                    {0x10, 0, 0x10, 0x10},
                    {},
                    Concat({{ReadBoot(0, 0x10), ReadBoot(0)},
                            Repeat(ReadHidden(kAttemptBlock, 0, 0x10), 2),
                            {kHiddenOk, WriteBoot(0)}}),
                    {},
                    true},
        AttemptCase{"sector_unreadable",
                    {0x10, 0x10, 0x10, 0x10, 0x10},
                    {},
                    Repeat(ReadBoot(0, 0x10), 5),
                    {"Bad CRC or ECC."},
                    false},
        AttemptCase{"hidden_block_unreadable",
                    {0, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C},
                    {},
                    Concat({{ReadBoot(0)}, Repeat(ReadHidden(kAttemptBlock, 0, 0x0C), 5)}),
                    {"Bad media type."},
                    false},
        AttemptCase{
            "fourth_write_succeeds",
            {},
            {0xCC, 0xCC, 0xCC},
            Concat({{ReadBoot(0), kHiddenOk}, Repeat(WriteBoot(0, 0xCC), 3), {WriteBoot(0)}}),
            {},
            true},
        AttemptCase{"write_fault",
                    {},
                    {0xCC, 0xCC, 0xCC, 0xCC, 0xCC},
                    Concat({{ReadBoot(0), kHiddenOk}, Repeat(WriteBoot(0, 0xCC), 5)}),
                    {"Write fault."},
                    false},
        AttemptCase{"unlisted_write_status",
                    {},
                    {0x09, 0x09, 0x09, 0x09, 0x09},
                    Concat({{ReadBoot(0), kHiddenOk}, Repeat(WriteBoot(0, 0x09), 5)}),
                    {"Drive couldn't be read, 9"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VeldonStatus, EmptyDriveMessage) {
  HandPc hand("");
  EXPECT_EQ(hand.Run("B"), 0);
  EXPECT_EQ(hand.Messages(), std::vector<std::string>{"Diskette removed or no drive."});
  EXPECT_EQ(DiskRequests(hand.test_pc.run().trace.lines()), Repeat(ReadBoot(0x01, 0x80), 5));
  EXPECT_EQ(hand.console->Row(14), "    drive : B");
  // With a command-line letter the program ends after this one check, failed or not.
  EXPECT_EQ(hand.console->cursor_column(), 5);
  EXPECT_EQ(hand.console->cursor_row(), 24);
}

// ---------------------------------------------------------------------------------------------
// The real binary

TEST(VeldonBinary, CleansADisketteWithScriptedKeys) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});
  testsupport::CommandResult r =
      testsupport::Run(testsupport::Quote(testsupport::ProgramPath("veldon")) + " --fda " +
                       testsupport::Quote(a) + " --keys 'y ' A:");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Tavik   Partition/Boot Sector Virus Detector & Cleaner"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("drive : A" + Blanks(11) + " Tavik FOUND in boot sector."),
            std::string::npos)
      << r.output;
  ExpectCleaned(ReadSector(a, 0), inf);
}

// A cleaning whose write or flush fails is judged by what the sector holds afterwards: written,
// the cleaning stands with a line on stderr; not written, the screen's failure, the sector stays
// infected and stderr says nothing was written.
TEST(VeldonBinary, AFailedWriteOrFlushIsJudgedByWhatTheSectorHolds) {
  if (testsupport::Run("strace -V").exit_code != 0) GTEST_SKIP() << "no strace";
  for (const testsupport::InjectedWriteFault& c : testsupport::InjectedWriteFaults()) {
    TempDir dir;
    std::string a = MakeDiskette(dir, "a.img", 360);
    Infection inf = InfectDiskette(a, Chs{39, 1, 8});
    // --no-undo: the journal's own writes and flushes would meet the faults first. The script
    // ends at the next prompt, so the screen left holds the cleaning's result.
    testsupport::CommandResult r = testsupport::Run(testsupport::UnderStrace(
        c.inject, testsupport::Quote(testsupport::ProgramPath("veldon")) + " --no-undo --fda " +
                      testsupport::Quote(a) + " --keys y A: </dev/null"));
    EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp) << c.inject << "\n" << r.output;
    EXPECT_NE(r.output.find("veldon: " + a + c.note + "\n"), std::string::npos) << r.output;
    EXPECT_NE(
        r.output.find(kCleanPrompt + (c.written ? "and CLEANED." : "but couldn't be cleaned.!")),
        std::string::npos)
        << c.inject << "\n"
        << r.output;
    if (c.written) {
      ExpectCleaned(ReadSector(a, 0), inf);
    } else {
      EXPECT_EQ(ReadSector(a, 0), inf.infected) << c.inject;
    }
  }
}

TEST(VeldonBinary, LoopOnAFixedDiskUntilEsc) {
  TempDir dir;
  std::string c = MakeFixedDisk(dir, "c.img", 16);
  InstallMasterBoot(c);
  const Bytes before = ReadSector(c, 0);
  testsupport::CommandResult r =
      testsupport::Run(testsupport::Quote(testsupport::ProgramPath("veldon")) + " --hda " +
                       testsupport::Quote(c) + " --keys 'C{Esc}' 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("drive : ?" + Blanks(11) + kNotFoundPartition), std::string::npos)
      << r.output;
  EXPECT_EQ(ReadSector(c, 0), before);
}

// ---------------------------------------------------------------------------------------------
// The report (--report) against the screen

struct ReportCase {
  const char* name;
  bool infected;
  const char* keys;  // after "A:"
  bool read_only;
  int exit_code;
  const char* outcome;
  const char* answers;  // jq -c of the questions' answers
  int write_status;     // of each of the five attempts; -1: none
  bool cleaned;
};

const ReportCase kReportCases[] = {
    {"clean", false, "", false, 0, "clean", "[]", -1, false},
    {"declined", true, "N", false, 0, "infected", R"(["N"])", -1, false},
    {"rejected_then_escape", true, "x{Esc}", false, 0, "infected", R"(["x","{Esc}"])", -1, false},
    {"cleaned", true, "Yx", false, 0, "repaired", R"(["Y","x"])", 0, true},
    {"read_only", true, "Yx", true, 0, "infected", R"(["Y","x"])", 3, false},
    {"keys_used_up", true, "", false, pc::kExitKeysUsedUp, "infected", "[null]", -1, false},
};

class VeldonReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(VeldonReport, MatchesTheScreen) {
  const ReportCase& c = GetParam();
  TempDir dir;
  const std::string a = MakeDiskette(dir, "a.img", 360);
  const Chs where{39, 1, 8};
  if (c.infected) InfectDiskette(a, where);
  const Bytes before = ReadSector(a, 0);
  const std::string json = dir.File("r.json");
  std::vector<std::string> args = {"--fda", a, "--report", json, "--keys", c.keys};
  if (c.read_only) args.push_back("--read-only");
  args.push_back("A:");
  const pc::RunResult r = RunVeldon(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.stderr_text;

  testsupport::ReportFile report(json);
  testsupport::ExpectReportOfRun(report, "veldon", r);
  EXPECT_EQ(report.Query(".outcome"), c.outcome);
  EXPECT_EQ(report.Json(".questions | map(.answer)"), c.answers);
  EXPECT_EQ(ReadSector(a, 0) != before, c.cleaned);
  if (!c.infected) {
    EXPECT_EQ(r.Row(14), DriveRow('A', kNotFoundBoot));
    EXPECT_EQ(report.Json(".findings"), "[]");
    return;
  }
  EXPECT_EQ(Cells(r, 25, 14, static_cast<int>(kFoundBoot.size())), kFoundBoot);
  EXPECT_EQ(report.Json(".findings | map({virus, record, bios_drive, lba, chs, signature_offset, "
                        "hidden, removed})"),
            std::string(R"([{"virus":"Tavik","record":"boot","bios_drive":0,"lba":0,)"
                        R"("chs":{"cylinder":0,"head":0,"sector":1},"signature_offset":0,)"
                        R"("hidden":{"bios_drive":0,"chs":{"cylinder":39,"head":1,"sector":8},)") +
                R"("lba":)" + std::to_string(k360K.Lba(where)) + R"(,"count":2},"removed":)" +
                (c.cleaned ? "true" : "false") + "}]");
  if (std::string(c.answers) != "[null]") {
    EXPECT_EQ(report.Query(".questions[0].prompt"), "Clean [ Y,N,ESC ] :");
    EXPECT_EQ(report.Query(".questions[0].row"), "16");
  }
  if (c.write_status < 0) {
    EXPECT_EQ(report.Json(".writes.sectors"), "[]");
    return;
  }
  // Five attempts when the write fails, as the screen's status message says.
  const std::size_t attempts = c.write_status == 0 ? 1 : 5;
  EXPECT_EQ(report.Json("[.writes.sectors[] | {bios_drive, lba, service, status}] | unique"),
            R"([{"bios_drive":0,"lba":0,"service":"int13","status":)" +
                std::to_string(c.write_status) + "}]");
  EXPECT_EQ(report.Query(".writes.sectors | length"), std::to_string(attempts));
  EXPECT_EQ(report.Query(".writes.sectors[0].before"), pc::host::Sha256Hex(before));
  EXPECT_EQ(report.Query(".writes.sectors[-1].after"), pc::host::Sha256Hex(ReadSector(a, 0)));
  // The result the user saw before the last key: the prompt row of the last question.
  EXPECT_EQ(report.Query(".questions[-1].prompt"),
            c.cleaned ? "Clean [ Y,N,ESC ] : and CLEANED."
                      : "Clean [ Y,N,ESC ] : but couldn't be cleaned.!");
  if (c.read_only) {
    EXPECT_EQ(report.Json("[.errors[] | {source, request, status, message}] | unique"),
              R"([{"source":"int13","request":"write","status":3,"message":"write protected"}])");
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VeldonReport, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The status message of a write-protected disk shows while veldon waits; --read-only reaches it
// with an image that could be written, which stays as it was.
// The status message of a write-protected disk shows while veldon waits; --read-only reaches it
// with an image that could be written, which is never opened for writing and stays as it was.
// Without the option the same run holds the image open for writing.
TEST(VeldonReadOnly, ShowsTheWriteProtectMessageAndLeavesTheImage) {
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "--read-only" : "writable");
    TempDir dir;
    const std::string a = MakeDiskette(dir, "a.img", 360);
    InfectDiskette(a, Chs{39, 1, 8});
    const Bytes whole = testsupport::ReadFile(a);
    testsupport::TestPc pc({.drives = testsupport::Drives({.fda = a}),
                            .console = {.keys = "Y ", .break_check = false},
                            .program_path = "C:\\VELDON.EXE",
                            .read_only = read_only});
    auto& console = pc.WrapConsole<testsupport::WaitWatchingConsole>();
    EXPECT_EQ(pc.Run(kVeldonProgram.entry, "A:"), 0);
    if (read_only) {
      ASSERT_EQ(console.waits.size(), 1u);
      EXPECT_EQ(console.waits[0].Row(24), "    Diskette write protected.");
      EXPECT_EQ(testsupport::ReadFile(a), whole);
      EXPECT_EQ(testsupport::DescriptorsOpenForWriting(a), 0);
    } else {
      EXPECT_NE(testsupport::ReadFile(a), whole);
      EXPECT_GT(testsupport::DescriptorsOpenForWriting(a), 0);
    }
  }
}

}  // namespace

namespace {

// A cleaning put back: the undo journal gives the diskette back as it was before the run.
TEST(VeldonUndo, ACleaningIsPutBackByteForByte) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = InfectDiskette(a, Chs{39, 1, 8});
  const Bytes first = testsupport::ReadFile(a);
  const std::string journal = dir.File("run.undo");
  pc::RunResult r = RunVeldon({"--undo", journal, "--fda", a, "--keys", "AY{Esc}{Esc}"});
  ExpectCleaned(ReadSector(a, 0), inf);
  ASSERT_NE(testsupport::ReadFile(a), first) << r.stderr_text;
  pc::RunResult undo = RunVeldon({"--undo-apply", journal});
  EXPECT_EQ(undo.exit_code, 0) << undo.stdout_text << undo.stderr_text;
  EXPECT_EQ(testsupport::ReadFile(a), first);
}

}  // namespace
