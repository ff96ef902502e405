// Files in the current directory for the DOS file services: open, write, fsync, rename, unlink.
#include "platform/host/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/host/host_file.h"

namespace pc::host {
namespace {

// Files are made with the normal attribute: readable and writable, as the umask allows.
constexpr mode_t kNormalMode = 0666;
// The mode governs later opens only: the descriptor that makes the file can still write to it.
constexpr mode_t kReadOnlyMode = 0444;

int Open(const std::string& name, int flags, mode_t mode, int& fd) {
  fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd < 0 ? errno : 0;
}

}  // namespace

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

LocalFile::LocalFile(LocalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int LocalFile::Create(const std::string& name, bool read_only, LocalFile& out) {
  int fd = -1;
  int error = Open(name, O_RDWR | O_CREAT | O_TRUNC, read_only ? kReadOnlyMode : kNormalMode, fd);
  if (error == 0) out = LocalFile(fd);
  return error;
}

int LocalFile::CreateNew(const std::string& name, LocalFile& out) {
  int fd = -1;
  int error = Open(name, O_RDWR | O_CREAT | O_EXCL, kNormalMode, fd);
  if (error == 0) out = LocalFile(fd);
  return error;
}

int LocalFile::Write(std::span<const std::uint8_t> data, std::size_t& written) {
  written = 0;
  if (fd_ < 0) return EBADF;
  while (written < data.size()) {
    ssize_t n =
        RetryOnEintr([&] { return ::write(fd_, data.data() + written, data.size() - written); });
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int LocalFile::Sync() {
  if (fd_ < 0) return EBADF;
  return ::fsync(fd_) != 0 ? errno : 0;
}

int LocalFile::Close() {
  if (fd_ < 0) return EBADF;
  int rc = ::close(std::exchange(fd_, -1));
  return rc != 0 ? errno : 0;
}

int RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int DeleteFile(const std::string& name) {
  return ::unlink(name.c_str()) != 0 ? errno : 0;
}

void SyncCurrentDirectory() {
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

std::uint32_t ProcessNumber() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace pc::host
