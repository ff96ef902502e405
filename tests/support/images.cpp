// Test helpers: scratch folders, image files and external tools.
#include "tests/support/images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp writes the generated name over the six X's in place, so it needs a writable buffer
  // holding the whole path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bootav-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo a write protection that a test set, so the folder can go.
  Run("chattr -R -i " + Quote(path_.string()) + " >/dev/null 2>&1");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// Wraps the text in single quotes, inside which sh expands nothing; a'b comes out as 'a'\''b'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted string cannot hold its own quote: close it, add an escaped quote, open it
      // again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

CommandResult Run(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return result;
  }
  char buf[4096];
  // Read until end of file before pclose, or a command with more output than the pipe holds could
  // not finish.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = pclose(pipe);
  // A shell ended by a signal gives -1, which no real exit status (0 to 255) can equal.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int WaitOrKill(pid_t pid, std::chrono::milliseconds limit) {
  // The steady clock keeps a change of the system time from stretching or cutting the limit.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 at once while the child still runs, so the loop can watch the deadline
    // itself.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "cannot wait for process " << pid;
      return -1;
    }
    // Tested after waitpid, so a child that has already ended is reaped normally even with a limit
    // of zero.
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "process " << pid << " did not end within " << limit.count() << " ms";
  return -1;
}

void MustRun(const std::string& command) {
  CommandResult r = Run(command);
  // ASSERT_EQ returns only from this function: the caller goes on after a failed command, so later
  // steps may meet a missing file.
  ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

std::string SumOf(const std::string& tool, const std::string& path) {
  const CommandResult r = Run(tool + " < " + Quote(path));
  EXPECT_EQ(r.exit_code, 0) << tool << " " << path << ": " << r.output;
  return r.output.substr(0, r.output.find(' '));
}

std::string ReadText(const std::string& path) {
  // When the file cannot be opened, nothing is inserted below and the result is an empty string,
  // with no test failure.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  // Opening at the end makes tellg give the file's size; the seek to 0 must then come before the
  // read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  // Read in one piece: a byte at a time, a fixed disk of megabytes takes seconds unoptimised.
  std::vector<std::uint8_t> bytes(in.good() ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // An empty vector passes here, so a file that did not open is reported only once, by the check
  // above.
  EXPECT_TRUE(in.good() || bytes.empty()) << "cannot read " << path;
  return bytes;
}

void WriteFile(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void MakeSparseFile(const std::string& path, std::uint64_t size) {
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  // resize_file needs an existing file, hence the stream above, which also drops old content and
  // is closed by its scope. The growth reads as zeros.
  std::filesystem::resize_file(path, size);
}

std::vector<std::uint8_t> ReadSector(const std::string& path, std::uint64_t lba) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba * 512));
  std::vector<std::uint8_t> sector(512);
  in.read(reinterpret_cast<char*>(sector.data()), 512);
  EXPECT_EQ(in.gcount(), 512) << "short read of sector " << lba << " of " << path;
  return sector;
}

void WriteSector(const std::string& path, std::uint64_t lba, std::span<const std::uint8_t> sector) {
  // Opening for both in and out keeps the rest of the image; out alone would truncate it. A
  // missing file is not created.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(lba * 512));
  out.write(reinterpret_cast<const char*>(sector.data()),
            static_cast<std::streamsize>(sector.size()));
  EXPECT_TRUE(out.good()) << "cannot write sector " << lba << " of " << path;
}

std::string MakeDiskette(const TempDir& dir, const std::string& name, unsigned kb) {
  std::string path = dir.File(name);
  const pc::layout::DisketteFormat* format = nullptr;
  for (const pc::layout::DisketteFormat& f : pc::layout::kDisketteFormats) {
    if (f.kilobytes == kb) format = &f;
  }
  if (format == nullptr) {
    ADD_FAILURE() << kb << " KB is no diskette format of platform/layout/diskette_formats.h";
    return path;
  }
  // Every field as the table gives it: mkfs.fat's own choice for a size is not always DOS's.
  char media[8];
  std::snprintf(media, sizeof media, "0x%02X", format->media);
  // -C makes the image file itself, with the size as the last argument in KB. --invariant and the
  // fixed volume ID keep the result the same from run to run.
  MustRun("mkfs.fat -C --invariant -i 12345678 -F 12 -g " + std::to_string(format->heads) + "/" +
          std::to_string(format->sectors_per_track) + " -M " + media + " -r " +
          std::to_string(format->root_entries) + " -s " +
          std::to_string(format->sectors_per_cluster) + " -f " + std::to_string(format->fat_count) +
          " -R " + std::to_string(format->reserved_sectors) + " " + Quote(path) + " " +
          std::to_string(kb) + " >/dev/null");
  return path;
}

std::string MakeFixedDisk(const TempDir& dir, const std::string& name, unsigned mb, bool fat32) {
  std::string path = dir.File(name);
  std::uint64_t sectors = std::uint64_t{mb} * 2048;
  MakeSparseFile(path, sectors * 512);
  // Whole cylinders, so that the table's end C/H/S tell the geometry.
  const std::uint64_t cylinder = kFixedDiskHeads * kFixedDiskSectorsPerTrack;
  const std::string start = std::to_string(kFixedDiskPartitionStart);
  // For 40 MiB there are 81920 sectors; 81 whole cylinders of 1008 make 81648, and less the 63
  // before the partition leaves 81585.
  std::uint64_t part = sectors / cylinder * cylinder - kFixedDiskPartitionStart;
  MustRun("printf 'label: dos\\nstart=" + start + ", size=" + std::to_string(part) +
          ", type=" + (fat32 ? "c" : "6") +
          ", bootable\\n' | sfdisk --no-reread --no-tell-kernel -q " + Quote(path) + " >/dev/null");
  // Must follow sfdisk, whose C/H/S values it replaces. The mkfs.fat call below starts at the
  // partition's offset and leaves sector 0 alone.
  SetPartitionChs(path, kFixedDiskHeads, kFixedDiskSectorsPerTrack);
  // --offset counts sectors, while the size at the end counts 1 KiB blocks, hence part / 2. -h
  // records the sectors before the partition in the BPB, matching the table's start.
  MustRun(std::string("mkfs.fat --invariant -i 12345678 ") + (fat32 ? "-F 32 -s 1" : "-F 16") +
          " --offset " + start + " -h " + start + " -g " + std::to_string(kFixedDiskHeads) + "/" +
          std::to_string(kFixedDiskSectorsPerTrack) + " " + Quote(path) + " " +
          std::to_string(part / 2) + " >/dev/null");
  return path;
}

void SetPartitionChs(const std::string& path, unsigned heads, unsigned sectors) {
  namespace layout = pc::layout;
  std::vector<std::uint8_t> mbr = ReadSector(path, 0);
  if (mbr.size() != layout::kSectorSize) return;
  for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
    const layout::PartitionEntry e = layout::ReadPartitionEntry(mbr, i);
    // A count of zero would also put the end one sector before the start.
    if (e.type == 0 || e.sectors == 0) continue;
    const std::size_t at = layout::kPartitionTable + i * layout::kPartitionEntrySize;
    layout::WriteChs(mbr, at + layout::kPartitionStartHead,
                     layout::ChsOfLba(e.start_lba, heads, sectors));
    // The last sector is start + count - 1, added in 64 bits so it cannot wrap. With 63 and 81585
    // it is LBA 81647: cylinder 80, head 15, sector 63 on a 16 x 63 disk.
    layout::WriteChs(mbr, at + layout::kPartitionEndHead,
                     layout::ChsOfLba(std::uint64_t{e.start_lba} + e.sectors - 1, heads, sectors));
  }
  // The whole sector goes back, so everything but the C/H/S fields stays as read.
  WriteSector(path, 0, mbr);
}

std::string ProgramPath(const std::string& name) {
  return std::string(BOOTAV_BINARY_DIR) + "/" + name + "/" + name;
}

int DescriptorsOpenForWriting(const std::string& path) {
  // The links in /proc/self/fd hold resolved absolute paths, so the name must be resolved too
  // before comparing. canonical throws if the file does not exist.
  const std::filesystem::path target = std::filesystem::canonical(path);
  int writable = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path reached = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor whose link cannot be read is passed over; pipes and sockets have link texts
    // that match no file path.
    if (ec || reached != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) != 0) continue;
      // The kernel prints the flags in octal: 0100002 has access bits 2, which is O_RDWR. stoul
      // skips the tab after the colon.
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) ++writable;
    }
  }
  return writable;
}

bool MappedForWriting(const std::string& path) {
  const std::string target = std::filesystem::canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // "start-end perms offset dev inode   path"
    if (line.size() < target.size() ||
        line.compare(line.size() - target.size(), target.size(), target) != 0) {
      continue;
    }
    // The permissions follow the first space: in "rw-s" the r is at perms + 1 and the w at perms +
    // 2.
    const std::size_t perms = line.find(' ');
    if (perms != std::string::npos && perms + 2 < line.size() && line[perms + 2] == 'w') {
      return true;
    }
  }
  return false;
}

const std::vector<InjectedWriteFault>& InjectedWriteFaults() {
  // "when=1+" fails every matching call from the first on. Each note begins with a colon because
  // it follows the image's path in the message.
  static const std::vector<InjectedWriteFault> faults = {
      {"fdatasync:error=EIO:when=1+", true,
       ": the flush to the disk failed: Input/output error; the sectors read back as written, so "
       "the write stands"},
      {"pwrite64:error=EIO:when=1+", false,
       ": the write failed: Input/output error; the sectors read back as they were: nothing is "
       "written"},
  };
  return faults;
}

std::string UnderStrace(const std::string& inject, const std::string& command) {
  // -f also traces child processes, and -o /dev/null keeps the trace out of the program's stderr,
  // which tests compare. The variable is set for strace and inherited by the program.
  return "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e inject=" + inject + " " + command;
}

std::string CaseName(const std::string& words) {
  std::string name;
  bool start = true;
  for (const char c : words) {
    if (c == '\'') continue;  // "R9's" is one word
    const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (alnum) {
      name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    }
    start = !alnum;
  }
  return name;
}

}  // namespace testsupport
