// Disk images on the host: raw files, fixed VHDs and block devices, served sector by sector.
#include "platform/host/disk_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace pc::host {
namespace {

constexpr std::uint64_t kSector = kSectorSize;

// ---------------------------------------------------------------------------------------------
// Byte accessors over sector data.

std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint64_t Be64(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4);
}
bool HasBytes(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
  return at + text.size() <= b.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// Layouts read from the image.

// The BIOS parameter block of a DOS boot sector.
constexpr std::size_t kBpbBytesPerSector = 11;   // word
constexpr std::size_t kBpbTotalSectors16 = 19;   // word, 0 when the dword below holds it
constexpr std::size_t kBpbSectorsPerTrack = 24;  // word
constexpr std::size_t kBpbHeads = 26;            // word
constexpr std::size_t kBpbTotalSectors32 = 32;   // dword
static_assert(kBpbTotalSectors32 + 4 <= kSectorSize);

// The partition table of a master boot record.
constexpr std::size_t kPartitionTable = 446;
constexpr std::size_t kPartitionEntrySize = 16;
constexpr std::size_t kPartitionEntries = 4;
constexpr std::size_t kEntryType = 4;          // byte, 0 = unused
constexpr std::size_t kEntryEndHead = 5;       // byte
constexpr std::size_t kEntryEndSector = 6;     // byte: sector in bits 0-5, cylinder bits 8-9 above
constexpr std::size_t kEntrySectorCount = 12;  // dword
constexpr std::size_t kBootSignature = 510;    // 55h AAh
static_assert(kPartitionTable + kPartitionEntries * kPartitionEntrySize == kBootSignature);

// The 512-byte footer of a VHD (big-endian fields), at the end of a fixed VHD and copied to the
// start of a dynamic or differencing one.
constexpr std::size_t kVhdFooterSize = 512;
constexpr std::string_view kVhdCookie = "conectix";  // offset 0
constexpr std::size_t kVhdCurrentSize = 48;          // qword, bytes of disk data
constexpr std::size_t kVhdDiskType = 60;             // dword
constexpr std::size_t kVhdChecksum = 64;             // dword: ones' complement of the byte sum
constexpr std::uint32_t kVhdFixed = 2;
constexpr std::uint32_t kVhdDynamic = 3;
constexpr std::uint32_t kVhdDifferencing = 4;
static_assert(kVhdChecksum + 4 <= kVhdFooterSize);

// Signatures of the container formats that hold a disk in other than raw sectors.
constexpr std::string_view kQcowMagic = "QFI\xfb";
constexpr std::string_view kQedMagic = std::string_view("QED\0", 4);
constexpr std::string_view kVmdkSparseMagic = "KDMV";
constexpr std::string_view kVmdkDescriptor = "# Disk DescriptorFile";
constexpr std::string_view kVhdxMagic = "vhdxfile";
constexpr std::size_t kVdiSignatureAt = 0x40;  // dword 0xBEDA107F, little-endian
constexpr std::uint32_t kVdiSignature = 0xBEDA107F;

// The BIOS register form holds 10 bits of cylinder, 8 of head and 6 of sector.
constexpr std::uint32_t kMaxCylinders = 1024;
constexpr std::uint32_t kMaxHeads = 255;
constexpr std::uint32_t kMaxSectorsPerTrack = 63;
// QEMU drops a guess from the partition table that gives more cylinders than ATA addresses.
constexpr std::uint64_t kMaxGuessedCylinders = 16383;
// What QEMU and SeaBIOS assume for a fixed disk whose partition table tells nothing.
constexpr Geometry kDefaultFixedGeometry{0, 16, 63};

struct DisketteFormat {
  std::uint64_t bytes;
  Geometry geometry;
};
constexpr std::array<DisketteFormat, 8> kDisketteFormats{{
    {163840, {40, 1, 8}},    // 160K
    {184320, {40, 1, 9}},    // 180K
    {327680, {40, 2, 8}},    // 320K
    {368640, {40, 2, 9}},    // 360K
    {737280, {80, 2, 9}},    // 720K
    {1228800, {80, 2, 15}},  // 1.2M
    {1474560, {80, 2, 18}},  // 1.44M
    {2949120, {80, 2, 36}},  // 2.88M
}};

bool ValidChs(const Geometry& g) {
  return g.cylinders >= 1 && g.cylinders <= kMaxCylinders && g.heads >= 1 && g.heads <= kMaxHeads &&
         g.sectors >= 1 && g.sectors <= kMaxSectorsPerTrack;
}

// ---------------------------------------------------------------------------------------------
// Host I/O.

// Reads exactly out.size() bytes at `offset`; false on EOF or error (errno is 0 on EOF).
bool ReadAt(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAt(int fd, std::uint64_t offset, std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    ssize_t n = ::pwrite(fd, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// /proc/self/mounts escapes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
        out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The sysfs folder of a block device, with its partitions as subfolders.
std::string SysfsPath(dev_t rdev) {
  std::string link =
      "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// Where the device, or a partition on it, is mounted; empty when nowhere. Writing sectors under
// a mounted file system would corrupt it behind the kernel's back.
std::string MountPointOf(dev_t rdev) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::string own_sysfs = SysfsPath(rdev);
  while (std::getline(mounts, line)) {
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string device = UnescapeMountField(std::string_view(line).substr(0, blank));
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
    std::size_t next = line.find(' ', blank + 1);
    return UnescapeMountField(std::string_view(line).substr(
        blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1));
  }
  return {};
}

// Where an image file is mounted through a loop device that it backs, with that device's name;
// empty when nowhere.
std::string LoopMountOf(const struct stat& file, std::string& loop_device) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string backing_path;
    if (!std::getline(backing, backing_path)) continue;
    struct stat st {};
    if (::stat(backing_path.c_str(), &st) != 0 || st.st_dev != file.st_dev ||
        st.st_ino != file.st_ino) {
      continue;
    }
    std::ifstream dev(entry.path() / "dev");
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    if (!(dev >> major_number >> colon >> minor_number) || colon != ':') continue;
    std::string mounted = MountPointOf(makedev(major_number, minor_number));
    if (!mounted.empty()) {
      loop_device = "/dev/" + name;
      return mounted;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Recognising the medium.

std::string ConvertHint(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ", not raw sectors; convert it first with " +
         "`qemu-img convert -O raw " + path + " OUT.img`";
}

// Checks the footer of a VHD; empty when it is a fixed one, else the reason it can't be served.
std::string CheckVhdFooter(const std::string& path, std::span<const std::uint8_t> footer) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kVhdFooterSize; ++i) {
    if (i < kVhdChecksum || i >= kVhdChecksum + 4) sum += footer[i];
  }
  if (~sum != Be32(footer, kVhdChecksum)) {
    return path + ": the VHD footer's checksum is wrong; the image may be damaged";
  }
  std::uint32_t type = Be32(footer, kVhdDiskType);
  if (type == kVhdFixed) return {};
  if (type == kVhdDynamic) return ConvertHint(path, "a dynamic VHD");
  if (type == kVhdDifferencing) return ConvertHint(path, "a differencing VHD");
  return ConvertHint(path, "a VHD of disk type " + std::to_string(type));
}

// The name of a container format whose signature starts the image, or empty.
std::string_view ContainerAtStart(std::span<const std::uint8_t> first) {
  if (HasBytes(first, 0, kQcowMagic)) return "a qcow2 image";
  if (HasBytes(first, 0, kQedMagic)) return "a QED image";
  if (HasBytes(first, 0, kVmdkSparseMagic)) return "a VMDK image";
  if (HasBytes(first, 0, kVmdkDescriptor)) return "a VMDK descriptor";
  if (HasBytes(first, 0, kVhdxMagic)) return "a VHDX image";
  if (first.size() >= kVdiSignatureAt + 4 && Get32(first, kVdiSignatureAt) == kVdiSignature) {
    return "a VDI image";
  }
  return {};
}

std::optional<Geometry> GeometryFromBpb(std::span<const std::uint8_t> boot) {
  if (Get16(boot, kBpbBytesPerSector) != kSectorSize) return std::nullopt;
  std::uint32_t spt = Get16(boot, kBpbSectorsPerTrack);
  std::uint32_t heads = Get16(boot, kBpbHeads);
  std::uint64_t total = Get16(boot, kBpbTotalSectors16);
  if (total == 0) total = Get32(boot, kBpbTotalSectors32);
  if (spt < 1 || spt > kMaxSectorsPerTrack || heads < 1 || heads > kMaxHeads || total == 0) {
    return std::nullopt;
  }
  std::uint64_t per_cylinder = std::uint64_t{spt} * heads;
  std::uint64_t cylinders = (total + per_cylinder - 1) / per_cylinder;
  if (cylinders < 1 || cylinders > kMaxCylinders) return std::nullopt;
  return Geometry{static_cast<std::uint32_t>(cylinders), heads, spt};
}

// Heads and sectors per track as the partition table's end addresses give them, the way QEMU
// and fdisk guess them (partitions end on a cylinder boundary); null when the table is missing,
// its entries disagree, or the cylinder count they imply is one QEMU would not believe either.
std::optional<Geometry> GeometryFromPartitions(std::span<const std::uint8_t> mbr,
                                               std::uint64_t disk_sectors) {
  if (mbr[kBootSignature] != 0x55 || mbr[kBootSignature + 1] != 0xAA) return std::nullopt;
  std::uint32_t max_end_head = 0;
  std::uint32_t sectors = 0;
  bool any = false;
  for (std::size_t i = 0; i < kPartitionEntries; ++i) {
    std::size_t entry = kPartitionTable + i * kPartitionEntrySize;
    if (mbr[entry + kEntryType] == 0 || Get32(mbr, entry + kEntrySectorCount) == 0) continue;
    std::uint32_t end_sector = mbr[entry + kEntryEndSector] & 0x3F;
    if (end_sector == 0) return std::nullopt;
    if (sectors != 0 && end_sector != sectors) return std::nullopt;
    sectors = end_sector;
    max_end_head = std::max<std::uint32_t>(max_end_head, mbr[entry + kEntryEndHead]);
    any = true;
  }
  // A table whose partitions all end on head 0 says nothing about the heads; QEMU ignores it too.
  if (!any || max_end_head == 0 || max_end_head + 1 > kMaxHeads) return std::nullopt;
  std::uint64_t cylinders = disk_sectors / ((max_end_head + 1) * sectors);
  if (cylinders < 1 || cylinders > kMaxGuessedCylinders) return std::nullopt;
  return Geometry{0, max_end_head + 1, sectors};
}

std::string SizeText(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

// ---------------------------------------------------------------------------------------------

class HostDiskImage final : public DiskImage {
 public:
  HostDiskImage(std::string path, MediaKind kind, int fd, bool block_device, bool read_only,
                Geometry geometry, std::uint64_t sectors)
      : path_(std::move(path)),
        kind_(kind),
        read_fd_(fd),
        block_device_(block_device),
        read_only_device_(read_only),
        geometry_(geometry),
        sector_count_(sectors) {}

  const std::string& path() const override { return path_; }
  MediaKind kind() const override { return kind_; }
  const Geometry& geometry() const override { return geometry_; }
  std::uint64_t sector_count() const override { return sector_count_; }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    assert(out.size() >= std::uint64_t{count} * kSector);
    if (out.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    if (!ReadAt(read_fd_.get(), lba * kSector, out.first(count * kSector))) {
      // errno 0: the file got shorter since it was opened.
      return errno == 0 ? DiskStatus::SectorNotFound : DiskStatus::CrcError;
    }
    return DiskStatus::Success;
  }

  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override {
    assert(in.size() >= std::uint64_t{count} * kSector);
    if (in.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    if (read_only_device_) return DiskStatus::WriteProtected;
    if (!block_device_) {
      // The write-protect tab of an image file is its mode bits, looked at now: running as root,
      // open() would not refuse, and the user may have changed them since the last write.
      struct stat st {};
      if (::fstat(read_fd_.get(), &st) != 0) return DiskStatus::WriteFault;
      if ((st.st_mode & 0222) == 0) return DiskStatus::WriteProtected;
    }
    if (write_fd_.get() < 0) {
      DiskStatus opened = OpenForWriting();
      if (opened != DiskStatus::Success) return opened;
    }
    if (!WriteAt(write_fd_.get(), lba * kSector, in.first(count * kSector)) ||
        ::fdatasync(write_fd_.get()) != 0) {
      return DiskStatus::WriteFault;
    }
    return DiskStatus::Success;
  }

 private:
  bool InRange(std::uint64_t lba, std::uint32_t count) const {
    return lba <= sector_count_ && count <= sector_count_ - lba;
  }

  DiskStatus OpenForWriting() {
    // Reopen the very file that was opened for reading, even if its name has since been given to
    // another one.
    std::string self = "/proc/self/fd/" + std::to_string(read_fd_.get());
    int fd = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return errno == EROFS || errno == EACCES || errno == EPERM ? DiskStatus::WriteProtected
                                                                 : DiskStatus::WriteFault;
    }
    Fd opened(fd);
    struct stat was {
    }, now{};
    if (::fstat(read_fd_.get(), &was) != 0 || ::fstat(fd, &now) != 0 || was.st_dev != now.st_dev ||
        was.st_ino != now.st_ino) {
      return DiskStatus::WriteFault;
    }
    write_fd_.Reset(opened.Release());
    return DiskStatus::Success;
  }

  std::string path_;
  MediaKind kind_;
  Fd read_fd_;
  Fd write_fd_;
  bool block_device_;
  bool read_only_device_;
  Geometry geometry_;
  std::uint64_t sector_count_;
};

}  // namespace

std::unique_ptr<DiskImage> DiskImage::Open(const std::string& path, MediaKind kind,
                                           const std::optional<Geometry>& chs, std::string& error) {
  if (chs && !ValidChs(*chs)) {
    error = path + ": geometry " + std::to_string(chs->cylinders) + "," +
            std::to_string(chs->heads) + "," + std::to_string(chs->sectors) +
            " is out of range (C 1-1024, H 1-255, S 1-63)";
    return nullptr;
  }
  // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever; it is refused below, and
  // the flag is dropped again for what is served.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if ((S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) &&
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  bool block_device = S_ISBLK(st.st_mode);
  bool read_only = false;
  std::uint64_t bytes = 0;
  if (block_device) {
    if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
      error = path + ": cannot get the device's size: " + std::strerror(errno);
      return nullptr;
    }
    int ro = 0;
    read_only = ::ioctl(fd.get(), BLKROGET, &ro) == 0 && ro != 0;
    std::string mounted = MountPointOf(st.st_rdev);
    if (!mounted.empty()) {
      error = path + ": the device is mounted on " + mounted + "; unmount it first";
      return nullptr;
    }
  } else if (S_ISREG(st.st_mode)) {
    bytes = static_cast<std::uint64_t>(st.st_size);
    std::string loop;
    std::string mounted = LoopMountOf(st, loop);
    if (!mounted.empty()) {
      error = path + ": the image is mounted on " + mounted + " (through " + loop +
              "); unmount it first";
      return nullptr;
    }
  } else {
    error =
        path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "is no image file or block device");
    return nullptr;
  }
  if (bytes < kSector) {
    error = path + ": " + SizeText(bytes) + " is too small for a disk image";
    return nullptr;
  }

  SectorBuffer first{};
  if (!ReadAt(fd.get(), 0, first)) {
    error = path + ": cannot read the first sector: " +
            (errno == 0 ? "unexpected end of file" : std::strerror(errno));
    return nullptr;
  }
  if (std::string_view container = ContainerAtStart(first); !container.empty()) {
    error = ConvertHint(path, container);
    return nullptr;
  }
  // A dynamic or differencing VHD starts with a copy of its footer.
  if (HasBytes(first, 0, kVhdCookie)) {
    error = CheckVhdFooter(path, first);
    if (error.empty()) error = ConvertHint(path, "a VHD with its footer at the start");
    return nullptr;
  }
  std::uint64_t data_bytes = bytes;
  if (bytes >= kVhdFooterSize + kSector) {
    std::array<std::uint8_t, kVhdFooterSize> footer{};
    if (ReadAt(fd.get(), bytes - kVhdFooterSize, footer) && HasBytes(footer, 0, kVhdCookie)) {
      error = CheckVhdFooter(path, footer);
      if (!error.empty()) return nullptr;
      data_bytes = std::min(bytes - kVhdFooterSize, Be64(footer, kVhdCurrentSize));
    }
  }
  std::uint64_t sectors = data_bytes / kSector;
  if (sectors == 0) {
    error = path + ": the VHD holds no sectors";
    return nullptr;
  }

  Geometry geometry;
  if (kind == MediaKind::Diskette) {
    std::optional<Geometry> found;
    for (const DisketteFormat& format : kDisketteFormats) {
      if (format.bytes == data_bytes) found = format.geometry;
    }
    if (!found) found = GeometryFromBpb(first);
    if (!found) {
      error = path + ": " + SizeText(data_bytes) +
              " is no diskette size (160K, 180K, 320K, 360K, 720K, 1.2M, 1.44M, 2.88M) and its "
              "boot sector has no usable BPB";
      return nullptr;
    }
    geometry = *found;
  } else {
    if (chs) {
      geometry = *chs;
    } else {
      geometry = GeometryFromPartitions(first, sectors).value_or(kDefaultFixedGeometry);
      std::uint64_t cylinders = sectors / (std::uint64_t{geometry.heads} * geometry.sectors);
      // Larger disks stay whole for reads by sector number; CHS reaches the first 1024
      // cylinders. A disk smaller than a cylinder still has its sectors at cylinder 0.
      geometry.cylinders =
          static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cylinders, 1, kMaxCylinders));
    }
  }
  return std::make_unique<HostDiskImage>(path, kind, fd.Release(), block_device, read_only,
                                         geometry, sectors);
}

}  // namespace pc::host
