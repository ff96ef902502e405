// Block devices (loop devices) as drives, and host file systems that refuse writes: read-only,
// full, mounted. Skipped where this machine may not attach loop devices or mount.
#include <filesystem>
#include <string>

#include "tests/platform_disk/disk_fixture.h"

namespace {

using disktest::MarkedSector;
using pc::DiskAddress;
using pc::host::MediaKind;
using testsupport::Quote;
using testsupport::Run;

// Strips line ends and blanks from the end, so that the "/dev/loop0\n" printed by losetup becomes
// a usable path. Text that is empty, or becomes so, ends the loop before back() could be called on
// it.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A loop device over an image file, detached at the end; empty when none could be attached.
class LoopDevice {
 public:
  // With -f losetup picks a free device and --show prints its name, which is how the path is
  // learnt. The partitions flag adds -P, which has the kernel scan the partition table and create
  // nodes such as /dev/loop0p1.
  LoopDevice(const std::string& image, bool read_only, bool partitions = false) {
    testsupport::CommandResult r =
        Run(std::string("losetup -f --show ") + (read_only ? "-r " : "") +
            (partitions ? "-P " : "") + Quote(image) + " 2>&1");
    // The output may be an error message, since 2>&1 merges the streams, so it counts as a device
    // name only if it also names an existing block device. Otherwise device_ stays empty and the
    // tests skip.
    if (r.exit_code == 0 && std::filesystem::is_block_file(Trimmed(r.output))) {
      device_ = Trimmed(r.output);
    }
  }
  ~LoopDevice() {
    if (!device_.empty()) Run("losetup -d " + Quote(device_));
  }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A file system mounted on a folder, unmounted at the end.
class Mount {
 public:
  // Creates the folder with its missing parents, then mounts. Failure is not reported here: the
  // caller has to ask mounted() and skip, and the destructor then unmounts nothing.
  Mount(const std::string& what, const std::string& where, const std::string& options) {
    std::filesystem::create_directories(where);
    mounted_ =
        Run("mount " + options + " " + Quote(what) + " " + Quote(where) + " 2>&1").exit_code == 0;
    if (mounted_) where_ = where;
  }
  ~Mount() {
    // Lazily: a test may still hold files open there (an image of its machine).
    if (mounted_) Run("umount -l " + Quote(where_));
  }
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
  std::string where_;
};

// Locals of a test body go before the fixture's members, and in reverse order of declaration. A
// Mount declared after its LoopDevice is therefore unmounted before the device is detached.
class BlockDevice : public disktest::MachineTest {};

TEST_F(BlockDevice, LoopDeviceServesAndTakesSectors) {
  std::string image = testsupport::MakeDiskette(dir_, "a.img", 1440);
  testsupport::WriteSector(image, 2879, MarkedSector(2879));
  LoopDevice loop(image, false);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device can be attached here";
  Insert(pc::kSlotA, loop.device(), MediaKind::Diskette);
  const pc::host::Geometry& g = machine_.drives[pc::kSlotA]->geometry();
  EXPECT_EQ(g.cylinders, 80u);
  EXPECT_EQ(g.heads, 2u);
  EXPECT_EQ(g.sectors, 18u);
  EXPECT_EQ(machine_.drives[pc::kSlotA]->report_kind(), "block-device");
  pc::SectorBuffer buffer{};
  ASSERT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 79, 18, 1), buffer).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), MarkedSector(2879));
  ASSERT_TRUE(pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 2, 1), MarkedSector(1)).ok());
  EXPECT_EQ(testsupport::ReadSector(image, 1), MarkedSector(1));
}

TEST_F(BlockDevice, ReadOnlyLoopDeviceIsWriteProtected) {
  std::string image = testsupport::MakeDiskette(dir_, "a.img", 720);
  std::vector<std::uint8_t> original = testsupport::ReadSector(image, 0);
  LoopDevice loop(image, true);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device can be attached here";
  Insert(pc::kSlotA, loop.device(), MediaKind::Diskette);
  pc::SectorBuffer buffer{};
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 0, 0, 1, 1), buffer).ok());
  pc::DiskResult r = pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 1), MarkedSector(0));
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.status, 0x03);
  EXPECT_EQ(testsupport::ReadSector(image, 0), original);
}

TEST_F(BlockDevice, MountedDeviceIsRefused) {
  // Any file system will do; ext2 is the one a Linux kernel is surest to have.
  std::string image = dir_.File("a.img");
  // 2880 * 512 bytes, a standard diskette size, so the size gives no ground for the refusal
  // expected below.
  testsupport::MakeSparseFile(image, 1474560);
  testsupport::MustRun("mkfs.ext2 -q -F " + Quote(image));
  LoopDevice loop(image, false);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device can be attached here";
  // The mount table escapes the blank and the backslash; the message names the folder itself.
  const std::string where = dir_.File("mount point\\1");
  // In the mount table this folder ends in mount\040point\1341, so the message below matches only
  // if those octal escapes are decoded.
  Mount mount(loop.device(), where, "-t ext2");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  pc::HostError error;
  EXPECT_EQ(pc::host::DiskImage::Open(loop.device(), MediaKind::Diskette, std::nullopt, error),
            nullptr);
  EXPECT_EQ(error.text,
            loop.device() + ": the device is mounted on " + where + "; unmount it first");
}

// A disk image with one partition holding an ext2 file system.
std::string MakePartitionedDisk(const testsupport::TempDir& dir) {
  std::string image = dir.File("hd.img");
  testsupport::MakeSparseFile(image, 16 << 20);
  // With no size given, the partition runs from sector 2048 to the end of the 32768 sectors. The
  // two --no options keep sfdisk from treating the plain file as a disk in use by the kernel.
  testsupport::MustRun(
      "printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk --no-reread --no-tell-kernel -q " +
      Quote(image) + " >/dev/null");
  return image;
}

TEST_F(BlockDevice, DiskWithAMountedPartitionIsRefused) {
  std::string image = MakePartitionedDisk(dir_);
  LoopDevice loop(image, false, true);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device can be attached here";
  // The kernel puts a "p" before the partition number when the disk's name ends in a digit: loop0
  // gives loop0p1.
  std::string partition = loop.device() + "p1";
  if (!std::filesystem::is_block_file(partition) ||
      testsupport::Run("mkfs.ext2 -q -F " + Quote(partition) + " 2>&1").exit_code != 0) {
    GTEST_SKIP() << "no partition device here";
  }
  {
    // The inner block ends this mount before the disk is opened again below.
    Mount mount(partition, dir_.File("mnt"), "-t ext2");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    pc::HostError error;
    // The whole disk is opened while the mount table names its partition, so comparing the
    // device's own name with the table would not be enough.
    EXPECT_EQ(pc::host::DiskImage::Open(loop.device(), MediaKind::FixedDisk, std::nullopt, error),
              nullptr);
    EXPECT_EQ(error.text, loop.device() + ": the device is mounted on " + dir_.File("mnt") +
                              "; unmount it first");
  }
  // Unmounted, it is a disk like any other.
  pc::HostError error;
  EXPECT_NE(pc::host::DiskImage::Open(loop.device(), MediaKind::FixedDisk, std::nullopt, error),
            nullptr)
      << error.text;
}

TEST_F(BlockDevice, ImageFileMountedThroughALoopDeviceIsRefused) {
  std::string image = dir_.File("a.img");
  testsupport::MakeSparseFile(image, 1474560);
  testsupport::MustRun("mkfs.ext2 -q -F " + Quote(image));
  LoopDevice loop(image, false);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device can be attached here";
  {
    // Attached but not mounted: nothing stands in the way.
    pc::HostError error;
    EXPECT_NE(pc::host::DiskImage::Open(image, MediaKind::Diskette, std::nullopt, error), nullptr)
        << error.text;
  }
  Mount mount(loop.device(), dir_.File("mnt"), "-t ext2");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  pc::HostError error;
  // The mount table names the loop device, not the image file, so the refusal depends on finding
  // the way from the file to the device attached to it.
  EXPECT_EQ(pc::host::DiskImage::Open(image, MediaKind::Diskette, std::nullopt, error), nullptr);
  EXPECT_EQ(error.text, image + ": the image is mounted on " + dir_.File("mnt") + " (through " +
                            loop.device() + "); unmount it first");
}

class HostFileSystems : public disktest::MachineTest {};

TEST_F(HostFileSystems, ReadOnlyFileSystemMeansWriteProtected) {
  std::string where = dir_.File("ro");
  Mount mount("tmpfs", where, "-t tmpfs -o size=4m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
  std::string image = testsupport::MakeDiskette(dir_, "a.img", 720);
  std::filesystem::copy_file(image, where + "/a.img");
  std::string memory_file = where + "/mem.bin";
  testsupport::MakeSparseFile(memory_file, pc::host::kConventionalMemoryBytes);
  ASSERT_EQ(testsupport::Run("mount -o remount,ro " + Quote(where)).exit_code, 0);

  Insert(pc::kSlotA, where + "/a.img", MediaKind::Diskette);
  pc::DiskResult r = pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 1), MarkedSector(0));
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.status, 0x03);

  // A memory image there is read, and every store to it refused.
  pc::HostError error;
  machine_.memory = pc::host::OpenMemoryImage(memory_file, error);
  ASSERT_NE(machine_.memory, nullptr) << error.text;
  EXPECT_EQ(pc::PeekByte(0x0040, 0x0013), 0);
  EXPECT_FALSE(pc::PokeByte(0x0040, 0x0013, 1));
  EXPECT_EQ(pc::CompareAndSwap8(0x0040, 0x0010, std::array<std::uint8_t, 8>{},
                                std::array<std::uint8_t, 8>{1}),
            pc::SwapResult::Refused);
}

TEST_F(HostFileSystems, FullFileSystemIsAWriteFault) {
  std::string where = dir_.File("full");
  Mount mount("tmpfs", where, "-t tmpfs -o size=256k");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
  std::string image = where + "/a.img";
  testsupport::MakeSparseFile(image, 1474560);  // holes: its sectors need room when written
  testsupport::Run("dd if=/dev/zero of=" + Quote(where + "/filler") + " bs=4k 2>/dev/null");
  Insert(pc::kSlotC, image, MediaKind::FixedDisk);
  pc::DiskResult r =
      pc::BiosDiskWrite(DiskAddress(pc::kFirstFixedDisk, 0, 0, 1, 1), MarkedSector(0));
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.status, 0xCC);
  // Reading still works.
  pc::SectorBuffer buffer{};
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 0, 0, 1, 1), buffer).ok());
}

}  // namespace
