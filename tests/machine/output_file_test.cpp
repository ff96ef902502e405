// The one writer of every output (OutputFile): what each kind of name gets, and that a failure
// leaves the old file as it was and no temporary file beside it.
#include "platform/host/files/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/images.h"

namespace {

namespace fs = std::filesystem;
using pc::HostError;
using pc::host::OutputFile;
using pc::host::OutputOptions;
using pc::host::OutputStep;
using testsupport::ReadText;
using testsupport::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Names in `folder` that start with a dot: what a temporary output file would leave.
std::vector<std::string> HiddenFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

fs::perms Permissions(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

// What a case writes into: its folder, the name it writes, and the descriptors it holds open (a
// FIFO's reader, a descriptor named as /dev/fd/N).
struct Scene {
  TempDir dir;
  std::string path;
  int reader = -1;
  int descriptor = -1;
  ~Scene() {
    if (reader >= 0) ::close(reader);
    if (descriptor >= 0) ::close(descriptor);
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  // What the FIFO's reader gets.
  std::string Read() const {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
};

// An old file "out" holding "old\n": what every failure must leave as it was.
void OldFile(Scene& s) {
  s.path = s.File("out");
  WriteText(s.path, "old\n");
}
void OldFileKept(const Scene& s) {
  EXPECT_EQ(ReadText(s.path), "old\n");
}

struct Case {
  const char* name;
  std::function<void(Scene&)> make;  // leaves s.path empty where it cannot be made here
  OutputOptions options;
  std::string error;  // after "PATH: "; empty: none
  std::function<void(const Scene&)> check;
  std::string text = "new\n";
  rlim_t size_limit = RLIM_INFINITY;  // of the files the process writes, while it writes
};

OutputOptions FailingAt(const std::string& step, int error) {
  OutputOptions options;
  options.fault = [step, error](std::string_view at) { return at == step ? error : 0; };
  return options;
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"a regular file is replaced, with a new file's mode", OldFile, OutputOptions(), "",
       [](const Scene& s) {
         EXPECT_EQ(ReadText(s.path), "new\n");
         EXPECT_EQ(Permissions(s.path), fs::perms(0644));
       }},
      {"a name not yet taken is made", [](Scene& s) { s.path = s.File("new"); }, OutputOptions(),
       "", [](const Scene& s) { EXPECT_EQ(ReadText(s.path), "new\n"); }},
      {"a private file keeps mode 0600", OldFile,
       [] {
         OutputOptions options;
         options.private_file = true;
         return options;
       }(),
       "",
       [](const Scene& s) {
         EXPECT_EQ(ReadText(s.path), "new\n");
         EXPECT_EQ(Permissions(s.path), fs::perms(0600));
       }},
      {"a planted link is replaced, never written through",
       [](Scene& s) {
         WriteText(s.File("victim"), "old\n");
         s.path = s.File("out");
         fs::create_symlink(s.File("victim"), s.path);
       },
       OutputOptions(), "",
       [](const Scene& s) {
         EXPECT_FALSE(fs::is_symlink(s.path));
         EXPECT_EQ(ReadText(s.path), "new\n");
         EXPECT_EQ(ReadText(s.File("victim")), "old\n");
       }},
      {"a dangling link is replaced, and nothing made where it leads",
       [](Scene& s) {
         s.path = s.File("out");
         fs::create_symlink(s.File("nowhere"), s.path);
       },
       OutputOptions(), "",
       [](const Scene& s) {
         EXPECT_FALSE(fs::is_symlink(s.path));
         EXPECT_EQ(ReadText(s.path), "new\n");
         EXPECT_FALSE(fs::exists(s.File("nowhere")));
       }},
      {"a write past the file-size limit keeps the old file", OldFile, OutputOptions(),
       "File too large", OldFileKept, std::string(64 * 1024, 'x'), 4096},
      {"a folder that is a file takes no new file",
       [](Scene& s) {
         WriteText(s.File("file"), "old\n");
         s.path = s.File("file") + "/out";
       },
       OutputOptions(), "Not a directory",
       [](const Scene& s) { EXPECT_EQ(ReadText(s.File("file")), "old\n"); }},
      {"a missing folder takes no new file", [](Scene& s) { s.path = s.File("missing") + "/out"; },
       OutputOptions(), "No such file or directory",
       [](const Scene& s) { EXPECT_FALSE(fs::exists(s.File("missing"))); }},
      {"a folder is refused", [](Scene& s) { s.path = s.dir.path().string(); }, OutputOptions(),
       "is a directory", [](const Scene& s) { EXPECT_TRUE(fs::is_directory(s.path)); }},
      {"a name that ends in a slash names a folder",
       [](Scene& s) { s.path = s.File("none") + "/"; }, OutputOptions(),
       "names a folder, not a file",
       [](const Scene& s) { EXPECT_FALSE(fs::exists(s.File("none"))); }},
      {"a block device is refused, never opened",
       [](Scene& s) {
         const std::string node = s.File("disk");
         if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) s.path = node;
       },
       OutputOptions(), "is a block device, not a file for output",
       [](const Scene& s) { EXPECT_TRUE(fs::is_block_file(s.path)); }},
      {"/dev/full is written in place and its failure told", [](Scene& s) { s.path = "/dev/full"; },
       OutputOptions(), "No space left on device",
       [](const Scene& s) {
         EXPECT_TRUE(fs::is_character_file(s.path));
         EXPECT_EQ(HiddenFiles("/dev"), std::vector<std::string>{});
       }},
      {"a FIFO is written in place",
       [](Scene& s) {
         s.path = s.File("pipe");
         ASSERT_EQ(::mkfifo(s.path.c_str(), 0600), 0);
         s.reader = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(s.reader, 0);
       },
       OutputOptions(), "",
       [](const Scene& s) {
         EXPECT_TRUE(fs::is_fifo(s.path));
         EXPECT_EQ(s.Read(), "new\n");
       }},
      {"a FIFO that no process reads is an error, not a wait",
       [](Scene& s) {
         s.path = s.File("pipe");
         ASSERT_EQ(::mkfifo(s.path.c_str(), 0600), 0);
       },
       OutputOptions(), "no process reads it",
       [](const Scene& s) { EXPECT_TRUE(fs::is_fifo(s.path)); }},
      {"a descriptor that is not open is an error",
       [](Scene& s) {
         const int unused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         ::close(unused);
         s.path = "/dev/fd/" + std::to_string(unused);
       },
       OutputOptions(), "Bad file descriptor", [](const Scene&) {}},
      {"the output's own words for a step", OldFile,
       [] {
         OutputOptions options = FailingAt("write", ENOSPC);
         options.words[OutputStep::kWrite] = "cannot write";
         return options;
       }(),
       "cannot write: No space left on device", OldFileKept},
  };
  // /dev/fd/N and /proc/self/fd/N: written through the open descriptor, after what it holds.
  for (const std::string folder : {"/dev/fd/", "/proc/self/fd/"}) {
    cases.push_back({"a named descriptor is written after what it holds",
                     [folder](Scene& s) {
                       s.descriptor = ::open(s.File("log").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                       ASSERT_GE(s.descriptor, 0);
                       ASSERT_EQ(::write(s.descriptor, "first\n", 6), 6);
                       s.path = folder + std::to_string(s.descriptor);
                     },
                     OutputOptions(), "",
                     [](const Scene& s) { EXPECT_EQ(ReadText(s.File("log")), "first\nnew\n"); }});
  }
  // A failure at each step of a regular file keeps the old one, and the temporary file goes.
  for (const char* step : {"create", "write", "sync", "rename"}) {
    cases.push_back(
        {step, OldFile, FailingAt(step, ENOSPC), "No space left on device", OldFileKept});
  }
  return cases;
}

// Runs `c` through Create, Write and Commit: the first failure's text, or empty.
std::string Written(const Case& c, const std::string& path) {
  HostError error;
  std::unique_ptr<OutputFile> file = OutputFile::Create(path, error, c.options);
  if (file == nullptr) return error.text;
  struct rlimit before {};
  getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit limited = before;
  limited.rlim_cur = c.size_limit;
  // The limit fails the write as EFBIG: the signal it also sends would end the tests.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limited);
  std::optional<HostError> failed = file->Write(c.text);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  if (!failed) failed = file->Commit();
  if (failed) {
    EXPECT_EQ(failed->exit_code, c.options.exit_code);
  }
  return failed ? failed->text : "";
}

TEST(OutputFile, EachKindOfNameIsWrittenAsItMustBe) {
  const mode_t mask = ::umask(022);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.make(s);
    if (s.path.empty()) {
      std::fprintf(stderr, "not run here: %s\n", c.name);
      continue;
    }
    const std::string error = Written(c, s.path);
    EXPECT_EQ(error, c.error.empty() ? "" : s.path + ": " + c.error);
    c.check(s);
    EXPECT_EQ(HiddenFiles(s.dir.path()), std::vector<std::string>{});
  }
  ::umask(mask);
}

// Publish puts a record in place while it grows (scan-archive's report, which a stopped run is
// resumed from): the old file stays whole until then, a link under the name is replaced, and what
// is written after it reaches the file at once.
TEST(OutputFile, APublishedFileIsInPlaceWhileItGrows) {
  TempDir dir;
  const std::string path = dir.File("out");
  WriteText(dir.File("victim"), "old\n");
  fs::create_symlink(dir.File("victim"), path);
  HostError error;
  std::unique_ptr<OutputFile> file = OutputFile::Create(path, error);
  ASSERT_NE(file, nullptr) << error.text;
  EXPECT_NE(file->writing_name(), path);
  EXPECT_EQ(file->Write("kept\n"), std::nullopt);
  EXPECT_EQ(ReadText(path), "old\n");
  EXPECT_EQ(file->Publish(), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(file->writing_name(), path);
  EXPECT_EQ(ReadText(path), "kept\n");
  ASSERT_EQ(::write(file->fd(), "line\n", 5), 5);
  EXPECT_EQ(ReadText(path), "kept\nline\n");
  EXPECT_EQ(file->Commit(), std::nullopt);
  EXPECT_EQ(ReadText(path), "kept\nline\n");
  EXPECT_EQ(ReadText(dir.File("victim")), "old\n");
  EXPECT_EQ(HiddenFiles(dir.path()), std::vector<std::string>{});
}

}  // namespace
