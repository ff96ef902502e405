// Mounted media: a block device, a partition on it, or an image file mounted through a loop
// device is refused, as its sectors belong to the kernel's file system.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

// The sysfs folder of a block device, with its partitions as subfolders.
std::string SysfsPath(dev_t rdev) {
  std::string link =
      "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// Where the device, or a partition on it, is mounted; empty when nowhere.
std::string MountPointOf(dev_t rdev) {
  std::FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return {};
  std::string own_sysfs = SysfsPath(rdev);
  std::string found;
  // Room for a device and a mount point of PATH_MAX each with every byte escaped, and options.
  std::vector<char> line(16 * PATH_MAX);
  struct mntent entry {};
  while (::getmntent_r(table, &entry, line.data(), static_cast<int>(line.size())) != nullptr) {
    std::string device = entry.mnt_fsname;
    if (device.empty() || device[0] != '/') continue;
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    bool ours = st.st_rdev == rdev;
    if (!ours && !own_sysfs.empty()) {
      std::string sysfs = SysfsPath(st.st_rdev);
      ours = sysfs.size() > own_sysfs.size() &&
             sysfs.compare(0, own_sysfs.size(), own_sysfs) == 0 && sysfs[own_sysfs.size()] == '/';
    }
    if (!ours) continue;
    found = entry.mnt_dir;
    break;
  }
  ::endmntent(table);
  return found;
}

// A small sysfs file's first line; empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  Fd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return {};
  char text[PATH_MAX + 2];
  ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), text, sizeof text); });
  if (n <= 0) return {};
  std::string line(text, static_cast<std::size_t>(n));
  return line.substr(0, line.find('\n'));
}

// The names of the loop devices that hold data ("loop0"). /proc/partitions lists every block
// device of non-zero size, so one read leaves out the unattached ones (of size 0) that most
// machines keep, each of which would cost a look of its own; empty when there are none. Null when
// the list cannot be read or parsed: then every loop device in /sys/block is looked at.
std::optional<std::vector<std::string>> AttachedLoopDevices() {
  Fd fd(RetryOnEintr([] { return ::open("/proc/partitions", O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (n < 0 || text.size() > (1u << 20)) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // "major minor  #blocks  name", then a blank line, then one line per device.
  if (text.rfind("major minor", 0) != 0) return std::nullopt;
  std::vector<std::string> loops;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    std::size_t name_at = line.find_last_of(" \t");
    std::string_view name = name_at == std::string_view::npos ? line : line.substr(name_at + 1);
    // A partition of a loop device ("loop0p1") is found through its whole device.
    if (name.size() > 4 && name.substr(0, 4) == "loop" &&
        name.find_first_not_of("0123456789", 4) == std::string_view::npos) {
      loops.emplace_back(name);
    }
  }
  return loops;
}

// Every loop device in /sys/block, attached or not.
std::vector<std::string> AllLoopDevices() {
  std::vector<std::string> loops;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/sys/block"), &::closedir);
  if (!folder) return loops;
  while (const struct dirent* entry = ::readdir(folder.get())) {
    std::string name = entry->d_name;
    if (name.rfind("loop", 0) == 0) loops.push_back(std::move(name));
  }
  return loops;
}

// The list of RememberLoopDevices, while it is on.
struct RememberedLoops {
  bool on = false;
  std::optional<std::optional<std::vector<std::string>>> list;
};
RememberedLoops& Remembered() {
  static RememberedLoops remembered;
  return remembered;
}

// Where an image file is mounted through a loop device that it backs, with that device's name;
// empty when nowhere. Read with plain POSIX calls: it runs at every open, and std::filesystem
// with an ifstream per device was a tenth of a whole run.
std::string LoopMountOf(const struct stat& file, std::string& loop_device) {
  RememberedLoops& remembered = Remembered();
  if (remembered.on && !remembered.list) remembered.list = AttachedLoopDevices();
  std::optional<std::vector<std::string>> attached =
      remembered.on ? *remembered.list : AttachedLoopDevices();
  for (const std::string& name : attached ? *attached : AllLoopDevices()) {
    std::string backing_path = FirstLine("/sys/block/" + name + "/loop/backing_file");
    if (backing_path.empty()) continue;
    struct stat st {};
    if (::stat(backing_path.c_str(), &st) != 0 || st.st_dev != file.st_dev ||
        st.st_ino != file.st_ino) {
      continue;
    }
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    if (std::sscanf(FirstLine("/sys/block/" + name + "/dev").c_str(), "%u%c%u", &major_number,
                    &colon, &minor_number) != 3 ||
        colon != ':') {
      continue;
    }
    std::string mounted = MountPointOf(makedev(major_number, minor_number));
    if (!mounted.empty()) {
      loop_device = "/dev/" + name;
      return mounted;
    }
  }
  return {};
}

}  // namespace

void RememberLoopDevices(bool remember) {
  Remembered() = RememberedLoops{remember, std::nullopt};
}

std::string DeviceMountRefusal(dev_t device) {
  std::string mounted = MountPointOf(device);
  if (mounted.empty()) return {};
  return "the device is mounted on " + mounted + "; unmount it first";
}

std::string LoopMountRefusal(const struct stat& file) {
  std::string loop;
  std::string mounted = LoopMountOf(file, loop);
  if (mounted.empty()) return {};
  return "the image is mounted on " + mounted + " (through " + loop + "); unmount it first";
}

std::string MountRefusal(const struct stat& st) {
  if (S_ISBLK(st.st_mode)) return DeviceMountRefusal(st.st_rdev);
  if (S_ISREG(st.st_mode)) return LoopMountRefusal(st);
  return {};
}

}  // namespace pc::host
