// Input reading, the scratch folder, sparse images and run checks shared by the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/run/drive_options.h"

namespace fuzz {

// Past the end it gives 0 and stays where it is. The wider reads are built on it, so an input of
// any length decodes to a complete run, with zeros for what is absent.
std::uint8_t Reader::U8() {
  return at_ < size_ ? data_[at_++] : 0;
}

std::uint16_t Reader::U16() {
  // The low byte is read in a statement of its own because C++ does not fix which operand of | is
  // evaluated first. The bytes 34 12 give 1234h.
  std::uint16_t lo = U8();
  return static_cast<std::uint16_t>(lo | (U8() << 8));
}

std::uint32_t Reader::U32() {
  // Low word first, for the same reason: 78 56 34 12 gives 12345678h.
  std::uint32_t lo = U16();
  return lo | (std::uint32_t{U16()} << 16);
}

void Reader::Bytes(std::span<std::uint8_t> out) {
  for (std::uint8_t& b : out) b = U8();
}

// Unlike Bytes, this does not pad: with 3 bytes left, a request for 10 returns a string of 3.
std::string Reader::Text(std::size_t n) {
  std::size_t take = std::min(n, size_ - std::min(at_, size_));
  std::string s(reinterpret_cast<const char*>(data_ + at_), take);
  at_ += take;
  return s;
}

// A view into the input, not a copy, and the position does not move.
std::span<const std::uint8_t> Reader::rest() const {
  return at_ < size_ ? std::span<const std::uint8_t>(data_ + at_, size_ - at_)
                     : std::span<const std::uint8_t>();
}

namespace {

std::string scratch_dir, state_dir;

void RemoveScratch() {
  for (const std::string* dir : {&scratch_dir, &state_dir}) {
    if (dir->empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
}

// The null test comes first because getenv returns null for a variable that is not set.
bool Writable(const char* dir) {
  struct stat st;
  return dir != nullptr && *dir != '\0' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir, W_OK) == 0;
}

// A new folder "bootav-fuzz-XXXXXX" (`what` is for the message) under $TMPDIR, else /dev/shm,
// else /tmp, removed at exit.
std::string MakeFolder(const char* what) {
  const char* root = std::getenv("TMPDIR");
  if (!Writable(root)) root = Writable("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(root) + "/bootav-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "fuzz: cannot make a %s folder under %s: %s\n", what, root,
                 std::strerror(errno));
    std::abort();
  }
  static const bool removed_at_exit = std::atexit(RemoveScratch) == 0;
  (void)removed_at_exit;
  return pattern;
}

}  // namespace

const std::string& Scratch() {
  if (scratch_dir.empty()) scratch_dir = MakeFolder("scratch");
  return scratch_dir;
}

const std::string& StateHome() {
  if (state_dir.empty()) {
    state_dir = MakeFolder("state");
    setenv("XDG_STATE_HOME", state_dir.c_str(), 1);
  }
  return state_dir;
}

// The old working folder is kept as an open descriptor, not as a path, so the destructor can
// return to it without looking up a name.
InScratch::InScratch() : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (previous_ < 0 || chdir(Scratch().c_str()) != 0) {
    Fail("cannot enter the scratch folder", Scratch() + ": " + std::strerror(errno));
  }
}

InScratch::~InScratch() {
  if (fchdir(previous_) != 0) Fail("cannot leave the scratch folder", std::strerror(errno));
  close(previous_);
}

std::string ScratchFile(std::string_view name) {
  return Scratch() + "/" + std::string(name);
}

// Names without their folder, in whatever order readdir gives them. A folder that cannot be opened
// counts as empty.
std::vector<std::string> ScratchEntries() {
  std::vector<std::string> names;
  DIR* d = opendir(Scratch().c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

void ClearScratch() {
  // The names are collected before the first removal, so the folder does not change while it is
  // being read. The folder itself stays, and removal errors are ignored.
  for (const std::string& n : ScratchEntries()) {
    std::error_code ec;
    std::filesystem::remove_all(Scratch() + "/" + n, ec);
  }
}

// Copies the bytes page by page and drops what falls past the fixed size: 512 bytes put 100 bytes
// before the end store only 100. The image never grows.
void SparseFile::Put(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && offset + i < size_) {
    const std::uint64_t at = offset + i;
    // The piece ends at the nearest of three limits: the end of the page, of the input bytes or of
    // the image.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kPage - at % kPage, bytes.size() - i, size_ - at}));
    std::vector<std::uint8_t>& page = pages_[at / kPage];
    // A page touched for the first time is filled out to its full length with zeros, so At,
    // WriteTo and Changes can index any stored page without checking its size.
    if (page.empty()) page.assign(kPage, 0);
    std::memcpy(page.data() + at % kPage, bytes.data() + i, n);
    i += n;
  }
}

// A page that was never put reads as zeros. The offset is not compared with the size, so a caller
// that cares about the end has to test it first.
std::uint8_t SparseFile::At(std::uint64_t offset) const {
  auto it = pages_.find(offset / kPage);
  return it == pages_.end() ? 0 : it->second[offset % kPage];
}

void SparseFile::WriteTo(const std::string& path) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create a scratch image", path + ": " + std::strerror(errno));
  // This sets the full length at once; only pages that were put are then written, and the rest can
  // stay holes. That keeps a 32 MiB disk cheap.
  bool ok = ftruncate(fd, static_cast<off_t>(size_)) == 0;
  for (const auto& [index, page] : pages_) {
    std::uint64_t at = index * kPage;
    // The last page is cut at the size, since writing it whole could make the file longer than the
    // image.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPage, size_ - at));
    ok = ok && pwrite(fd, page.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  if (close(fd) != 0 || !ok) Fail("cannot write a scratch image", path);
}

// Compares the file with the image held in memory and returns the offsets of differing bytes, at
// most limit of them. The image must have been written to that path first; a file that is gone is
// a failure, not a change.
std::vector<std::uint64_t> SparseFile::Changes(const std::string& path, std::size_t limit) const {
  std::vector<std::uint64_t> changed;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("a scratch image disappeared", path);
  struct stat st;
  if (fstat(fd, &st) != 0) Fail("cannot stat a scratch image", path);
  const std::uint64_t now = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t common = std::min(now, size_);
  // Only the parts that hold data can differ from holes; a file system without SEEK_DATA gives
  // the whole file as data, which is slower but the same answer.
  std::vector<std::uint8_t> buffer(kPage);
  off_t pos = 0;
  while (static_cast<std::uint64_t>(pos) < common && changed.size() < limit) {
    off_t data = lseek(fd, pos, SEEK_DATA);
    // No data after this position, or none within the common length, ends the comparison.
    if (data < 0 || static_cast<std::uint64_t>(data) >= common) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(common);
    std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), common);
    // Starts at a page boundary, so the buffer lines up with one stored page even if the data
    // begins inside it.
    for (std::uint64_t at = static_cast<std::uint64_t>(data) / kPage * kPage;
         at < end && changed.size() < limit; at += kPage) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPage, common - at));
      if (pread(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        Fail("cannot read back a scratch image", path);
      }
      auto it = pages_.find(at / kPage);
      static const std::vector<std::uint8_t> kZeros(kPage, 0);
      const std::uint8_t* want_page = it == pages_.end() ? kZeros.data() : it->second.data();
      // Pages that match as a whole skip the byte loop, which is the usual case.
      if (std::memcmp(buffer.data(), want_page, n) == 0) continue;
      for (std::size_t i = 0; i < n && changed.size() < limit; ++i) {
        std::uint8_t want = it == pages_.end() ? 0 : it->second[i];
        if (buffer[i] != want) changed.push_back(at + i);
      }
    }
    pos = static_cast<off_t>(end);
  }
  close(fd);
  // Every offset between the two lengths counts as changed, whether the file grew or shrank: an
  // image of 1024 bytes whose file is now 1536 gives 1024 to 1535, up to the limit.
  for (std::uint64_t at = common; at < std::max(now, size_) && changed.size() < limit; ++at) {
    changed.push_back(at);
  }
  return changed;
}

SparseFile ReadDiskImage(Reader& in, std::uint64_t min_sectors, std::uint64_t max_sectors) {
  std::uint64_t sectors = in.U32();
  if (sectors < min_sectors || sectors > max_sectors) {
    // A count in range is kept as given, so an input can name an exact size; others are folded in.
    // With 1 to 5760 sectors, 2880 stays 2880 and 5761 becomes 1 + 5761 % 5760 = 2. The minimum
    // must be at least 1, as the count is a divisor below.
    sectors = min_sectors + sectors % (max_sectors - min_sectors + 1);
  }
  SparseFile image(sectors * pc::kSectorSize);
  const unsigned records = in.U8() % 32;
  std::vector<std::uint8_t> sector(pc::kSectorSize);
  // Each record is a sector number and 512 bytes of content. A record cut short by the end of the
  // input is filled with zeros, and a later one for the same sector replaces the earlier.
  for (unsigned r = 0; r < records && !in.empty(); ++r) {
    std::uint64_t lba = in.U32() % sectors;
    in.Bytes(sector);
    image.Put(lba * pc::kSectorSize, sector);
  }
  return image;
}

SparseFile ReadMemoryImage(Reader& in) {
  constexpr std::uint32_t kMiB = 0x100000;
  std::uint32_t length = in.U32();
  // Most dumps are the whole MiB; a short one is damaged or cut.
  if (length == 0 || length > kMiB) length = kMiB;
  SparseFile memory(length);
  std::vector<std::uint8_t> bda(256), top(512);
  in.Bytes(bda);
  in.Bytes(top);
  // The BIOS data area, whose base memory word decides where the next block goes.
  memory.Put(0x400, bda);
  std::uint32_t kb = pc::Get16(bda, pc::kBaseMemoryOffset);
  // The second block goes where the reported base memory ends: 639 KB puts it at 9FC00h. The
  // remainder wraps larger values, so 1024 KB gives 0, and Put drops what a short dump has no room
  // for.
  memory.Put((std::uint64_t{kb} * 1024) % kMiB, top);
  return memory;
}

namespace {

// A copy of standard error made before any redirection of it, -1 until one is made.
int real_stderr = -1;

}  // namespace

}  // namespace fuzz

// The sanitizers' hooks for where their reports go (weak: a build without them has none).
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
extern "C" void __sanitizer_set_report_path(const char* path) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace fuzz {
namespace {

// The sanitizers' reports go to a copy of standard error, which a redirection of standard error
// leaves alone. A forked child, whose descriptor that is not, writes its report to a file of its
// own instead: PREFIX.PID for BOOTAV_FUZZ_CHILD_REPORTS=PREFIX, else in a folder beside the
// scratch folder that goes with it at exit.
std::string child_reports;

void RemoveChildReports() {
  std::error_code ec;
  std::filesystem::remove_all(child_reports, ec);
}

void ReportsToCopyOfStderr() {
  if (real_stderr >= 0) return;
  real_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (__sanitizer_set_report_fd == nullptr || __sanitizer_set_report_path == nullptr) return;
  const char* prefix = std::getenv("BOOTAV_FUZZ_CHILD_REPORTS");
  if (prefix != nullptr && *prefix != '\0') {
    __sanitizer_set_report_path(prefix);
  } else {
    child_reports = Scratch() + "-child-reports";
    if (mkdir(child_reports.c_str(), 0700) != 0) {
      Fail("cannot make the folder of children's reports", child_reports);
    }
    std::atexit(RemoveChildReports);
    __sanitizer_set_report_path((child_reports + "/report").c_str());
  }
  const int for_reports = dup(STDERR_FILENO);
  if (for_reports >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(for_reports)));
  }
}

}  // namespace

void SetUpForkedChildren() {
  static bool done = false;
  if (done) return;
  done = true;
  // libFuzzer's hook on a sanitizer's report writes the input as a crash of the target: in a
  // child, whose crash the code under test contains, it is not one.
  if (__sanitizer_set_death_callback != nullptr) {
    pthread_atfork(nullptr, nullptr, [] { __sanitizer_set_death_callback(nullptr); });
  }
  const char* prefix = std::getenv("BOOTAV_FUZZ_CHILD_REPORTS");
  if (prefix != nullptr && *prefix != '\0') ReportsToCopyOfStderr();
}

QuietStderr::QuietStderr() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
  ReportsToCopyOfStderr();
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) {
    Fail("cannot send standard error to /dev/null", std::strerror(errno));
  }
  close(null);
}

QuietStderr::~QuietStderr() {
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

OpenedImage OpenImage(std::string_view name, std::span<const std::uint8_t> bytes,
                      pc::MediaKind kind) {
  ClearScratch();
  OpenedImage image{ScratchFile(name), SparseFile(bytes.size()), nullptr, {}, ""};
  image.written.Put(0, bytes);
  image.written.WriteTo(image.path);
  const std::string& path = image.path;
  pc::HostError error;
  image.disk = pc::host::DiskImage::Open(path, kind, {}, error);
  image.refusal = error.text;
  pc::host::DiskImage* disk = image.disk.get();
  std::vector<std::uint8_t>& sectors = image.sectors;
  if (!disk) {
    if (error.text.rfind(path + ": ", 0) != 0 || error.text.find('\n') != std::string::npos ||
        error.exit_code != pc::kExitCannotOpen) {
      Fail("a refused image has no one-line reason that names it, and exit code 3", error.text);
    }
    return image;
  }
  const pc::Geometry& g = disk->geometry();
  const std::uint64_t count = disk->sector_count();
  const std::string shape = std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" +
                            std::to_string(g.sectors) + ", " + std::to_string(count) +
                            " sectors, " + std::string(disk->report_kind());
  if (g.heads < 1 || g.heads > 256 || g.sectors < 1 || g.sectors > 63 || g.cylinders < 1) {
    Fail("an opened image has a geometry no BIOS can address", shape);
  }
  // The sectors in transfers of up to 64, as the BIOS takes them; a container's recorded errors
  // read as a disk gives them.
  constexpr std::uint32_t kTransfer = 64;
  sectors.assign(count * pc::kSectorSize, 0);
  for (std::uint64_t lba = 0; lba < count; lba += kTransfer) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTransfer, count - lba));
    std::span<std::uint8_t> out =
        std::span(sectors).subspan(lba * pc::kSectorSize, n * pc::kSectorSize);
    const pc::DiskStatus status = disk->Read(lba, n, out);
    if (status != pc::DiskStatus::Success && status != pc::DiskStatus::CrcError &&
        status != pc::DiskStatus::SectorNotFound) {
      Fail("a sector of an opened image reads with a status no disk gives",
           shape + ", lba " + std::to_string(lba));
    }
    // What a failed transfer left is not data the medium holds.
    if (status != pc::DiskStatus::Success) std::fill(out.begin(), out.end(), 0);
  }
  pc::SectorBuffer one{};
  if (disk->Read(count, 1, one) != pc::DiskStatus::SectorNotFound) {
    Fail("a read past the end does not fail", shape);
  }
  const std::string_view kind_word = disk->report_kind();
  if (count > 0 && kind_word != "file" && kind_word != "fixed-vhd" &&
      disk->Write(0, 1, one) != pc::DiskStatus::WriteProtected) {
    Fail("a container takes a write", shape);
  }
  return image;
}

void CloseImage(OpenedImage& image) {
  image.disk.reset();
  if (!image.written.Changes(image.path).empty()) Fail("opening an image changed its file");
  if (ScratchEntries().size() != 1) Fail("opening an image left files behind");
}

void Fail(std::string_view what, const std::string& detail) {
  // Past a redirection of standard error, to the one the fuzzer's log is.
  const int fd = real_stderr >= 0 ? real_stderr : STDERR_FILENO;
  dprintf(fd, "\n==== fuzz invariant broken: %.*s\n%s\n", static_cast<int>(what.size()),
          what.data(), detail.c_str());
  std::abort();
}

// Reads the first trace line for the letter. A line starting "DOS drive C: on 80, sectors 63"
// gives BIOS drive 80h and start 63; a letter with no line gives nullopt.
std::optional<TracedVolume> FindVolume(const pc::RunResult& r, char letter) {
  const std::string head = std::string("DOS drive ") + letter + ": on ";
  for (const std::string& line : r.trace) {
    if (line.rfind(head, 0) != 0) continue;
    TracedVolume v;
    v.bios_drive = static_cast<std::uint8_t>(std::strtoul(line.c_str() + head.size(), nullptr, 16));
    std::size_t s = line.find(", sectors ");
    // 10 is the length of ", sectors ". Without that piece the start keeps its default.
    if (s != std::string::npos) v.start = std::strtoull(line.c_str() + s + 10, nullptr, 10);
    return v;
  }
  return std::nullopt;
}

std::string Describe(const pc::RunResult& r, const std::vector<std::string>& args) {
  std::string d = "args:";
  // The brackets make empty arguments and spaces visible.
  for (const std::string& a : args) d += " [" + a + "]";
  d += "\nexit " + std::to_string(r.exit_code) + "\nstderr: " + r.stderr_text + "\nscreen:\n" +
       r.stdout_text;
  return d;
}

// Pass ran as false for a run that shows no program screen; the exit code and stderr are checked
// either way.
void CheckRunShape(const pc::RunResult& r, std::span<const int> exits, std::string_view program,
                   bool ran) {
  const std::string who(program);
  if (ran && r.cells.size() != std::size_t{pc::kScreenColumns} * pc::kScreenRows) {
    Fail("the screen is not 80x25", who + ": " + std::to_string(r.cells.size()) + " cells");
  }
  // Columns and rows count from 1, so 80 and 25 are still on the screen.
  if (ran && (r.cursor_column < 1 || r.cursor_column > pc::kScreenColumns || r.cursor_row < 1 ||
              r.cursor_row > pc::kScreenRows)) {
    Fail("the cursor is off the screen", who + ": column " + std::to_string(r.cursor_column) +
                                             " row " + std::to_string(r.cursor_row));
  }
  if (std::find(exits.begin(), exits.end(), r.exit_code) == exits.end()) {
    Fail("the run ended with an undocumented exit code",
         who + ": " + std::to_string(r.exit_code) + "\n" + r.stderr_text + r.stdout_text);
  }
  // Each line of stderr is one message of the host, the program's name first.
  std::string prefix;
  // Messages carry the name in lower case, while a caller may pass it in capitals, as the probe
  // does.
  for (char c : program) prefix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  prefix += ": ";
  const std::string& e = r.stderr_text;
  // Every line must start with the prefix and end in a newline, so an unfinished last line fails
  // too. Empty stderr passes.
  for (std::size_t at = 0; at < e.size();) {
    std::size_t end = e.find('\n', at);
    if (end == std::string::npos || e.compare(at, prefix.size(), prefix) != 0) {
      Fail("stderr holds a line that is not one message of the host", who + ": " + e);
    }
    at = end + 1;
  }
  int rows = 0;
  for (char c : r.stdout_text) rows += c == '\n';
  if (ran && rows != pc::kScreenRows) {
    Fail("the printed screen does not have 25 rows", who + ":\n" + r.stdout_text);
  }
}

// Tokens are joined with nothing between them. The alphabet must not be empty, and once the input
// runs out its first token repeats.
std::string Answers(Reader& in, std::span<const std::string_view> alphabet, std::size_t count) {
  std::string keys;
  for (std::size_t i = 0; i < count; ++i) keys += alphabet[in.U8() % alphabet.size()];
  return keys;
}

}  // namespace fuzz

namespace fuzz {
namespace {

const char* const kSlotFiles[WholeRun::kSlots] = {"fda.img", "fdb.img", "hda.img", "hdb.img"};
// Versions on both sides of each change the programs and DOS make by version.
const char* const kDosVersions[] = {"2.10", "3.00", "3.20", "3.30",  "3.31", "4.00",
                                    "5.00", "6.22", "7.10", "10.00", "99.99"};
constexpr std::uint64_t kMaxDisketteSectors = 5760;  // 2.88 MB
constexpr std::uint64_t kMinFixedSectors = 64;
constexpr std::uint64_t kMaxFixedSectors = 65536;  // 32 MiB: FAT16 volumes, sparse on tmpfs

}  // namespace

std::string WholeRun::DiskPath(int slot) {
  return ScratchFile(kSlotFiles[slot]);
}

std::string WholeRun::MemoryPath() {
  return ScratchFile("memory.bin");
}

// Call it after Execute, which writes the file to compare with. Neighbouring offsets in one sector
// are merged: 0, 5 and 513 give sectors 0 and 1. A slot without a disk gives an empty list.
std::vector<std::uint64_t> WholeRun::ChangedSectors(int slot) const {
  std::vector<std::uint64_t> sectors;
  if (!disks[static_cast<std::size_t>(slot)]) return sectors;
  for (std::uint64_t at : disks[static_cast<std::size_t>(slot)]->Changes(DiskPath(slot))) {
    std::uint64_t s = at / pc::kSectorSize;
    if (sectors.empty() || sectors.back() != s) sectors.push_back(s);
  }
  return sectors;
}

std::vector<std::uint64_t> WholeRun::ChangedMemory() const {
  return memory.Changes(MemoryPath());
}

// Execute empties the folder before each run, so any name found here that is not an image was made
// by that run.
std::vector<std::string> WholeRun::ExtraFiles() {
  std::vector<std::string> extra;
  for (const std::string& name : ScratchEntries()) {
    bool image = name == "memory.bin";
    for (const char* f : kSlotFiles) image = image || name == f;
    if (!image) extra.push_back(name);
  }
  return extra;
}

std::string List(const std::vector<std::uint64_t>& v) {
  std::string s;
  // Prints at most 16 numbers; a list of 20 ends in " ... (20)".
  for (std::size_t i = 0; i < v.size() && i < 16; ++i) s += " " + std::to_string(v[i]);
  if (v.size() > 16) s += " ... (" + std::to_string(v.size()) + ")";
  return s;
}

int SlotOf(std::uint8_t bios_drive) {
  return static_cast<int>(pc::SlotOfBiosDrive(bios_drive).value_or(pc::kSlotD));
}

WholeRun ReadWholeRun(Reader& in, std::span<const std::string_view> arguments,
                      std::span<const std::string_view> alphabet) {
  WholeRun run;
  const std::uint8_t cfg = in.U8();
  const std::uint8_t dos = in.U8();
  const std::uint16_t c = in.U16();
  const std::uint8_t h = in.U8(), s = in.U8();
  const std::uint16_t kb = in.U16();
  const std::size_t nkeys = in.U8() % 32;
  std::string keys;
  for (std::size_t i = 0; i < nkeys; ++i) {
    std::string_view token = alphabet[in.U8() % alphabet.size()];
    if (token == "Y" || token == "y") run.any_yes = true;
    keys += token;
  }
  run.disks[pc::kSlotA] = ReadDiskImage(in, 1, kMaxDisketteSectors);
  run.disks[pc::kSlotC] = ReadDiskImage(in, kMinFixedSectors, kMaxFixedSectors);
  if (cfg & 0x08) run.disks[pc::kSlotB] = ReadDiskImage(in, 1, kMaxDisketteSectors);
  if (cfg & 0x10) run.disks[pc::kSlotD] = ReadDiskImage(in, kMinFixedSectors, kMaxFixedSectors);
  run.memory = ReadMemoryImage(in);

  for (int slot = 0; slot < WholeRun::kSlots; ++slot) {
    if (!run.disks[static_cast<std::size_t>(slot)]) continue;
    run.args.emplace_back(pc::kDriveOptions[static_cast<std::size_t>(slot)].image);
    run.args.push_back(WholeRun::DiskPath(slot));
  }
  if (cfg & 0x20) {
    run.args.push_back("--hda-chs");
    run.args.push_back(std::to_string(1 + c % 1024) + "," + std::to_string(1 + h % 255) + "," +
                       std::to_string(1 + s % 63));
  }
  run.args.push_back("--memory");
  run.args.push_back(WholeRun::MemoryPath());
  // A short image reads FFh past its end.
  auto byte = [&](std::uint64_t at) { return at < run.memory.size() ? run.memory.At(at) : 0xFF; };
  run.base_memory_kb = static_cast<std::uint16_t>(byte(0x413) | (byte(0x414) << 8));
  if (cfg & 0x40) {
    run.base_memory_kb = static_cast<std::uint16_t>(1 + kb % 1023);
    run.args.push_back("--memory-kb");
    run.args.push_back(std::to_string(run.base_memory_kb));
  }
  if (cfg & 0x80) {
    run.read_only = true;
    run.args.push_back("--read-only");
  }
  // Thousands of runs a second would each leave an undo journal in the user's state folder.
  run.args.push_back("--no-undo");
  run.args.push_back("--dos");
  run.args.push_back(kDosVersions[dos % std::size(kDosVersions)]);
  run.args.push_back("--keys");
  run.args.push_back(keys);
  run.args.push_back("--");
  std::size_t pick = cfg & 0x07;
  if (pick < arguments.size()) {
    run.argument = arguments[pick];
  } else {
    // A word of printable characters from the input.
    for (char ch : in.Text(in.U8() % 12)) {
      run.argument += static_cast<char>(0x21 + static_cast<std::uint8_t>(ch) % 94);
    }
  }
  if (!run.argument.empty()) run.args.push_back(run.argument);
  return run;
}

// Leaves the files in place after the run, because ChangedSectors, ChangedMemory and ExtraFiles
// look at them. The next call clears them.
pc::RunResult Execute(const pc::ProgramInfo& program, const WholeRun& run) {
  ClearScratch();
  for (int slot = 0; slot < WholeRun::kSlots; ++slot) {
    if (run.disks[static_cast<std::size_t>(slot)]) {
      run.disks[static_cast<std::size_t>(slot)]->WriteTo(WholeRun::DiskPath(slot));
    }
  }
  run.memory.WriteTo(WholeRun::MemoryPath());
  // Entered before the run, so a file the program makes in its working folder lands in the scratch
  // folder, where ExtraFiles finds it.
  InScratch here;
  pc::RunResult r = pc::RunScripted(program, run.args);
  // BOOTAV_FUZZ_SHOW=1 prints every run, to see where an input leads.
  if (std::getenv("BOOTAV_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "%s\n", Describe(r, run.args).c_str());
  }
  return r;
}

}  // namespace fuzz
