// The machine options: the DOS command line and program path a program sees, the drives, memory
// and DOS it is given, and the one-line errors of a run that cannot start.
#include "platform/api/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/devices/drive_slots.h"
#include "platform/run/command_output.h"
#include "platform/run/machine_options.h"
#include "tests/support/images.h"

namespace {

using testsupport::TempDir;

// A program that shows on row 1 its command tail between brackets, on row 2 its path, on row 3
// the DOS version, base memory and the status of a read of each BIOS drive.
void ShowMachine() {
  pc::ClearScreen();
  pc::WriteText("[");
  pc::WriteText(pc::DosCommandTail());
  pc::WriteLine("]");
  pc::WriteLine(pc::DosProgramPath());
  pc::DosVersion v = pc::DosGetVersion();
  pc::WriteNumber(v.major, 1);
  pc::WriteText(".");
  pc::WriteNumber(v.minor, 2);
  pc::WriteText(" ");
  pc::WriteNumber(pc::BiosMemorySize(), 1);
  for (std::uint8_t drive : {pc::kDriveA, pc::kDriveB, pc::kFirstFixedDisk, pc::kSecondFixedDisk}) {
    pc::SectorBuffer sector{};
    pc::DiskResult r = pc::BiosDiskRead(pc::DiskAddress(drive, 0, 0, 1, 1), sector);
    pc::WriteText(" ");
    pc::WriteNumber(r.status, 1);
  }
}

const pc::ProgramInfo kShow{"PROBE", "shows its machine", true, &ShowMachine};

// ShowMachine, then a wait for a key.
const pc::ProgramInfo kWaitForKey{"PROBE", "shows its machine and waits", true, [] {
                                    ShowMachine();
                                    pc::ReadKey();
                                  }};

TEST(MachineCommandLine, TheWordsAfterTheOptionsAreTheDosCommandTail) {
  struct Case {
    std::vector<std::string> args;
    std::string row1;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"C:"}, "[C:]"},
      {{"A:", "/L", "more"}, "[A: /L more]"},
      {{"--", "--keys", "x"}, "[--keys x]"},     // after -- nothing is an option
      {{"C:", "--keys", "x"}, "[C: --keys x]"},  // nor after the first word of the tail
      {{" a"}, "[\" a\"]"},                      // a word with a blank stays one word
      {{"ç:"}, "[ç:]"},                          // UTF-8 reaches DOS as code page 437
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--keys", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pc::RunResult r = pc::RunScripted(kShow, args);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.Row(1), c.row1);
    EXPECT_EQ(r.Row(2), "C:\\PROBE.EXE");
  }
}

TEST(MachineCommandLine, TheLongestTailDosPassesIsPassedWhole) {
  pc::RunResult r = pc::RunScripted(kShow, {std::string(126, 'x')});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // "[", 126 characters and "]" wrap at column 80.
  EXPECT_EQ(r.Row(1), "[" + std::string(79, 'x'));
  EXPECT_EQ(r.Row(2), std::string(47, 'x') + "]");
}

TEST(MachineCommandLine, TheTailReachesTheProgramAsCodePage437Bytes) {
  pc::RunResult r = pc::RunScripted(kShow, {"ç"});
  EXPECT_EQ(r.CharAt(2, 1), 0x87);
}

TEST(MachineCommandLine, AnEmptyMachineHasDos622And640KbAndNoDrives) {
  pc::RunResult r = pc::RunScripted(kShow, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.Row(3), "6.22 640 128 128 128 128");  // 80h: no image in any drive
}

TEST(MachineCommandLine, DrivesMemoryAndDosComeFromTheOptions) {
  TempDir dir;
  std::string a = testsupport::MakeDiskette(dir, "a.img", 360);
  std::string c = testsupport::MakeFixedDisk(dir, "c.img", 16);
  pc::RunResult r = pc::RunScripted(
      kShow, {"--fda", a, "--hda=" + c, "--dos", "3.3", "--memory-kb", "512", "--", "C:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.Row(3), "3.30 512 0 128 0 128");
}

// Each drive's three options fill that drive and no other, and its image is served under the
// drive's BIOS number (the probe's row 3 gives a read's status for 00h, 01h, 80h, 81h in turn).
TEST(MachineCommandLine, EachDrivesOptionsGoToThatDrive) {
  TempDir dir;
  const std::string diskette = testsupport::MakeDiskette(dir, "fd.img", 360);
  const std::string disk = testsupport::MakeFixedDisk(dir, "hd.img", 16);
  struct Case {
    std::vector<std::string> args;  // the image, the copy and the geometry, in this order
    std::uint8_t bios_drive;
    pc::Geometry geometry;
    std::string row3;
  };
  const Case cases[] = {
      {{"--fda", diskette, "--fda-out", "a.out", "--fda-format", "360"},
       pc::kDriveA,
       {40, 2, 9},
       "6.22 640 0 128 128 128"},
      {{"--fdb", diskette, "--fdb-out", "b.out", "--fdb-format", "720"},
       pc::kDriveB,
       {80, 2, 9},
       "6.22 640 128 0 128 128"},
      {{"--hda", disk, "--hda-out", "c.out", "--hda-chs", "10,16,63"},
       pc::kFirstFixedDisk,
       {10, 16, 63},
       "6.22 640 128 128 0 128"},
      {{"--hdb", disk, "--hdb-out", "d.out", "--hdb-chs", "20,4,17"},
       pc::kSecondFixedDisk,
       {20, 4, 17},
       "6.22 640 128 128 128 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    pc::MachineOptions options;
    ASSERT_FALSE(pc::ParseMachineOptions(c.args, options));
    for (std::size_t slot = 0; slot < pc::kDriveSlotCount; ++slot) {
      const pc::DriveConfig& drive = options.machine.drives[slot];
      if (pc::kDriveSlots[slot].bios_drive != c.bios_drive) {
        EXPECT_TRUE(drive.image.empty() && drive.copy.empty() && !drive.geometry) << slot;
        continue;
      }
      EXPECT_EQ(drive.image, c.args[1]);
      EXPECT_EQ(drive.copy, c.args[3]);
      ASSERT_TRUE(drive.geometry);
      EXPECT_EQ(drive.geometry->cylinders, c.geometry.cylinders);
      EXPECT_EQ(drive.geometry->heads, c.geometry.heads);
      EXPECT_EQ(drive.geometry->sectors, c.geometry.sectors);
    }
    pc::RunResult r = pc::RunScripted(kShow, {c.args[0], c.args[1]});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.Row(3), c.row3);
  }
}

TEST(MachineCommandLine, BadOptionsAndValuesEndTheRunWithOneLineBeforeTheScreen) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // what stderr's line holds
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, pc::kExitBadUsage, "unknown option '--bogus'"},
      // A word's control bytes stay on the one line.
      {{"--bo\ngus"}, pc::kExitBadUsage, "unknown option '--bo<0Ah>gus'"},
      {{"--fda", "/nonexistent/a\rb.img"}, pc::kExitCannotOpen, "/nonexistent/a<0Dh>b.img"},
      {{"--fda"}, pc::kExitBadUsage, "--fda: a value is needed"},
      {{"--hda-chs", "1,2", "--hda", "x"}, pc::kExitBadUsage, "--hda-chs: expected C,H,S"},
      {{"--hda-chs", "1025,16,63", "--hda", "x"}, pc::kExitBadUsage, "C 1-1024"},
      {{"--hda-chs", "10,16,63"}, pc::kExitBadUsage, "--hda-chs: there is no --hda"},
      {{"--memory-kb", "0"}, pc::kExitBadUsage, "--memory-kb: expected a number from 1 to 1023"},
      {{"--memory-kb", "1024"}, pc::kExitBadUsage, "from 1 to 1023"},
      {{"--memory-kb", "64k"}, pc::kExitBadUsage, "from 1 to 1023"},
      {{"--dos", "6"}, pc::kExitBadUsage, "--dos: expected a version"},
      {{"--dos", "6.222"}, pc::kExitBadUsage, "--dos: expected a version"},
      {{"--subst", "D:=D:"}, pc::kExitBadUsage, "--subst: expected X:=Y:"},
      {{"--subst", "D=C:"}, pc::kExitBadUsage, "--subst: expected X:=Y:"},
      {{"--help=x"}, pc::kExitBadUsage, "--help takes no value"},
      // A second use of an option would silently put away the first one's disk or value.
      {{"--fda", "a.img", "--fda", "b.img"}, pc::kExitBadUsage, "--fda: given more than once"},
      {{"--keys", "", "--keys=Y"}, pc::kExitBadUsage, "--keys: given more than once"},
      {{"--read-only", "--read-only"}, pc::kExitBadUsage, "--read-only: given more than once"},
      {{"--subst", "D:=A:", "--subst", "E:=A:", "--subst", "d:=B:"},
       pc::kExitBadUsage,
       "--subst: D: given more than once (D:=A:, then d:=B:)"},
      {{"--fda-format", "1000", "--fda", "x"},
       pc::kExitBadUsage,
       "--fda-format: expected a diskette size in KB (160, 180, 320, 360, 720, 1200, 1440, 2880)"},
      {{"--fdb-format", "1440"}, pc::kExitBadUsage, "--fdb-format: there is no --fdb"},
      {{"--keys", "{Foo}"}, pc::kExitBadUsage, "{Foo}"},
      {{std::string(127, 'x')}, pc::kExitBadUsage, "127 characters long; DOS passes at most 126"},
      {{"€"}, pc::kExitBadUsage, "the DOS command line"},
      {{"--fda", "/nonexistent/a.img"}, pc::kExitCannotOpen, "/nonexistent/a.img"},
      {{"--memory", "/nonexistent/m.bin"}, pc::kExitCannotOpen, "/nonexistent/m.bin"},
      {{"--trace", "/nonexistent/dir/t.txt"}, pc::kExitCannotOpen, "/nonexistent/dir/t.txt"},
      {{"--speaker", "/nonexistent/dir/s.wav"}, pc::kExitCannotOpen, "/nonexistent/dir/s.wav"},
  };
  for (const Case& c : cases) {
    pc::RunResult r = pc::RunScripted(kShow, c.args);
    std::string what = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.exit_code, c.exit_code) << what;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << what << ": " << r.stderr_text;
    EXPECT_EQ(r.stderr_text.rfind("probe: ", 0), 0u) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << "one line: " << r.stderr_text;
    EXPECT_TRUE(r.stdout_text.empty()) << what << ": the screen was touched";
  }
}

// What a parse stored, in one line: the fields the cases below give.
std::string Stored(const pc::MachineOptions& o) {
  std::string text = "keys=" + o.machine.console.keys + (o.keys_given ? "" : "(none)");
  if (!o.report.empty()) text += " report=" + o.report;
  if (!o.machine.drives[pc::kSlotA].image.empty())
    text += " fda=" + o.machine.drives[pc::kSlotA].image;
  if (!o.machine.undo.empty()) text += " undo=" + o.machine.undo;
  if (!o.machine.memory.empty()) text += " memory=" + o.machine.memory;
  if (o.machine.read_only) text += " read-only";
  if (o.help) text += " help";
  if (o.version) text += " version";
  return text + " tail=[" + o.machine.command_tail + "]";
}

// Long options are taken as getopt_long takes them, up to the DOS command line.
TEST(MachineCommandLine, OptionsAreTakenAsGetoptLongTakesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string stored;  // what Stored() shows; empty: a mistake
    std::string mistake = {};
  };
  const std::vector<Case> cases = {
      // Exact names, with the value in the next word or after '='.
      {{"--keys", "Y", "--report=r.json", "--fda", "a=b.img"},
       "keys=Y report=r.json fda=a=b.img tail=[]"},
      {{"--keys=Y=N"}, "keys=Y=N tail=[]"},
      {{"--keys="}, "keys= tail=[]"},
      // Abbreviated to a prefix that names one option alone.
      {{"--rea", "--rep", "r.json", "--ke=N", "--he", "--vers"},
       "keys=N report=r.json read-only help version tail=[]"},
      // A whole name is that option, even where it begins a longer one.
      {{"--undo", "u.undo", "--memory", "m.bin"}, "keys=(none) undo=u.undo memory=m.bin tail=[]"},
      {{"--fd", "a.img"},
       "",
       "option '--fd' is ambiguous: --fda, --fdb, --fda-out, --fdb-out, --fda-format, "
       "--fdb-format"},
      {{"--mem=m.bin"}, "", "option '--mem' is ambiguous: --memory, --memory-kb"},
      {{"--u", "j"}, "", "option '--u' is ambiguous: --undo, --undo-apply"},
      {{"--bogus"}, "", "unknown option '--bogus'"},
      {{"--bogus=1"}, "", "unknown option '--bogus=1'"},
      {{"--=x"}, "", "unknown option '--=x'"},
      {{"--keys-and-more", "Y"}, "", "unknown option '--keys-and-more'"},
      // An abbreviation is the option it names: given twice, it is refused as the name is.
      {{"--keys", "Y", "--ke", "N"}, "", "--keys: given more than once"},
      {{"--read-only", "--read"}, "", "--read-only: given more than once"},
      {{"--hda-c"}, "", "--hda-chs: a value is needed"},
      {{"--read-o=yes"}, "", "--read-only takes no value"},
      // A value is the next word, whatever it looks like.
      {{"--keys", "--read-only"}, "keys=--read-only tail=[]"},
      // "--" ends the options; so does the first word that does not begin with "--", which
      // starts the DOS command line: no later word is an option, abbreviated or not.
      {{"--", "--keys", "Y"}, "keys=(none) tail=[--keys Y]"},
      {{"--rea", "C:", "--rea", "--keys"}, "keys=(none) read-only tail=[C: --rea --keys]"},
      {{"-h"}, "keys=(none) tail=[-h]"},
      {{"/L", "--he"}, "keys=(none) tail=[/L --he]"},
      {{"-", "--vers"}, "keys=(none) tail=[- --vers]"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& arg : c.args) words += " " + arg;
    SCOPED_TRACE(words);
    pc::MachineOptions options;
    std::optional<pc::HostError> error = pc::ParseMachineOptions(c.args, options);
    if (c.stored.empty()) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->exit_code, pc::kExitBadUsage);
      EXPECT_EQ(error->text, c.mistake);
      continue;
    }
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(Stored(options), c.stored);
  }
}

// A count in a message takes its noun as a sentence does: one byte, two bytes.
TEST(MachineMessages, ACountOfOneTakesTheSingular) {
  const std::pair<std::uint64_t, std::string> counts[] = {
      {0, "0 changes"}, {1, "1 change"}, {2, "2 changes"}, {11, "11 changes"}};
  for (const auto& [count, text] : counts) EXPECT_EQ(pc::Counted(count, "change"), text);
  // The same through a run: an image file too short for any disk, by its size.
  TempDir dir;
  const std::pair<std::size_t, std::string> sizes[] = {
      {1, "1 byte is too small for a disk image"}, {2, "2 bytes is too small for a disk image"}};
  for (const auto& [size, told] : sizes) {
    const std::string image = dir.File("short" + std::to_string(size) + ".img");
    testsupport::WriteFile(image, std::vector<std::uint8_t>(size, 0xF6));
    pc::RunResult r = pc::RunScripted(kShow, {"--fda", image});
    EXPECT_EQ(r.exit_code, pc::kExitCannotOpen);
    EXPECT_EQ(r.stderr_text, "probe: " + image + ": " + told + "\n");
  }
}

TEST(MachineCommandLine, HelpAndVersionAnswerAsGnuToolsDo) {
  pc::RunResult help = pc::RunScripted(kShow, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_text.rfind("Usage: probe [MACHINE OPTION]... [--] [DOS COMMAND LINE]\n", 0),
            0u);
  // Every option of the table is named in the help, with its value where it takes one.
  for (const pc::OptionRow& option : pc::MachineOptionTable()) {
    std::string shown(option.name);
    if (!option.value.empty() && option.listed != pc::Listed::kNot) {
      shown += " " + std::string(option.value);
    }
    EXPECT_NE(help.stdout_text.find(shown), std::string::npos) << shown;
  }
  pc::RunResult version = pc::RunScripted(kShow, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.stdout_text.rfind("probe ", 0), 0u);
}

TEST(MachineCommandLine, TheTraceFileHoldsEveryDiskRequest) {
  TempDir dir;
  std::string trace = dir.File("trace.txt");
  pc::RunResult r = pc::RunScripted(kShow, {"--trace", trace});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::uint8_t> bytes = testsupport::ReadFile(trace);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("int13 ah=02 al=01 ch=00 cl=01 dh=00 dl=00 -> cf=1 ah=80\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dl=81 -> cf=1 ah=80\n"), std::string::npos) << text;
}

TEST(MachineBinary, ABadOptionIsOneLineOnStderrAndExitCode2) {
  testsupport::CommandResult r =
      testsupport::Run(testsupport::ProgramPath("veldon") + " --fda 2>/dev/null; echo rc=$?");
  EXPECT_NE(r.output.find("rc=2"), std::string::npos) << r.output;
  r = testsupport::Run("{ " + testsupport::ProgramPath("veldon") + " --nope 2>&1 >/dev/null; }");
  EXPECT_EQ(r.output, "veldon: unknown option '--nope'\n");
}

// A trace or speaker file that takes the first bytes but not the rest (a full disk) fails the run:
// a run whose audit trail or sound is incomplete does not end as if it were whole.
TEST(MachineCommandLine, AFileThatFailsDuringTheRunFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const pc::ProgramInfo& program;
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {kShow,
       {"--trace", "/dev/full"},
       pc::kExitCannotOpen,
       "probe: /dev/full: No space left on device\n"},
      {kShow,
       {"--speaker", "/dev/full"},
       pc::kExitCannotOpen,
       "probe: cannot write the speaker file /dev/full: No space left on device\n"},
      // The program's own failure stays its exit code; the file's failure is told after it.
      {kWaitForKey,
       {"--trace", "/dev/full"},
       pc::kExitKeysUsedUp,
       "probe: the key script is used up while the program waits for a key\n"
       "probe: /dev/full: No space left on device\n"},
  };
  for (const Case& c : cases) {
    pc::RunResult r = pc::RunScripted(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << c.program.summary;
    // The probe reads every drive, and is told after all else which ones have no image.
    const std::string told = r.stderr_text.substr(0, r.stderr_text.find("probe: no image is"));
    EXPECT_EQ(told, c.stderr_text) << c.args[0] << " " << c.program.summary;
  }
}

// The README's section under `heading` ("## Exit codes"), up to the next heading of its level.
std::string ReadmeSection(const std::string& heading) {
  std::vector<std::uint8_t> bytes = testsupport::ReadFile(BOOTAV_SOURCE_DIR "/README.md");
  std::string readme(bytes.begin(), bytes.end());
  std::size_t start = readme.find("\n" + heading + "\n");
  EXPECT_NE(start, std::string::npos) << heading;
  if (start == std::string::npos) return "";
  std::size_t end = readme.find("\n" + heading.substr(0, heading.find(' ') + 1), start + 1);
  return readme.substr(start, end == std::string::npos ? end : end - start);
}

// The README's exit-code table and the host's list of codes hold the same codes (0 is a program's
// own end, which no host failure gives).
TEST(MachineExitCodes, TheReadmeTableListsEveryHostCodeAndNoOther) {
  std::istringstream section(ReadmeSection("## Exit codes"));
  std::set<int> in_readme;
  for (std::string line; std::getline(section, line);) {
    int code = 0;
    if (std::sscanf(line.c_str(), "| %d |", &code) == 1 && code != 0) in_readme.insert(code);
  }
  const std::set<int> in_header(std::begin(pc::kHostExitCodes), std::end(pc::kHostExitCodes));
  EXPECT_EQ(in_readme, in_header);
}

// Every option of the table has its row in the README's table of machine options.
TEST(MachineCommandLine, TheReadmeDocumentsEveryOption) {
  const std::string section = ReadmeSection("### Machine options");
  for (const pc::OptionRow& option : pc::MachineOptionTable()) {
    std::string shown = "`" + std::string(option.name);
    if (!option.value.empty()) shown += " " + std::string(option.value);
    EXPECT_NE(section.find(shown + "`"), std::string::npos) << shown << "`";
  }
}

// A bad key script is a bad option, whatever words it holds.
TEST(MachineBinary, ABadKeyScriptIsExitCode2WhateverItsText) {
  for (const char* program : {"veldon", "trawler"}) {
    for (const char* keys : {"{80x25}", "{speaker file}", "{the terminal}", "{Foo}"}) {
      testsupport::CommandResult r = testsupport::Run(
          "{ " + testsupport::ProgramPath(program) + " --keys " + testsupport::Quote(keys) +
          " A: </dev/null 2>&1 >/dev/null; echo rc=$?; }");
      EXPECT_EQ(r.output,
                std::string(program) + ": unknown key name " + keys + " in --keys\nrc=2\n")
          << program << " " << keys;
    }
  }
}

// A run from a terminal whose output goes to a file is scripted with no keys: the message says
// why there are none, rather than naming a key script that was never given.
TEST(MachineBinary, AKeyWaitWithoutKeysOrTerminalSaysWhy) {
  const std::string veldon = testsupport::ProgramPath("veldon");
  testsupport::CommandResult r =
      testsupport::Run("{ " + veldon + " </dev/null 2>&1 >/dev/null; echo rc=$?; }");
  EXPECT_EQ(r.output,
            "veldon: the program waits for a key, but there is no --keys script and standard "
            "input or output is not a terminal\nrc=4\n");
  r = testsupport::Run("{ " + veldon + " --keys '' </dev/null 2>&1 >/dev/null; echo rc=$?; }");
  EXPECT_EQ(r.output,
            "veldon: the key script is used up while the program waits for a key\nrc=4\n");
}

}  // namespace
