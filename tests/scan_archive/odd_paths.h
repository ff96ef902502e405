// A folder of paths that are meant as images by their names or contents but are not all plain
// files: what the walk makes of each, and what its line says. Shared by the finder's tests and
// the whole runs'.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/images.h"

namespace scan {

// What the walk of the folder makes of a path.
enum class Walked {
  kJob,      // a job: a worker checks it
  kLinkOut,  // a link out of the folders given: the run's own line says it was not followed
  kNothing,  // no line: a folder walked, or a file whose line another path has
};

struct OddPath {
  std::string name;  // under archive/
  Walked walked;
  std::string error;        // the line's error starts so; "" : a clean diskette
  std::string target;       // the line's target; "" : null
  bool unreadable = false;  // readable only with the right to read what one may not
};

// archive/ and outside/ in `folder`: in archive/, a path of each kind, and a diskette image.dat
// that two links lead to; in outside/, the diskette that a link leads out to. In name order.
inline std::vector<OddPath> MakeOddPaths(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string archive = folder + "/archive";
  const std::string outside = folder + "/outside";
  fs::create_directories(archive + "/backup.img");
  fs::create_directories(outside);
  const std::string real = fs::canonical(folder).string();
  const auto diskette = [](const std::string& path) { testsupport::MakeSparseFile(path, 368640); };
  EXPECT_EQ(::mkfifo((archive + "/a.img").c_str(), 0600), 0) << std::strerror(errno);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = archive + "/b.img";
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(s);  // the socket file stays
  }
  diskette(archive + "/backup.img/inner.img");
  fs::create_symlink("nowhere.img", archive + "/c.img");
  fs::create_symlink("d.img", archive + "/d.img");
  fs::create_symlink("image.dat", archive + "/e.img");
  diskette(outside + "/far.img");
  fs::create_symlink(outside + "/far.img", archive + "/f.img");
  diskette(archive + "/g.img");
  fs::permissions(archive + "/g.img", fs::perms::none);
  diskette(archive + "/image.dat");
  fs::create_symlink("image.dat", archive + "/zz.img");
  // Containers the programs refuse, known by their signatures alone (no suffix of an image).
  for (const char* format : {"qcow2", "vmdk", "vdi", "vhdx"}) {
    testsupport::MustRun(std::string("qemu-img create -q -f ") + format + " " +
                         testsupport::Quote(archive + "/disk." + format) + " 1M");
  }
  const std::string refused = ", not raw sectors: the programs refuse it";
  std::vector<OddPath> paths{
      {"a.img", Walked::kJob, "a FIFO (named pipe), not an image", ""},
      {"b.img", Walked::kJob, "a socket, not an image", ""},
      {"backup.img", Walked::kNothing, "", ""},
      {"backup.img/inner.img", Walked::kJob, "", ""},
      {"c.img", Walked::kJob, "a link that leads nowhere: No such file or directory",
       "nowhere.img"},
      {"d.img", Walked::kJob, "a link that leads nowhere: Too many levels of symbolic links",
       "d.img"},
      {"disk.qcow2", Walked::kJob, "a qcow2 image" + refused, ""},
      {"disk.vdi", Walked::kJob, "a VDI image" + refused, ""},
      {"disk.vhdx", Walked::kJob, "a VHDX image" + refused, ""},
      {"disk.vmdk", Walked::kJob, "a VMDK image" + refused, ""},
      // The first path to the image has its line, and names what it leads to.
      {"e.img", Walked::kJob, "", real + "/archive/image.dat"},
      {"f.img", Walked::kLinkOut, "a link that leads out of the folders given, not followed",
       real + "/outside/far.img"},
      {"g.img", Walked::kJob, "cannot open: Permission denied", "", true},
      {"image.dat", Walked::kNothing, "", ""},
      {"zz.img", Walked::kNothing, "", ""},
  };
  // A device, where this user may make one.
  if (::mknod((archive + "/h.img").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    paths.push_back({"h.img", Walked::kJob, "a character device, not an image", ""});
  }
  std::sort(paths.begin(), paths.end(),
            [](const OddPath& a, const OddPath& b) { return a.name < b.name; });
  return paths;
}

// A child that waits to open a FIFO for writing: it gets through only when someone opens the
// FIFO for reading, as the check of an image would.
class FifoWatch {
 public:
  explicit FifoWatch(const std::string& fifo) : fifo_(fifo) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(ready[1]);  // the parent sees its end close: the open comes next
      ::_exit(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // Time to reach the open and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FifoWatch() {
    if (reaped_) return;
    // Let it through, and reap it.
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    testsupport::WaitOrKill(pid_, std::chrono::seconds(10));
    if (reader >= 0) ::close(reader);
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  // Whether someone opened the FIFO for reading since the watch began.
  bool Opened() {
    int status = 0;
    reaped_ = reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
  }

 private:
  std::string fifo_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace scan
