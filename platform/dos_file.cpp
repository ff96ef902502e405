// DOS file services (create, write, commit, close, rename, delete) on the host's current directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/bios.h"
#include "platform/host/cp437.h"
#include "platform/host/machine_state.h"

namespace pc {
namespace {

// DOS gives handles 0-4 to its standard devices; files get the next free numbers, and a default
// DOS has room for 20 handles per program.
constexpr std::uint16_t kFirstFileHandle = 5;
constexpr std::size_t kFileHandles = 20 - kFirstFileHandle;

std::array<int, kFileHandles> open_files = [] {
  std::array<int, kFileHandles> files{};
  files.fill(-1);
  return files;
}();

std::string last_error_text;

// The DOS error code that stands for a host errno.
std::uint16_t DosErrorOf(int error) {
  switch (error) {
    case ENOENT:
      return kDosErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
      return kDosErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosErrorTooManyFiles;
    case EBADF:
      return kDosErrorInvalidHandle;
    case ENOSPC:
    case EDQUOT:
      return kDosErrorDiskFull;
    default:
      return kDosErrorAccessDenied;  // EACCES, EPERM, EROFS, EEXIST, ELOOP, EIO...
  }
}

DosResult Fail(int error) {
  last_error_text = std::strerror(error);
  return DosResult{true, DosErrorOf(error)};
}

// The errno that a test's fault seam injects into `operation`, or 0.
int InjectedFault(std::string_view operation) {
  const host::Machine& m = host::Current();
  return m.file_fault ? m.file_fault(operation) : 0;
}

// A DOS file name without drive or directory (code page 437) as a host name in the current
// directory; false for a name that DOS would not take as a plain file name.
bool HostName(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto b = static_cast<std::uint8_t>(c);
    if (b <= 0x20 || b == 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) return false;
    if (b < 0x80) {
      out += c;
    } else {
      out += host::Cp437Glyph(b);
    }
  }
  return true;
}

int* FileOf(std::uint16_t handle) {
  if (handle < kFirstFileHandle) return nullptr;
  std::size_t slot = handle - kFirstFileHandle;
  if (slot >= kFileHandles) return nullptr;
  int* fd = &open_files[slot];
  return *fd >= 0 ? fd : nullptr;
}

// Takes a free handle for `fd`; closes the file when there is none.
DosResult NewHandle(int fd) {
  for (std::size_t i = 0; i < kFileHandles; ++i) {
    if (open_files[i] < 0) {
      open_files[i] = fd;
      return DosResult{false, static_cast<std::uint16_t>(kFirstFileHandle + i)};
    }
  }
  ::close(fd);
  return Fail(EMFILE);
}

// Makes a change to the current directory's entries (a new file, a rename) survive a crash.
void SyncCurrentDirectory() {
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// Files are made with the normal attribute: readable and writable, as the umask allows.
constexpr mode_t kNormalMode = 0666;
constexpr mode_t kReadOnlyMode = 0444;
constexpr std::uint16_t kReadOnlyAttribute = 0x01;

}  // namespace

DosResult DosCreate(std::string_view name, std::uint16_t attributes) {
  std::string host_name;
  if (!HostName(name, host_name)) return Fail(EINVAL);
  if (int fault = InjectedFault("create")) return Fail(fault);
  // A link of that name is not followed: DOS knows none, and writing through one would change a
  // file elsewhere.
  int fd = ::open(host_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  (attributes & kReadOnlyAttribute) ? kReadOnlyMode : kNormalMode);
  if (fd < 0) return Fail(errno);
  return NewHandle(fd);
}

DosResult DosCreateTemporary(std::string& name) {
  if (int fault = InjectedFault("create")) return Fail(fault);
  // Eight hexadecimal digits, as DOS makes them, from the clock and the process; O_EXCL makes
  // the name ours alone (and refuses a link planted under it).
  auto seed = static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() * 2654435761u));
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", seed);
    int fd = ::open(text.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNormalMode);
    if (fd >= 0) {
      SyncCurrentDirectory();
      DosResult r = NewHandle(fd);
      if (r.ok()) {
        name = text.data();
      } else {
        ::unlink(text.data());
      }
      return r;
    }
    if (errno != EEXIST) return Fail(errno);
    seed = seed * 1664525u + 1013904223u;
  }
  return Fail(EEXIST);
}

DosResult DosWrite(std::uint16_t handle, std::span<const std::uint8_t> data) {
  int* fd = FileOf(handle);
  if (fd == nullptr) return Fail(EBADF);
  // CX holds the count: at most FFFFh bytes in one request.
  if (data.size() > 0xFFFF) return Fail(EINVAL);
  if (int fault = InjectedFault("write")) return Fail(fault);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(*fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : ENOSPC;
      if (done == 0) return Fail(error);
      // Part of it is stored: DOS reports that as a short count, the way it reports a full disk.
      last_error_text = std::strerror(error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return DosResult{false, static_cast<std::uint16_t>(done)};
}

DosResult DosCommit(std::uint16_t handle) {
  int* fd = FileOf(handle);
  if (fd == nullptr) return Fail(EBADF);
  if (int fault = InjectedFault("commit")) return Fail(fault);
  if (::fsync(*fd) != 0) return Fail(errno);
  return DosResult{false, 0};
}

DosResult DosClose(std::uint16_t handle) {
  int* fd = FileOf(handle);
  if (fd == nullptr) return Fail(EBADF);
  int file = *fd;
  *fd = -1;  // the handle is free whatever close says, as in DOS
  int fault = InjectedFault("close");
  int rc = ::close(file);
  if (fault != 0) return Fail(fault);
  if (rc != 0) return Fail(errno);
  return DosResult{false, 0};
}

DosResult DosRename(std::string_view old_name, std::string_view new_name) {
  std::string from, to;
  if (!HostName(old_name, from) || !HostName(new_name, to)) return Fail(EINVAL);
  if (int fault = InjectedFault("rename")) return Fail(fault);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errno);
  SyncCurrentDirectory();
  return DosResult{false, 0};
}

DosResult DosDelete(std::string_view name) {
  std::string host_name;
  if (!HostName(name, host_name)) return Fail(EINVAL);
  if (int fault = InjectedFault("delete")) return Fail(fault);
  if (::unlink(host_name.c_str()) != 0) return Fail(errno);
  return DosResult{false, 0};
}

std::string DosFileErrorText() {
  return last_error_text;
}

void DosAbort(std::uint8_t exit_code, std::string_view message) {
  throw host::ProgramEnd{exit_code, std::string(message)};
}

}  // namespace pc
