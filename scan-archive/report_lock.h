// One run at a time on a report: the lock file beside it that a run holds from its start to its
// end, so that two runs given the same -o FILE never write it at once.
#pragma once

#include <memory>
#include <string>

namespace scan {

// The lock on one report file. The report itself is no place for it: it is replaced by a new
// file at the start of a run (and by a resumed run), and a lock on the old file would go with it.
// So the lock is an open file description lock (fcntl F_OFD_SETLK, released by the kernel when
// the run ends however it ends) on `.NAME.lock` in the report's folder, which holds the PID of
// the run that has it, for the line of a run that is turned away.
class ReportLock {
 public:
  // Takes the lock of `report`, at once or not at all. Null with one line in `error` (without
  // the program's name) when another run holds it, or when the name of the lock file is taken
  // by something that is not a lock file of this user's (a link, a folder, a file of another
  // user, a file with other names): nothing is written through such a name. Null with `error`
  // empty when there is nothing to lock: a name that can be no file (ending in "/"), or a folder
  // that is not there or takes no new file (the report cannot be made there either, and the
  // writing of it says why).
  static std::unique_ptr<ReportLock> Take(const std::string& report, std::string& error);
  // Removes the lock file, then lets the lock go.
  ~ReportLock();
  ReportLock(const ReportLock&) = delete;
  ReportLock& operator=(const ReportLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  ReportLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// The name of the lock file of `report`: `.NAME.lock` in the same folder.
std::string ReportLockPath(const std::string& report);

}  // namespace scan
