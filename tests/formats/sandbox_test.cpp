// The decoder children of hostile files (libdsk's for a container, libewf's for an EWF set) run
// under a seccomp filter: made, through the test build's seam, to try what a decoder taken over by
// a hostile file would (open a file, run a program, reach the network, write elsewhere than its
// pipe), the child is killed by the filter before the call does anything, and the image's error is
// one line naming the signal. A call the decoders do need leaves the image served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/host/media/decoder_sandbox.h"
#include "platform/host/media/disk_image.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"

namespace formatstest {
namespace {

using pc::host::DiskImage;
using pc::host::MediaKind;
using testsupport::Quote;
using testsupport::TempDir;

// Where the attempt to make a file aims (a hook is a plain function: it reads it from here).
char g_new_file[512];

struct Attempt {
  const char* name;
  void (*act)();
  bool killed;  // false: the image is served
};
void PrintTo(const Attempt& a, std::ostream* os) {
  *os << a.name;
}

const Attempt kAttempts[] = {
    {"OpensThePasswordFile", [] { ::open("/etc/passwd", O_RDONLY | O_CLOEXEC); }, true},
    {"OpensItRelativeToAFolder",
     [] { ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY | O_CLOEXEC); }, true},
    {"MakesAFile", [] { ::open(g_new_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }, true},
    {"RunsAProgram",
     [] {
       char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
       ::execve("/bin/true", argv, nullptr);
     },
     true},
    {"MakesASocket", [] { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }, true},
    {"Connects",
     [] {
       sockaddr_in to{};
       to.sin_family = AF_INET;
       to.sin_port = htons(9);
       to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       ::connect(STDIN_FILENO, reinterpret_cast<const sockaddr*>(&to), sizeof to);
     },
     true},
    {"WritesToStandardInput", [] { [[maybe_unused]] auto n = ::write(STDIN_FILENO, "x", 1); },
     true},
    {"MakesADescriptorCopy", [] { ::dup(STDERR_FILENO); }, true},
    {"ReadsTheClock",
     [] {
       timespec now{};
       ::clock_gettime(CLOCK_REALTIME, &now);
       ::time(nullptr);
     },
     false},
};

struct Decoder {
  const char* name;
  const char* command;  // makes OUT from the 1.44M diskette IN
  const char* what;     // the image's error after "OUT: "
  const char* failed;   // and after that
};
void PrintTo(const Decoder& d, std::ostream* os) {
  *os << d.name;
}

// libdsk's child is shown a TeleDisk file: the ImageDisk files dsktrans writes are read without
// one.
const Decoder kDecoders[] = {
    {"Libdsk", "dsktrans -itype raw -otype tele IN OUT >/dev/null", "TeleDisk (libdsk tele)",
     "libdsk failed while decoding it (Bad system call); the file may be damaged"},
    {"Libewf", "ewfacquire -u -q -t OUT.set IN >/dev/null && mv OUT.set.E01 OUT", "EWF (libewf)",
     "libewf failed while reading it (Bad system call); the set may be damaged"},
};

class DecoderCell : public testing::TestWithParam<std::tuple<Decoder, Attempt>> {
 protected:
  void TearDown() override { pc::host::DecoderCellHooksForTests().after_filter = nullptr; }
};

TEST_P(DecoderCell, AChildThatTriesWhatTheFilterForbidsIsKilledAndTheErrorIsOneLine) {
  const auto& [decoder, attempt] = GetParam();
  TempDir dir;
  const std::string raw = testsupport::MakeDiskette(dir, "raw.img", 1440);
  const std::string image = dir.File("image");
  // IN and OUT as the template has them, in one pass: a path put in may hold either word (a
  // folder named bootav-INxxxx).
  std::string command;
  for (std::string_view form = decoder.command; !form.empty();) {
    const std::size_t in = form.find("IN"), out = form.find("OUT");
    const std::size_t at = std::min(in, out);
    command += form.substr(0, at);
    if (at == std::string_view::npos) break;
    command += Quote(at == in ? raw : image);
    form.remove_prefix(at + (at == in ? 2 : 3));
  }
  testsupport::MustRun(command);
  const std::string made = dir.File("made-by-the-decoder");
  ASSERT_LT(made.size(), sizeof g_new_file);
  std::strcpy(g_new_file, made.c_str());

  pc::host::DecoderCellHooksForTests().after_filter = attempt.act;
  pc::HostError error;
  auto drive = DiskImage::Open(image, MediaKind::Diskette, std::nullopt, error);
  if (!attempt.killed) {
    ASSERT_NE(drive, nullptr) << error.text;
    pc::SectorBuffer sector{};
    EXPECT_EQ(drive->Read(0, 1, sector), pc::DiskStatus::Success);
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.end()),
              testsupport::ReadSector(raw, 0));
    return;
  }
  EXPECT_EQ(drive, nullptr);
  EXPECT_EQ(error.exit_code, pc::kExitCannotOpen);
  EXPECT_EQ(error.text, image + ": " + decoder.what + ": " + decoder.failed);
  EXPECT_FALSE(std::filesystem::exists(made));
}

INSTANTIATE_TEST_SUITE_P(
    All, DecoderCell, testing::Combine(testing::ValuesIn(kDecoders), testing::ValuesIn(kAttempts)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace formatstest
