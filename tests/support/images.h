// Test helpers: a scratch folder per test, real image files, and running the field's tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};
// Runs `command` with /bin/sh; the test fails (ADD_FAILURE) when it cannot be started.
CommandResult Run(const std::string& command);
// Waits for the child `pid` for at most `limit`; past it the child is killed (SIGKILL) and
// reaped, and the test fails. Returns the wait status, or -1 for a child that had to be killed.
int WaitOrKill(pid_t pid, std::chrono::milliseconds limit);
// Runs `command` and fails the test with its output unless it exits with 0.
void MustRun(const std::string& command);
// Quotes `text` for /bin/sh.
std::string Quote(const std::string& text);
// What a digest tool of coreutils (md5sum, sha1sum, sha256sum) gives for the file at `path`:
// its lower-case hex digest.
std::string SumOf(const std::string& tool, const std::string& path);

std::vector<std::uint8_t> ReadFile(const std::string& path);
// The file's text; empty when there is no such file (yet: a report a run has still to write).
std::string ReadText(const std::string& path);
void WriteFile(const std::string& path, std::span<const std::uint8_t> data);
// A file of `size` bytes, sparse (zeros).
void MakeSparseFile(const std::string& path, std::uint64_t size);

std::vector<std::uint8_t> ReadSector(const std::string& path, std::uint64_t lba);
void WriteSector(const std::string& path, std::uint64_t lba, std::span<const std::uint8_t> sector);

// A diskette of `kb` KB formatted by mkfs.fat as its row of pc::layout::kDisketteFormats gives
// it: geometry, media byte and the BPB that DOS gives the format. Returns the path.
std::string MakeDiskette(const TempDir& dir, const std::string& name, unsigned kb);

// What MakeFixedDisk lays out: one partition from this sector on, for this geometry.
inline constexpr std::uint64_t kFixedDiskPartitionStart = 63;
inline constexpr unsigned kFixedDiskHeads = 16;
inline constexpr unsigned kFixedDiskSectorsPerTrack = 63;

// A fixed disk of `mb` MiB with one primary FAT16 partition at kFixedDiskPartitionStart, active,
// formatted by mkfs.fat for kFixedDiskHeads x kFixedDiskSectorsPerTrack, the table's C/H/S telling
// the same geometry. Returns the path. With `fat32` the partition is FAT32 (type 0Ch) of one-sector
// clusters, which needs `mb` of 40 or more.
std::string MakeFixedDisk(const TempDir& dir, const std::string& name, unsigned mb,
                          bool fat32 = false);

// Rewrites the start and end C/H/S of every used entry of the partition table in sector 0 from
// its LBA fields, for a disk of `heads` x `sectors` (sfdisk writes its own guess of a geometry
// into them, which then disagrees with the BPB that mkfs.fat was given).
void SetPartitionChs(const std::string& path, unsigned heads, unsigned sectors);

// A fault that strace injects into a real binary's writes, and what the host then says on
// stderr after the image's path.
struct InjectedWriteFault {
  std::string inject;  // strace's -e inject= value
  bool written;        // whether the sector holds the new data afterwards
  std::string note;
};
// A flush that fails after the data reached the file, and a write that fails before.
const std::vector<InjectedWriteFault>& InjectedWriteFaults();
// `command` under strace with `inject` (the sanitizer's leak check off: it cannot run traced).
std::string UnderStrace(const std::string& inject, const std::string& command);

// A test case's words as a name for GoogleTest: letters and digits only, each word's first
// letter upper-cased, apostrophes dropped ("R9's hidden sector" -> "R9sHiddenSector").
std::string CaseName(const std::string& words);

// Path of a built program ("veldon", "trawler", "defuser") in the build tree.
std::string ProgramPath(const std::string& name);

// How many of this process's open file descriptors reach `path` with write access (O_WRONLY or
// O_RDWR): what --read-only must keep at zero while a machine holds the file.
int DescriptorsOpenForWriting(const std::string& path);
// Whether this process maps `path` with write access (a memory image mapped shared).
bool MappedForWriting(const std::string& path);

}  // namespace testsupport
