// Files in the current directory for the DOS file services: open, write, fsync, rename, unlink.
#include "platform/host/files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

// Files are made with the normal attribute: readable and writable, as the umask allows.
constexpr mode_t kNormalMode = 0666;
constexpr mode_t kReadOnlyMode = 0444;

// Opens `name`; the errno of the failure, or 0.
int Open(const std::string& name, int flags, mode_t mode, Fd& fd) {
  fd.Reset(
      RetryOnEintr([&] { return ::open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
  return fd.valid() ? 0 : errno;
}

}  // namespace

int LocalFile::Create(const std::string& name, bool read_only, LocalFile& out) {
  Fd fd;
  int error = Open(name, O_RDWR | O_CREAT | O_TRUNC, read_only ? kReadOnlyMode : kNormalMode, fd);
  if (error == 0) out = LocalFile(std::move(fd));
  return error;
}

int LocalFile::CreateNew(const std::string& name, LocalFile& out) {
  Fd fd;
  int error = Open(name, O_RDWR | O_CREAT | O_EXCL, kNormalMode, fd);
  if (error == 0) out = LocalFile(std::move(fd));
  return error;
}

int LocalFile::Write(std::span<const std::uint8_t> data, std::size_t& written) {
  written = 0;
  if (!fd_.valid()) return EBADF;
  while (written < data.size()) {
    ssize_t n = RetryOnEintr(
        [&] { return ::write(fd_.get(), data.data() + written, data.size() - written); });
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int LocalFile::Sync() {
  if (!fd_.valid()) return EBADF;
  return ::fsync(fd_.get()) != 0 ? errno : 0;
}

int LocalFile::Close() {
  if (!fd_.valid()) return EBADF;
  return fd_.Close();
}

int RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int DeleteFile(const std::string& name) {
  return ::unlink(name.c_str()) != 0 ? errno : 0;
}

int SyncCurrentDirectory() {
  return SyncFolder(".");
}

std::vector<std::string> NamesEndingWith(std::string_view suffix) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("."), &::closedir);
  if (!folder) return names;
  while (const struct dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      names.emplace_back(name);
    }
  }
  return names;
}

std::uint32_t ProcessNumber() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace pc::host
