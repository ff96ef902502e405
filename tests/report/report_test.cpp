// The report as such: SHA-256 against the FIPS vectors, the JSON writer's escapes, the temporary
// file that becomes the report only whole, and the report of runs that the host ends.
#include "tests/support/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "defuser/program.h"
#include "platform/run/json_writer.h"
#include "platform/host/files/sha256.h"
#include "platform/run/test_hooks.h"
#include "platform/api/program.h"
#include "tests/support/images.h"
#include "trawler/program.h"
#include "veldon/program.h"

namespace {

using testsupport::Quote;
using testsupport::ReportFile;
using testsupport::TempDir;

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, FipsVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const Vector& v : vectors) {
    EXPECT_EQ(pc::host::Sha256Hex(Bytes(v.message)), v.digest);
    const std::string file = dir.File("m");
    testsupport::WriteFile(file, Bytes(v.message));
    std::optional<pc::host::FileDigest> d = pc::host::Sha256File(file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, v.message.size());
    EXPECT_EQ(pc::host::DigestHex(d->digest), v.digest);
  }
  EXPECT_FALSE(pc::host::Sha256File(dir.File("missing")));
}

TEST(JsonWriter, EscapesEveryStringIntoValidJson) {
  struct Case {
    std::string bytes;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                     // UTF-8 stays as it is
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // four bytes
      {"a\xff", R"("a\u00ff")"},                              // not UTF-8: the byte
      {"\xc3", R"("\u00c3")"},                                // a sequence cut short
      {"\xc0\xaf", R"("\u00c0\u00af")"},                      // an overlong form
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    pc::host::JsonWriter j;
    j.String(c.bytes);
    EXPECT_EQ(j.text(), c.json);
  }
  pc::host::JsonWriter j;
  j.Cp437(std::string("\xC4\x01\x41\x00", 4));
  EXPECT_EQ(j.text(),
            "\"\xe2\x94\x80\xe2\x98\xba"
            "A \"");
}

TEST(JsonWriter, NestingGivesAnObjectThatJqReadsBack) {
  pc::host::JsonWriter j;
  j.BeginObject();
  j.Member("name", "x\xff");
  j.Key("list");
  j.BeginArray();
  j.Number(-1);
  j.Unsigned(18446744073709551615u);
  j.BeginObject();
  j.EndObject();
  j.BeginArray();
  j.EndArray();
  j.Bool(true);
  j.Null();
  j.EndArray();
  j.EndObject();
  EXPECT_TRUE(j.complete());
  EXPECT_EQ(j.text(), R"({"name":"x\u00ff","list":[-1,18446744073709551615,{},[],true,null]})");
  TempDir dir;
  testsupport::WriteFile(dir.File("j.json"), Bytes(j.text()));
  ReportFile back(dir.File("j.json"));
  EXPECT_EQ(back.Query(".name"), "x\xc3\xbf");
  EXPECT_EQ(back.Query(".list | map(type) | join(\",\")"),
            "number,number,object,array,boolean,null");
}

// ---------------------------------------------------------------------------------------------
// The report file

// The names in `dir`, sorted.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failing step leaves the old report as it was and no temporary file, and is one line on
// stderr with exit code 7. A report that cannot even be begun stops the run before it starts.
TEST(ReportFileSteps, AFailureLeavesTheOldReportAndNoTemporaryFile) {
  for (const char* step : {"report create", "report write", "report sync", "report rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
    const std::string json = dir.File("report.json");
    testsupport::WriteFile(json, Bytes("old\n"));
    pc::TestHooks hooks;
    hooks.file_fault = [&](std::string_view operation) { return operation == step ? ENOSPC : 0; };
    const pc::RunResult r =
        pc::RunScripted(kTrawlerProgram, {"--fda", image, "--report", json, "A:"}, hooks);
    EXPECT_EQ(r.exit_code, pc::kExitReportFailed);
    EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.rfind("trawler: --report " + json + ": ", 0), 0u) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("No space left on device"), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(json), std::vector<std::uint8_t>({'o', 'l', 'd', '\n'}));
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.img", "report.json"}));
    // Only a report that could be begun lets the program run.
    EXPECT_EQ(r.stdout_text.empty(), std::string(step) == "report create");
  }
}

TEST(ReportFileSteps, AFolderThatCannotHoldItStopsTheRealBinaryBeforeItStarts) {
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
  testsupport::WriteFile(dir.File("file"), Bytes("x"));
  for (const std::string& json :
       {dir.File("file") + "/r.json", dir.File("none") + "/r.json", dir.path().string() + "/"}) {
    // Only stderr is kept.
    const testsupport::CommandResult r =
        testsupport::Run("(" + Quote(testsupport::ProgramPath("trawler")) + " --fda " +
                         Quote(image) + " --report " + Quote(json) + " A: 2>&1 >/dev/null)");
    EXPECT_EQ(r.exit_code, pc::kExitReportFailed) << r.output;
    EXPECT_EQ(r.output.rfind("trawler: --report " + json + ": ", 0), 0u) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  }
}

// A signal that ends a live run takes the report's temporary file with it: no report, no litter.
// In the terminal's foreground veldon waits at its drive prompt until the signal comes; in a
// process group of its own (timeout without --foreground) the terminal stops it as it takes the
// keyboard, and the signal still ends it instead of leaving it stopped.
TEST(ReportFileSteps, ASignalLeavesNoTemporaryFile) {
  for (const char* group : {"--foreground", ""}) {
    TempDir dir;
    const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
    const std::string json = dir.File("report.json");
    const std::string run = "timeout --preserve-status " + std::string(group) + " -s TERM 1 " +
                            Quote(testsupport::ProgramPath("veldon")) + " --fda " + Quote(image) +
                            " --report " + Quote(json);
    // The outer limit only keeps a stopped program from holding up the tests: it exits 124.
    const testsupport::CommandResult r = testsupport::Run(
        "timeout -s KILL 60 script -qec " + Quote("stty rows 25 cols 80; " + run) + " /dev/null");
    EXPECT_EQ(r.exit_code, 128 + SIGTERM) << group << ": " << r.output;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"a.img"}) << group;
  }
}

// A report replaces an old one whole, and has the permissions of a new file.
TEST(ReportFileSteps, ReplacesTheOldReport) {
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
  const std::string json = dir.File("report.json");
  testsupport::WriteFile(json, Bytes(std::string(10000, 'x')));
  const testsupport::CommandResult r =
      testsupport::Run("umask 022; " + Quote(testsupport::ProgramPath("veldon")) + " --fda " +
                       Quote(image) + " --report " + Quote(json) + " A: >/dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ReportFile report(json);
  EXPECT_EQ(report.Query(".program"), "veldon");
  EXPECT_EQ(report.Query(".outcome"), "clean");
  EXPECT_EQ(std::filesystem::status(json).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.img", "report.json"}));
}

// A report to a pipe (as to a terminal or /dev/null) is written into it: a rename over the name
// would put a regular file where the pipe, or the device node, was. A pipe nobody reads is exit 7.
TEST(ReportFileSteps, APipeIsWrittenIntoNeverReplaced) {
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
  const std::string fifo = dir.File("report.pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string run = "(" + Quote(testsupport::ProgramPath("veldon")) + " --fda " +
                          Quote(image) + " --report " + Quote(fifo) + " A: 2>&1 >/dev/null)";
  testsupport::CommandResult r = testsupport::Run(run);
  EXPECT_EQ(r.exit_code, pc::kExitReportFailed) << r.output;
  EXPECT_EQ(r.output, "veldon: --report " + fifo + ": no process reads it\n");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // Read here: the report (a few KB) fits in the pipe, and the writer's close ends it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  r = testsupport::Run(run);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  std::string json;
  char chunk[4096];
  for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) {
    json.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(reader);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.img", "report.pipe"}));
  testsupport::WriteFile(dir.File("got.json"), Bytes(json));
  ReportFile report(dir.File("got.json"));
  EXPECT_EQ(report.Query(".program"), "veldon");
  EXPECT_EQ(report.Query(".outcome"), "clean");
}

// /dev/fd/N and /proc/self/fd/N (as /dev/stdout and /dev/stderr, links to them) name an open
// descriptor: the output is written through it, after what was written there before, as a shell
// writes; the old way made a temporary file beside the name (none can be made in /proc) to rename
// over it.
TEST(ReportFileSteps, ANamedDescriptorIsWrittenThroughAfterWhatItHolds) {
  for (const char* named : {"/dev/fd/2", "/proc/self/fd/2"}) {
    SCOPED_TRACE(named);
    TempDir dir;
    const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
    const std::string log = dir.File("log");
    const testsupport::CommandResult r =
        testsupport::Run("({ echo first >&2; " + Quote(testsupport::ProgramPath("veldon")) +
                         " --fda " + Quote(image) + " --report " + named + " --trace " + named +
                         " A: >/dev/null; } 2>" + Quote(log) + ")");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::uint8_t> bytes = testsupport::ReadFile(log);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("first\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n{\"schema\":"), std::string::npos) << text;
    EXPECT_NE(text.find("\"program\":\"veldon\""), std::string::npos) << text;
    EXPECT_NE(text.find("int13"), std::string::npos) << text;  // the trace's lines
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.img", "log"}));
  }
}

// ---------------------------------------------------------------------------------------------
// Runs that the host ends

struct HostEndCase {
  const char* name;
  std::vector<std::string> args;  // after --report FILE; "IMAGE" is a clean 360K diskette
  int exit_code;
  bool options_parsed;  // the command tail is known
  const char* request;  // of the host error
};

const HostEndCase kHostEnds[] = {
    {"missing_image", {"--fda", "missing.img", "A:"}, pc::kExitCannotOpen, true, "start"},
    {"folder_as_image", {"--fda", "FOLDER", "A:"}, pc::kExitCannotOpen, true, "start"},
    {"bad_option", {"--fda", "IMAGE", "--bogus", "A:"}, pc::kExitBadUsage, false, "options"},
    {"bad_key_script",
     {"--fda", "IMAGE", "--keys", "{Bogus}", "A:"},
     pc::kExitBadUsage,
     true,
     "console"},
    {"unusable_memory", {"--memory", "FOLDER", "A:"}, pc::kExitCannotOpen, true, "start"},
};

class HostEnd : public ::testing::TestWithParam<std::tuple<const pc::ProgramInfo*, HostEndCase>> {};

TEST_P(HostEnd, IsAnErrorReportWithTheReason) {
  const auto& [program, c] = GetParam();
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
  std::filesystem::create_directory(dir.File("folder"));
  const std::string json = dir.File("r.json");
  std::vector<std::string> args = {"--report", json};
  for (const std::string& a : c.args) {
    args.push_back(a == "IMAGE"         ? image
                   : a == "FOLDER"      ? dir.File("folder")
                   : a == "missing.img" ? dir.File(a)
                                        : a);
  }
  const pc::RunResult r = pc::RunScripted(*program, args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.stderr_text;
  ReportFile report(json);
  EXPECT_EQ(report.Query(".exit_code"), std::to_string(c.exit_code));
  EXPECT_EQ(report.Query(".end"), "host-error");
  EXPECT_EQ(report.Query(".outcome"), "error");
  EXPECT_EQ(report.Query(".screen"), "null");
  EXPECT_EQ(report.Query(".command_tail"), c.options_parsed ? "A:" : "null");
  EXPECT_EQ(report.Json("[.errors[] | select(.source == \"host\") | .request]"),
            std::string("[\"") + c.request + "\"]");
  // The line on stderr is the report's message.
  EXPECT_EQ(r.stderr_text,
            report.Query(".program") + ": " + report.Query(".errors[-1].message") + "\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, HostEnd,
                         ::testing::Combine(::testing::Values(&kTrawlerProgram, &kVeldonProgram,
                                                              &kDefuserProgram),
                                            ::testing::ValuesIn(kHostEnds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A terminal smaller than 80x25 refuses the real binary; the report says so.
TEST(HostEndOnATerminal, TooSmallATerminal) {
  TempDir dir;
  const std::string json = dir.File("r.json");
  const testsupport::CommandResult r =
      testsupport::Run("script -qec " +
                       Quote("stty rows 10 cols 40; " + Quote(testsupport::ProgramPath("defuser")) +
                             " --report " + Quote(json) + " A:") +
                       " /dev/null");
  EXPECT_EQ(r.exit_code, pc::kExitTerminalTooSmall) << r.output;
  ReportFile report(json);
  EXPECT_EQ(report.Query(".end"), "host-error");
  EXPECT_EQ(report.Query(".outcome"), "error");
  EXPECT_EQ(report.Json(".errors | map({source, request, message})"),
            R"([{"source":"host","request":"console",)"
            R"("message":"the terminal has 40x10 cells; 80x25 are needed"}])");
}

// A path that is not UTF-8 still gives valid JSON, and its exact bytes.
TEST(ReportText, APathThatIsNotUtf8) {
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a\xff\n.img", 360);
  const std::string json = dir.File("r.json");
  const pc::RunResult r = pc::RunScripted(kVeldonProgram, {"--fda", image, "--report", json, "A:"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ReportFile report(json);
  const std::vector<std::uint8_t> raw = testsupport::ReadFile(json);
  EXPECT_NE(std::string(raw.begin(), raw.end())
                .find("\"path\":\"" + dir.path().string() + "/a\\u00ff\\n.img\""),
            std::string::npos);
  EXPECT_EQ(report.Query(".drives[0].path"), dir.path().string() + "/a\xc3\xbf\n.img");
  std::string hex;
  for (unsigned char ch : image) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", ch);
    hex += two;
  }
  EXPECT_EQ(report.Query(".drives[0].path_hex"), hex);
}

}  // namespace
