// scan-archive's command line: its options as getopt_long takes them (the parser the programs
// share), the paths among them, and the worker's options.
#include "scan-archive/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"

namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ",") + word;
  return text;
}

// What a parse stored, in one line: the fields the cases below give.
std::string Stored(const scan::ArchiveCommand& c) {
  const scan::ArchiveOptions& o = c.run;
  std::string text = "paths=" + Joined(o.paths);
  if (!o.output.empty()) text += " output=" + o.output;
  if (!o.csv.empty()) text += " csv=" + o.csv;
  if (!o.jobs_per_host.empty()) text += " jobs=" + o.jobs_per_host;
  if (!o.sshlogins.empty()) text += " sshlogins=" + Joined(o.sshlogins);
  if (!o.sshloginfiles.empty()) text += " sshloginfiles=" + Joined(o.sshloginfiles);
  if (!o.ssh.empty()) text += " ssh=" + o.ssh;
  if (o.time_limit != 60) text += " timeout=" + std::to_string(o.time_limit);
  if (o.nul_list) text += " null";
  if (o.resume) text += " resume";
  if (!o.progress) text += " no-progress";
  if (c.help) text += " help";
  if (c.version) text += " version";
  return text;
}

TEST(ArchiveCommandLine, OptionsAreTakenAsGetoptLongTakesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string stored;  // what Stored() shows; empty: a mistake
    std::string mistake = {};
  };
  const std::vector<Case> cases = {
      // Exact names, with the value in the next word or after '='; letters as getopt takes them.
      {{"--output", "r.jsonl", "--csv=s=1.csv", "dumps"}, "paths=dumps output=r.jsonl csv=s=1.csv"},
      {{"-o", "r.jsonl", "-j4", "-0", "a", "b"}, "paths=a,b output=r.jsonl jobs=4 null"},
      {{"-0j", "50%", "-or.jsonl"}, "paths= output=r.jsonl jobs=50% null"},
      // Abbreviated to a prefix that names one option alone; a whole name wins over a longer one.
      {{"--out", "r.jsonl", "--res", "--no-prog", "--he", "--vers"},
       "paths= output=r.jsonl resume no-progress help version"},
      {{"--ssh", "rsh", "--sshloginf", "hosts"}, "paths= sshloginfiles=hosts ssh=rsh"},
      // The second name of --sshloginfile, abbreviated too.
      {{"--slf", "h1", "--sl=h2"}, "paths= sshloginfiles=h1,h2"},
      {{"--ss", "x"}, "", "option '--ss' is ambiguous: --sshlogin, --sshloginfile, --ssh"},
      {{"--s", "x"},
       "",
       "option '--s' is ambiguous: --sshlogin, --sshloginfile, --ssh, --summary, --summary-by"},
      {{"--no-p"}, "", "option '--no-p' is ambiguous: --no-profile, --no-progress"},
      {{"--bogus"}, "", "unknown option '--bogus'"},
      {{"-h"}, "", "unknown option '-h'"},
      {{"-0h"}, "", "unknown option '-h'"},
      // Hosts add up; any other option given twice, however spelled, is refused.
      {{"-S", ":", "--sshlogin=h2", "--sshl", "h3"},
       "",
       "option '--sshl' is ambiguous: --sshlogin, --sshloginfile"},
      {{"-S", ":", "--sshlogin=h2", "-Sh3"}, "paths= sshlogins=:,h2,h3"},
      {{"--csv", "a.csv", "--cs", "b.csv"}, "", "--csv: given more than once"},
      {{"-o", "a", "--output=b"}, "", "--output: given more than once"},
      {{"--resume", "--resume"}, "", "--resume: given more than once"},
      {{"--out"}, "", "--output: a value is needed"},
      {{"-j"}, "", "--jobs: a value is needed"},
      {{"--resume=yes"}, "", "--resume takes no value"},
      // The options' own checks of their values.
      {{"-jx"}, "", "-j: a number of jobs is needed, got 'x'"},
      {{"--time", "0"}, "", "--timeout: seconds from 0 to 86400 are needed, got '0'"},
      {{"--timeout=1.5"}, "paths= timeout=1.500000"},
      // Paths stand among the options; "-" and "" are paths; after "--" every word is one.
      {{"a", "-o", "r", "b", "-", ""}, "paths=a,b,-, output=r"},
      {{"--", "-o", "--bogus"}, "paths=-o,--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    scan::ArchiveCommand command;
    std::optional<std::string> mistake = scan::ParseArchiveCommandLine(c.args, command);
    if (c.stored.empty()) {
      ASSERT_TRUE(mistake);
      EXPECT_EQ(*mistake, c.mistake);
      continue;
    }
    ASSERT_FALSE(mistake) << *mistake;
    EXPECT_EQ(Stored(command), c.stored);
  }
}

// What parallel starts the worker with: its options, then "--" and the images.
TEST(ArchiveCommandLine, TheWorkerTakesItsOptionsThenThePaths) {
  scan::WorkerCommand command;
  ASSERT_FALSE(scan::ParseWorkerCommandLine(
      {"--timeout", "5", "--cd", "/work", "--programs", "bin", "--", "--a.img", "b.img"}, command));
  EXPECT_EQ(command.options.time_limit, 5);
  EXPECT_EQ(command.folder, "/work");
  EXPECT_EQ(command.options.programs, "bin");
  EXPECT_EQ(command.paths, (std::vector<std::string>{"--a.img", "b.img"}));
  scan::WorkerCommand bad;
  EXPECT_EQ(scan::ParseWorkerCommandLine({"--timeout", "-1"}, bad),
            "--timeout: seconds from 0 to 86400 are needed, got '-1'");
}

// The binary: a mistake is its line and the pointer to --help on stderr, with exit status 3, and
// nothing on stdout; an abbreviation of --help answers as the whole name does.
TEST(ArchiveBinary, AMistakeIsExitStatus3AndAnAbbreviationIsItsOption) {
  testsupport::TempDir dir;
  const std::string command = testsupport::Quote(testsupport::ProgramPath("scan-archive"));
  const std::string out = testsupport::Quote(dir.File("out")),
                    err = testsupport::Quote(dir.File("err"));
  struct Case {
    std::string args;
    std::string shown;  // the exit status, stdout's first line, stderr
  };
  const Case cases[] = {
      {"--bogus", "rc=3\nscan-archive: unknown option '--bogus'\nTry 'scan-archive --help'.\n"},
      {"-h", "rc=3\nscan-archive: unknown option '-h'\nTry 'scan-archive --help'.\n"},
      {"--s x",
       "rc=3\nscan-archive: option '--s' is ambiguous: --sshlogin, --sshloginfile, --ssh, "
       "--summary, --summary-by\nTry 'scan-archive --help'.\n"},
      {"--he", "rc=0\nUsage: scan-archive [OPTION]... [PATH]...\n"},
  };
  for (const Case& c : cases) {
    testsupport::CommandResult r =
        testsupport::Run("{ " + command + " " + c.args + " </dev/null >" + out + " 2>" + err +
                         "; echo rc=$?; head -n 1 " + out + "; cat " + err + "; }");
    EXPECT_EQ(r.output, c.shown) << c.args;
  }
}

}  // namespace
