// Host files under every medium: descriptors, retried system calls, and an image file or block
// device opened for reading and reopened for writing at its first write.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/exit_codes.h"
#include "platform/host/files/fd.h"
#include "platform/internal_only.h"

namespace pc::host {

// Runs a system call again for as long as a signal interrupts it (a window resize, a timer).
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Reads exactly out.size() bytes at `offset`; false on end of file or error (errno is 0 at the
// end of the file).
bool ReadFully(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Writes all of `in` at `offset`; false on error.
bool WriteFully(int fd, std::uint64_t offset, std::span<const std::uint8_t> in);
// Writes all of `in` at the file's position (a pipe, a file being made); false on error.
bool WriteStream(int fd, std::span<const std::uint8_t> in);

// A file that cannot be served, with the exit code that says so.
// A size in a message: "1 byte", "300 bytes".
inline std::string ByteCount(std::uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

inline HostError CannotOpen(std::string text) {
  return {kExitCannotOpen, std::move(text)};
}

// Opens `path` with `flags` (O_CLOEXEC added); on failure an invalid Fd and "PATH: reason".
Fd OpenPath(const std::string& path, int flags, HostError& error);
// fstat of an open file; on failure false and "PATH: reason".
bool StatOpen(const Fd& fd, const std::string& path, struct stat& st, HostError& error);

// Makes a change to the entries of `folder` (a new file, a rename) survive a crash, as far as the
// host allows: 0, or the errno of the failure (the change itself is made either way).
int SyncFolder(const std::string& folder);

// The write-protect tab of a file is its mode bits: with no write bit set it is protected, even
// for root, whom open() would not refuse.
inline bool WriteBitsClear(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// An image file or a block device, opened for reading only. The first write reopens the very
// file that was opened (by its inode, not by its name) for writing; each write is judged
// write-protected or not at the time, and reaches the disk before it returns.
class HostFile {
 public:
  // Opens a regular file or block device and refuses one that is mounted (MountRefusal). On
  // failure returns null and one line in `error`, starting with the path.
  static std::unique_ptr<HostFile> Open(const std::string& path, HostError& error);
  // The same for a file or device already open as `fd` (looked at there by the caller:
  // --undo-apply). One open for reading and writing is written through that same open file,
  // never reopened by its name or inode.
  static std::unique_ptr<HostFile> FromOpen(const std::string& path, Fd fd, HostError& error);

  const std::string& path() const { return path_; }
  bool block_device() const { return block_device_; }
  // Bytes of the file, or of the device (BLKGETSIZE64).
  std::uint64_t size() const { return size_; }
  // What the file or device was when it was opened.
  const struct stat& opened_stat() const { return stat_; }

  // Reads exactly out.size() bytes at `offset`; false on end of file or error (errno 0 at the
  // end of the file).
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // As ReadAt, as a BIOS status: SectorNotFound past the end (the file got shorter since it was
  // opened), CrcError for a failed read.
  DiskStatus ReadSectors(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // WriteProtected for a read-only device, a file with no write bit or one the host will not let
  // us write, for a medium mounted since it was opened (looked at again before the first write,
  // with a line for stderr in `why`), and for one that another process holds with QEMU's locks
  // against another writer (the first write takes those locks, image_locks.h; `why` says so);
  // WriteFault when the data may not have reached the disk (a failed write or flush, whose reason
  // goes to `why`), or when the undo journal (undo_journal.h) could not first keep what they
  // replace (nothing is written; `why` says why).
  DiskStatus WriteSectors(std::uint64_t offset, std::span<const std::uint8_t> in, std::string& why);
  // As ReadSectors, but from the medium itself rather than the kernel's cache where the host
  // allows (O_DIRECT, else the cached pages dropped first): what a failed flush left there.
  DiskStatus ReadSectorsFromMedium(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  HostFile(std::string path, Fd fd, const struct stat& st)
      : path_(std::move(path)), read_fd_(std::move(fd)), stat_(st) {}
  DiskStatus OpenForWriting(std::string& why);

  std::string path_;
  Fd read_fd_;
  Fd write_fd_;
  struct stat stat_;
  bool block_device_ = false;
  bool read_only_device_ = false;
  std::uint64_t size_ = 0;
};

// Why a medium must not be served: the device, a partition on it, or the loop device that an
// image file backs is mounted, and writing sectors under a mounted file system would corrupt it
// behind the kernel's back. Empty when nothing is mounted. `st` is the medium's own stat.
std::string MountRefusal(const struct stat& st);
// The two halves of it: a block device (or a partition on it) that is mounted, and an image file
// that backs a mounted loop device (this one reads /proc/partitions for the attached ones).
std::string DeviceMountRefusal(dev_t device);
std::string LoopMountRefusal(const struct stat& file);
// On: the loop devices attached are looked up at the next LoopMountRefusal and that list serves
// the ones after it, until this is called again (KeepDecodedMedia turns it on for the opens of
// one check). Off: each looks them up.
void RememberLoopDevices(bool remember);

}  // namespace pc::host
