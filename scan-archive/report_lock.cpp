// One run at a time on a report: the lock file beside it that a run holds from its start to its
// end.
#include "scan-archive/report_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace scan {
namespace {

// A run that has just taken the lock writes its PID a moment later: a run turned away in between
// looks again for this long before it names no process.
constexpr auto kPidWait = std::chrono::milliseconds(500);
constexpr auto kPidPoll = std::chrono::milliseconds(10);
// A lock file removed by the run that ends, just after this one opened it, is opened anew; a
// name that keeps changing under it this often is someone else's doing.
constexpr int kMaxAttempts = 100;
// "4194304\n" is the longest PID Linux gives; a little room for a file of another form.
constexpr std::size_t kMaxPidText = 32;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The PID a holder wrote, or "" while it has written none.
std::string HolderPid(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kPidWait;
  while (true) {
    char text[kMaxPidText] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 1 && text[n - 1] == '\n') {
      const std::string pid(text, static_cast<std::size_t>(n - 1));
      if (pid.find_first_not_of("0123456789") == std::string::npos) return pid;
    }
    if (std::chrono::steady_clock::now() >= give_up) return "";
    std::this_thread::sleep_for(kPidPoll);
  }
}

// Why the file open on `fd` is no lock file that this run may write: "" when it is one (a
// regular file of this user's, with this one name).
std::string NotALockFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (st.st_nlink != 1) return "it is a hard link to another file";
  return "";
}

}  // namespace

std::string ReportLockPath(const std::string& report) {
  const std::size_t slash = report.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : report.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? report : report.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  return folder + "." + name + ".lock";
}

std::unique_ptr<ReportLock> ReportLock::Take(const std::string& report, std::string& error) {
  error.clear();
  const std::string path = ReportLockPath(report);
  if (path.empty()) return nullptr;
  const auto refuse = [&](const std::string& why) -> std::unique_ptr<ReportLock> {
    error = "cannot lock the report " + report + ": " + path + ": " + why;
    return nullptr;
  };
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // O_NOFOLLOW: a link planted under the name is refused, never followed; O_NONBLOCK: a FIFO
    // there is not waited on.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int why = errno;
      struct stat st {};
      // No folder, or one that takes no new file: the report cannot be made there either, and
      // its own writing says so in its words.
      if ((why == ENOENT || why == ENOTDIR || why == EROFS || why == EACCES) &&
          ::lstat(path.c_str(), &st) != 0) {
        return nullptr;
      }
      if (why == ELOOP) return refuse("it is a symbolic link, which is not followed");
      if (why == EISDIR) return refuse("it is a folder");
      return refuse(std::strerror(why));
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      const int why = errno;
      ::close(fd);
      return refuse(std::strerror(why));
    }
    if (const std::string why = NotALockFile(opened); !why.empty()) {
      ::close(fd);
      return refuse(why);
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
      const int why = errno;
      if (why != EAGAIN && why != EACCES) {
        ::close(fd);
        return refuse(std::strerror(why));
      }
      const std::string pid = HolderPid(fd);
      ::close(fd);
      error = "the report " + report + " is in use by another run (" +
              (pid.empty() ? std::string("its process is not known") : "process " + pid) +
              "); this run did not start";
      return nullptr;
    }
    // The run that had it may have removed the file between the open and the lock: then this
    // lock is on a file nobody else will find, and the name is opened again.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, opened)) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      const int why = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return refuse(std::strerror(why));
    }
    return std::unique_ptr<ReportLock>(new ReportLock(path, fd));
  }
  return refuse("its name is replaced again and again while it is taken");
}

ReportLock::~ReportLock() {
  // Removed while still held, so that a run that opens it meanwhile finds it gone once it has the
  // lock, and makes a new one; a file that is no longer ours under the name is left alone.
  struct stat named {
  }, held{};
  if (::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 && SameFile(named, held)) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

}  // namespace scan
