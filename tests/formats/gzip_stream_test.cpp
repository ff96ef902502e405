// gzip images inflated as they are read. Honest fixed disks (one member, several, padded, or too
// dense for their trailer to tell their size) read at their first and last sectors and back and
// forth give the raw disk's bytes and geometry, with no file in TMPDIR while they are read. Bombs
// (gigabytes of zeros in megabytes, one member or many) are refused by the real program quickly,
// in one line, in bounded memory, leaving nothing in TMPDIR.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/host/media/disk_image.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"

namespace formatstest {
namespace {

using pc::DiskStatus;
using pc::host::DiskImage;
using pc::host::MediaKind;
using testsupport::Quote;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// ---------------------------------------------------------------------------------------------
// Making gzip members with zlib.

void PutLittle32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `data` as raw deflate blocks ending in a full flush (byte-aligned, referring to nothing before
// them), followed by the final block when `last`.
std::vector<std::uint8_t> Deflated(std::span<const std::uint8_t> data, bool last) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  if (last) {
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  }
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A gzip member of `first` then `zero_mib` MiB of zeros, made in a moment: a MiB of zeros deflated
// after a full flush is the same bytes every time, so they are repeated.
std::vector<std::uint8_t> ZerosMember(std::uint64_t zero_mib, std::span<const std::uint8_t> first) {
  std::vector<std::uint8_t> member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  if (!first.empty()) {
    std::vector<std::uint8_t> start = Deflated(first, false);
    member.insert(member.end(), start.begin(), start.end());
  }
  const std::vector<std::uint8_t> zeros(kMiB, 0);
  const std::vector<std::uint8_t> block = Deflated(zeros, false);
  uLong crc = crc32(0, first.data(), static_cast<uInt>(first.size()));
  const uLong zeros_crc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  for (std::uint64_t i = 0; i < zero_mib; ++i) {
    member.insert(member.end(), block.begin(), block.end());
    crc = crc32_combine(crc, zeros_crc, static_cast<z_off_t>(kMiB));
  }
  const std::vector<std::uint8_t> end = Deflated({}, true);
  member.insert(member.end(), end.begin(), end.end());
  PutLittle32(member, static_cast<std::uint32_t>(crc));
  PutLittle32(member, static_cast<std::uint32_t>(first.size() + zero_mib * kMiB));
  return member;
}

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// An empty folder for TMPDIR in `dir`.
std::string EmptyFolder(const TempDir& dir) {
  const std::string tmp = dir.File("tmp");
  std::filesystem::create_directory(tmp);
  return tmp;
}

// ---------------------------------------------------------------------------------------------
// Honest fixed disks.

// The descriptors of this process open on a file in `folder` (an unlinked temporary file shows as
// "FOLDER/#123 (deleted)").
std::vector<std::string> OpenIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind(folder + "/", 0) == 0) found.push_back(target);
  }
  return found;
}

struct HonestCase {
  const char* name;
  std::uint64_t random_mib;  // MiB of random bytes written into the disk (dense data)
  // How the raw disk becomes the .gz: gzip, gzip of two parts, gzip with zeros after it.
  enum class Kind { kOneMember, kTwoMembers, kPadded } kind;
  std::uint64_t first_member_mib = 0;  // where kTwoMembers splits it
};
void PrintTo(const HonestCase& c, std::ostream* os) {
  *os << c.name;
}

class HonestGzipDisk : public testing::TestWithParam<HonestCase> {};

TEST_P(HonestGzipDisk, ReadsAsTheRawDiskWithNoTemporaryFile) {
  const HonestCase& c = GetParam();
  TempDir dir;
  const std::string tmp = EmptyFolder(dir);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  constexpr unsigned kDiskMib = 32;
  const std::string raw = testsupport::MakeFixedDisk(dir, "disk.img", kDiskMib);
  const std::uint64_t sectors = kDiskMib * kMiB / pc::kSectorSize;
  std::vector<std::uint8_t> bytes = testsupport::ReadFile(raw);
  std::mt19937 random(7);
  for (std::uint64_t at = 2 * kMiB; at < (2 + c.random_mib) * kMiB; ++at) {
    bytes[at] = static_cast<std::uint8_t>(random());
  }
  for (std::uint64_t lba = 64; lba < sectors; lba += 1999) {
    const std::vector<std::uint8_t> mark = Marked(lba);
    std::copy(mark.begin(), mark.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lba * 512));
  }
  const std::vector<std::uint8_t> last = Marked(sectors - 1);
  std::copy(last.begin(), last.end(), bytes.end() - 512);
  testsupport::WriteFile(raw, bytes);
  const std::string gz = dir.File("disk.img.gz");
  switch (c.kind) {
    case HonestCase::Kind::kOneMember:
      testsupport::MustRun("gzip -c " + Quote(raw) + " > " + Quote(gz));
      break;
    case HonestCase::Kind::kTwoMembers:
      testsupport::MustRun("head -c " + std::to_string(c.first_member_mib * kMiB) + " " +
                           Quote(raw) + " | gzip -c > " + Quote(gz) + " && tail -c +" +
                           std::to_string(c.first_member_mib * kMiB + 1) + " " + Quote(raw) +
                           " | gzip -c >> " + Quote(gz));
      break;
    case HonestCase::Kind::kPadded:
      testsupport::MustRun("gzip -c " + Quote(raw) + " > " + Quote(gz) +
                           " && head -c 4096 /dev/zero >> " + Quote(gz));
      break;
  }

  pc::HostError error;
  auto want = DiskImage::Open(raw, MediaKind::FixedDisk, std::nullopt, error);
  ASSERT_NE(want, nullptr) << error.text;
  auto image = DiskImage::Open(gz, MediaKind::FixedDisk, std::nullopt, error);
  ASSERT_NE(image, nullptr) << error.text;
  EXPECT_EQ(image->sector_count(), want->sector_count());
  EXPECT_EQ(image->geometry().cylinders, want->geometry().cylinders);
  EXPECT_EQ(image->geometry().heads, want->geometry().heads);
  EXPECT_EQ(image->geometry().sectors, want->geometry().sectors);
  // First, last, then back and forth: far back starts again from a restart point.
  for (std::uint64_t lba : {std::uint64_t{0}, sectors - 1, std::uint64_t{64}, sectors / 2,
                            std::uint64_t{64 + 1999}, sectors - 1 - 1999 * 2, std::uint64_t{1}}) {
    pc::SectorBuffer sector{};
    EXPECT_EQ(image->Read(lba, 1, sector), DiskStatus::Success) << "sector " << lba;
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(lba * 512)))
        << "sector " << lba;
    EXPECT_EQ(OpenIn(tmp), std::vector<std::string>{}) << "after sector " << lba;
  }
  EXPECT_EQ(image->Write(0, 1, pc::SectorBuffer{}), DiskStatus::WriteProtected);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ::unsetenv("TMPDIR");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HonestGzipDisk,
    testing::Values(HonestCase{"OneMember", 0, HonestCase::Kind::kOneMember},
                    HonestCase{"DenseSoItsTrailerCannotTellItsSize", 8,
                               HonestCase::Kind::kOneMember},
                    HonestCase{"TwoMembers", 0, HonestCase::Kind::kTwoMembers, 20},
                    HonestCase{"TwoMembersTheFirstSmall", 0, HonestCase::Kind::kTwoMembers, 8},
                    HonestCase{"PaddedWithZeros", 0, HonestCase::Kind::kPadded}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Bombs, given to the real program.

struct Bomb {
  const char* name;
  bool partition_table;  // a fixed disk's sector 0 before the zeros
  std::uint64_t members;
  std::uint64_t mib_each;
  std::uint64_t last_member_mib;  // one more member of this many MiB (0: none)
  const char* says;
  double most_processor_seconds;  // the program's, all told
};
void PrintTo(const Bomb& b, std::ostream* os) {
  *os << b.name;
}

constexpr const char* kTakenForABomb =
    "bytes, and its first sector holds neither a partition table nor a boot sector: taken for a "
    "gzip bomb, it is not inflated further";

const Bomb kBombs[] = {
    {"TenGibibytesOfZeros", false, 1, 10 * 1024, 0, kTakenForABomb, 3},
    {"FiftyMembersOfAGibibyteEach", false, 50, 1024, 0, kTakenForABomb, 3},
    {"ASmallLastMemberHidingTwentyGibibytes", false, 20, 1024, 1, kTakenForABomb, 3},
    // Its first sector is a disk's: it is measured, which the time bound cuts short.
    {"APartitionTableBeforeTenGibibytesOfZeros", true, 1, 10 * 1024, 0,
     "inflating it took longer than 10 s (or 4 s of processor time) by byte ", 8},
};

class GzipBomb : public testing::TestWithParam<Bomb> {};

TEST_P(GzipBomb, IsRefusedQuicklyInOneLineInBoundedMemoryLeavingNoTemporary) {
  const Bomb& b = GetParam();
  TempDir dir;
  const std::string tmp = EmptyFolder(dir);
  std::vector<std::uint8_t> first;
  if (b.partition_table)
    first = testsupport::ReadSector(testsupport::MakeFixedDisk(dir, "d", 16), 0);
  std::vector<std::uint8_t> file;
  for (std::uint64_t i = 0; i < b.members; ++i) {
    Append(file, ZerosMember(b.mib_each, i == 0 ? std::span<const std::uint8_t>(first)
                                                : std::span<const std::uint8_t>()));
  }
  if (b.last_member_mib != 0) Append(file, ZerosMember(b.last_member_mib, {}));
  const std::string bomb = dir.File("bomb.img.gz");
  testsupport::WriteFile(bomb, file);

  const std::string program = testsupport::ProgramPath("trawler");
  const std::string tmpdir = "TMPDIR=" + tmp;
  const std::string out = dir.File("out");
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()),
                    const_cast<char*>("--hda"),
                    const_cast<char*>(bomb.c_str()),
                    const_cast<char*>("--keys"),
                    const_cast<char*>("N"),
                    const_cast<char*>("C:"),
                    nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(tmpdir.c_str()),
                    nullptr};
    ::execve(program.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double processor =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const std::string said = testsupport::ReadText(out);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), pc::kExitCannotOpen) << said;
  EXPECT_EQ(said.rfind("trawler: " + bomb + ": gzip (zlib): ", 0), 0u) << said;
  EXPECT_NE(said.find(b.says), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_LT(processor, b.most_processor_seconds) << seconds << " s in all";
  EXPECT_LT(seconds, 60.0);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "KiB at most";
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GzipBomb, testing::ValuesIn(kBombs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace formatstest
