// Files in the current directory for the DOS file services: open, write, fsync, rename, unlink.
#include "platform/host/files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/host/console/cp437.h"
#include "platform/host/files/fatal_signals.h"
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

namespace {

class CurrentDirectoryFolder final : public FileFolder {
 public:
  std::string NameOf(std::string_view dos_name) const override {
    std::string name;
    for (char c : dos_name) {
      const auto b = static_cast<std::uint8_t>(c);
      if (b < 0x80) {
        name += c;
      } else {
        name += Cp437Glyph(b);
      }
    }
    return name;
  }
  int Create(const std::string& name, bool read_only, std::unique_ptr<File>& out) override {
    return Made(LocalFile::Create(name, read_only, file_), out);
  }
  int CreateNew(const std::string& name, std::unique_ptr<File>& out) override {
    return Made(LocalFile::CreateNew(name, file_), out);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return RenameFile(from, to);
  }
  int Delete(const std::string& name) override { return DeleteFile(name); }
  int SyncEntries() override { return SyncCurrentDirectory(); }
  std::vector<std::string> NamesEndingWith(std::string_view suffix) const override {
    return host::NamesEndingWith(suffix);
  }
  int RemoveIfKilled(const std::string& name, bool keep_after_disk_write) override {
    return RegisterTemporary(name, keep_after_disk_write);
  }
  void Forget(int slot) override { UnregisterTemporary(slot); }
  std::uint32_t RunNumber() const override { return ProcessNumber(); }

 private:
  int Made(int error, std::unique_ptr<File>& out) {
    if (error == 0) out = std::make_unique<LocalFile>(std::move(file_));
    file_ = LocalFile();
    return error;
  }
  LocalFile file_;
};

}  // namespace

std::unique_ptr<FileFolder> CurrentDirectory() {
  return std::make_unique<CurrentDirectoryFolder>();
}

std::uint32_t ProcessNumber() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace pc::host
