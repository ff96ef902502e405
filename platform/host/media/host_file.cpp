// Host files under every medium: descriptors, retried reads and writes, and the image file or
// block device that is reopened by its inode for writing.
#include "platform/host/media/host_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/host/files/write_journal.h"
#include "platform/host/media/image_locks.h"

namespace pc::host {

bool ReadFully(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = RetryOnEintr([&] {
      return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return false;
    if (n == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, std::uint64_t offset, std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    ssize_t n = RetryOnEintr([&] {
      return ::pwrite(fd, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
    });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteStream(int fd, std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, in.data() + done, in.size() - done); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Fd OpenPath(const std::string& path, int flags, HostError& error) {
  Fd fd(RetryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
  if (!fd.valid()) {
    int failure = errno;
    error = CannotOpen(path + ": " + std::strerror(failure));
    errno = failure;
  }
  return fd;
}

bool StatOpen(const Fd& fd, const std::string& path, struct stat& st, HostError& error) {
  if (::fstat(fd.get(), &st) == 0) return true;
  error = CannotOpen(path + ": " + std::strerror(errno));
  return false;
}

int SyncFolder(const std::string& folder) {
  Fd dir(RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return errno;
  return ::fsync(dir.get()) != 0 ? errno : 0;
}

std::unique_ptr<HostFile> HostFile::Open(const std::string& path, HostError& error) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever; it is refused below, and
  // the flag is dropped again for what is served.
  Fd fd = OpenPath(path, O_RDONLY | O_NONBLOCK, error);
  if (!fd.valid()) return nullptr;
  return FromOpen(path, std::move(fd), error);
}

std::unique_ptr<HostFile> HostFile::FromOpen(const std::string& path, Fd fd, HostError& error) {
  struct stat st {};
  if (!StatOpen(fd, path, st, error)) return nullptr;
  if ((S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) &&
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    error = CannotOpen(path + ": " + std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<HostFile> file(new HostFile(path, std::move(fd), st));
  if (S_ISBLK(st.st_mode)) {
    file->block_device_ = true;
    if (::ioctl(file->read_fd_.get(), BLKGETSIZE64, &file->size_) != 0) {
      error = CannotOpen(path + ": cannot get the device's size: " + std::strerror(errno));
      return nullptr;
    }
    int ro = 0;
    file->read_only_device_ = ::ioctl(file->read_fd_.get(), BLKROGET, &ro) == 0 && ro != 0;
  } else if (S_ISREG(st.st_mode)) {
    file->size_ = static_cast<std::uint64_t>(st.st_size);
  } else {
    error =
        CannotOpen(path + ": " +
                   (S_ISDIR(st.st_mode) ? "is a directory" : "is no image file or block device"));
    return nullptr;
  }
  if (std::string mounted = MountRefusal(st); !mounted.empty()) {
    error = CannotOpen(path + ": " + mounted);
    return nullptr;
  }
  return file;
}

bool HostFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return ReadFully(read_fd_.get(), offset, out);
}

DiskStatus HostFile::ReadSectors(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (ReadAt(offset, out)) return DiskStatus::Success;
  // errno 0: the file got shorter since it was opened.
  return errno == 0 ? DiskStatus::SectorNotFound : DiskStatus::CrcError;
}

DiskStatus HostFile::ReadSectorsFromMedium(std::uint64_t offset,
                                           std::span<std::uint8_t> out) const {
  // Direct reads go in whole blocks of this size, to and from a buffer aligned to it.
  constexpr std::uint64_t kDirectBlock = 4096;
  HostError ignored;
  Fd direct =
      OpenPath("/proc/self/fd/" + std::to_string(read_fd_.get()), O_RDONLY | O_DIRECT, ignored);
  if (direct.valid()) {
    std::uint64_t start = offset - offset % kDirectBlock;
    std::uint64_t end = offset + out.size();
    std::uint64_t length = (end - start + kDirectBlock - 1) / kDirectBlock * kDirectBlock;
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, kDirectBlock, length) == 0) {
      std::unique_ptr<void, decltype(&std::free)> owned(buffer, &std::free);
      ssize_t n = RetryOnEintr(
          [&] { return ::pread(direct.get(), buffer, length, static_cast<off_t>(start)); });
      // A short read at the end of a file still covers the sectors asked when it reaches `end`.
      if (n >= 0 && static_cast<std::uint64_t>(n) >= end - start) {
        std::memcpy(out.data(), static_cast<std::uint8_t*>(buffer) + (offset - start), out.size());
        return DiskStatus::Success;
      }
      if (n >= 0) return DiskStatus::SectorNotFound;
      if (errno != EINVAL) return DiskStatus::CrcError;
    }
  }
  // No direct reads here (tmpfs): pages that a failed flush left are clean, and dropped.
  ::posix_fadvise(read_fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(out.size()),
                  POSIX_FADV_DONTNEED);
  return ReadSectors(offset, out);
}

DiskStatus HostFile::WriteSectors(std::uint64_t offset, std::span<const std::uint8_t> in,
                                  std::string& why) {
  if (read_only_device_) return DiskStatus::WriteProtected;
  if (!block_device_) {
    // Looked at now: the user may have changed the mode bits since the last write.
    struct stat st {};
    if (::fstat(read_fd_.get(), &st) != 0) return DiskStatus::WriteFault;
    if (WriteBitsClear(st)) return DiskStatus::WriteProtected;
  }
  if (!write_fd_.valid()) {
    // Mounted while the program waited (the check at open is long past): the file system's
    // sectors are not ours to write.
    if (std::string mounted = MountRefusal(stat_); !mounted.empty()) {
      why = path_ + ": " + mounted + "; nothing is written";
      return DiskStatus::WriteProtected;
    }
    DiskStatus opened = OpenForWriting(why);
    if (opened != DiskStatus::Success) return opened;
  }
  // What the sectors hold now goes to the undo journal, and reaches its disk, before they change.
  if (WriteJournal* journal = ActiveWriteJournal()) {
    std::vector<std::uint8_t> old(in.size());
    if (!ReadAt(offset, old)) {
      why = path_ + ": the sectors to be written cannot be read for the undo journal";
      return DiskStatus::WriteFault;
    }
    if (!journal->Record(stat_, size_, path_, offset, old, in, kSectorSize)) {
      why = journal->failure() + "; " + path_ + " was not written";
      return DiskStatus::WriteFault;
    }
  }
  if (!WriteFully(write_fd_.get(), offset, in)) {
    why = path_ + ": the write failed: " + std::strerror(errno);
    return DiskStatus::WriteFault;
  }
  if (::fdatasync(write_fd_.get()) != 0) {
    why = path_ + ": the flush to the disk failed: " + std::strerror(errno);
    return DiskStatus::WriteFault;
  }
  return DiskStatus::Success;
}

DiskStatus HostFile::OpenForWriting(std::string& why) {
  // The very file that was opened for reading, even if its name has since been given to another
  // one: the same open file where it was opened for writing too, else reopened by its inode.
  HostError ignored;
  Fd fd;
  if ((::fcntl(read_fd_.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
    fd = Fd(::fcntl(read_fd_.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    // For reading too: QEMU's shared locks need a descriptor open for reading.
    fd = OpenPath("/proc/self/fd/" + std::to_string(read_fd_.get()), O_RDWR, ignored);
    if (!fd.valid() && errno == ENOENT) fd = OpenPath(path_, O_RDWR, ignored);
  }
  if (!fd.valid()) {
    return errno == EROFS || errno == EACCES || errno == EPERM ? DiskStatus::WriteProtected
                                                               : DiskStatus::WriteFault;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || stat_.st_dev != now.st_dev || stat_.st_ino != now.st_ino) {
    return DiskStatus::WriteFault;
  }
  // A disk that a running QEMU (or another of these programs) has open is not written: the
  // guest's view of it would change under it.
  switch (TakeWriterLocks(fd.get())) {
    case LockOutcome::kHeld:
      break;
    case LockOutcome::kInUse:
      why = path_ +
            " is in use by another process (a running QEMU?) that lets no other program write it: "
            "the write is refused as by a write-protected disk";
      return DiskStatus::WriteProtected;
    case LockOutcome::kFailed:
      return DiskStatus::WriteFault;
  }
  write_fd_ = std::move(fd);
  return DiskStatus::Success;
}

}  // namespace pc::host
