// What every fuzz target shares: reading the input, a scratch folder, sparse image files made
// from the input and checked for changes afterwards, and the report of a broken invariant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/program.h"
#include "platform/devices/drive_slots.h"
#include "platform/host/media/disk_image.h"

namespace fuzz {

// The fuzz input read front to back; past its end every read gives zeros, so that any input is a
// whole description.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  // Fills `out`, zeros past the end.
  void Bytes(std::span<std::uint8_t> out);
  // Up to `n` bytes as a string (fewer at the end of the input).
  std::string Text(std::size_t n);
  bool empty() const { return at_ >= size_; }
  std::span<const std::uint8_t> rest() const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The folder a target may write to: under $TMPDIR, else /dev/shm, else /tmp; made once and removed
// at exit.
const std::string& Scratch();
// Makes the scratch folder the current directory for its life (a program's DOS files and the
// relative names of a command line land there); the fuzzer's own relative paths stay valid
// outside it.
class InScratch {
 public:
  InScratch();
  ~InScratch();
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  int previous_;
};
// A state folder of the process's own, beside the scratch folder and removed at exit like it,
// made $XDG_STATE_HOME: the undo key of the journals a target writes goes there, never to the
// user's ~/.local/state, and stays while the scratch folder is cleared between inputs.
const std::string& StateHome();
// Path of a file in the scratch folder.
std::string ScratchFile(std::string_view name);
// Removes everything in the scratch folder (files a run left: BOOT.VIR, traces, WAV files).
void ClearScratch();
// Names of the files in the scratch folder.
std::vector<std::string> ScratchEntries();

// A file's intended content, kept as the pages that are not all zero.
class SparseFile {
 public:
  static constexpr std::size_t kPage = 4096;
  explicit SparseFile(std::uint64_t size = 0) : size_(size) {}
  std::uint64_t size() const { return size_; }
  // Stores `bytes` at `offset`, clipped to the file's size.
  void Put(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint8_t At(std::uint64_t offset) const;
  // Creates or replaces `path` with this content (holes where it is zero). Aborts on failure.
  void WriteTo(const std::string& path) const;
  // Offsets of the bytes that `path` now holds differently (at most `limit` of them); a file
  // whose size changed reports every offset past the shorter length as changed.
  std::vector<std::uint64_t> Changes(const std::string& path, std::size_t limit = 1 << 16) const;

 private:
  std::uint64_t size_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
};

// A disk image from the input: a size in sectors, then records of an LBA and one sector's bytes.
//   sectors:u32  records:u8  { lba:u32  data:512 }...
// The size is brought into [min_sectors, max_sectors] (diskettes keep an exact size that the
// seeds give: 720, 2880 ...), an LBA is taken modulo the size.
SparseFile ReadDiskImage(Reader& in, std::uint64_t min_sectors, std::uint64_t max_sectors);
// A memory image from the input: its length (1 MiB or shorter), the BIOS data area (0400h-04FFh)
// and 512 bytes at the top of the base memory that the data area reports.
//   length:u32  bda:256  top:512
SparseFile ReadMemoryImage(Reader& in);

// Standard error goes nowhere while it lives (a reader that says a line per input would flood
// the fuzzer's log); the sanitizers' reports and Fail still reach the real standard error.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};
// For a target whose code forks a child that may crash (the decoder of the diskette containers):
// the child's sanitizer report is no crash of the target's (libFuzzer's hook is gone in a forked
// child), and the child sends its standard error, the report with it, to /dev/null (or, once a
// QuietStderr was made in the process, to a folder of their own that goes at exit); with
// BOOTAV_FUZZ_CHILD_REPORTS set to PREFIX, the report goes to the file PREFIX.PID instead: how a
// crash of the decoder is told to be libdsk's or the wrapper's. Once per process.
void SetUpForkedChildren();

// The bytes as the file `name` in the (cleared) scratch folder, opened as a drive's image of
// `kind` does, and what every medium must then be: refused with one line that starts with the path
// and exit code 3, or served with a geometry a BIOS can address, every sector read with a status a
// disk can give, a read past the end failing, and a write to a container (any kind but raw files
// and fixed VHDs) refused as to a write-protected disk.
struct OpenedImage {
  std::string path;
  SparseFile written;
  std::unique_ptr<pc::host::DiskImage> disk;  // null when refused
  std::vector<std::uint8_t> sectors;          // as read, zeros where a read failed
  std::string refusal;
};
OpenedImage OpenImage(std::string_view name, std::span<const std::uint8_t> bytes,
                      pc::MediaKind kind);
// Closes the image and checks that opening and reading it changed its file and left no other.
void CloseImage(OpenedImage& image);

// Reports the broken invariant with what it saw and aborts (the fuzzer keeps the input).
[[noreturn]] void Fail(std::string_view what, const std::string& detail = "");

// The volume that DOS gave a letter, as the run's trace shows it ("DOS drive C: on 80h, sectors
// 63-4031"): BIOS drive and first sector (0 for a diskette).
struct TracedVolume {
  std::uint8_t bios_drive = 0;
  std::uint64_t start = 0;
};
std::optional<TracedVolume> FindVolume(const pc::RunResult& r, char letter);

// What must hold after every run: an exit code from `exits`, stderr empty or whole lines that
// each begin with the program's name, and when the program `ran`, a screen of 80x25 cells with
// the cursor on it, printed as 25 rows.
void CheckRunShape(const pc::RunResult& r, std::span<const int> exits, std::string_view program,
                   bool ran);

// A key script of `count` tokens picked by the input from `alphabet`.
std::string Answers(Reader& in, std::span<const std::string_view> alphabet, std::size_t count);

// A whole run of a program over drives and memory made from the input:
//   cfg:u8  dos:u8  chs:(c:u16 h:u8 s:u8)  memory_kb:u16  keys:(n:u8 token:u8...)
//   fda  hda  [fdb]  [hdb]  memory
// cfg bits 0-2 pick the DOS command line from `arguments` (7: a word of the input), bit 3 adds
// fdb, bit 4 hdb, bit 5 gives --hda-chs, bit 6 --memory-kb, bit 7 --read-only.
struct WholeRun {
  static constexpr int kSlots = static_cast<int>(pc::kDriveSlotCount);  // by drive slot
  std::array<std::optional<SparseFile>, kSlots> disks;
  SparseFile memory;
  std::vector<std::string> args;
  std::string argument;    // the DOS command line
  bool any_yes = false;    // a "Y" or "y" among the keys
  bool read_only = false;  // --read-only: no image or memory file may change at all
  // Whether the run may change an image or the memory: a Y was typed and --read-only not given.
  bool writes_allowed() const { return any_yes && !read_only; }
  std::uint16_t base_memory_kb = 0;  // what the BIOS reports: --memory-kb, else the image's word

  static std::string DiskPath(int slot);
  static std::string MemoryPath();
  // The sectors of slot's image that the run changed.
  std::vector<std::uint64_t> ChangedSectors(int slot) const;
  std::vector<std::uint64_t> ChangedMemory() const;
  // Files in the scratch folder other than the images.
  static std::vector<std::string> ExtraFiles();
};
WholeRun ReadWholeRun(Reader& in, std::span<const std::string_view> arguments,
                      std::span<const std::string_view> alphabet);
// Writes the images and runs the program, scripted.
pc::RunResult Execute(const pc::ProgramInfo& program, const WholeRun& run);

// " 1 2 3" of the first few numbers, for failure reports.
std::string List(const std::vector<std::uint64_t>& v);
// Slot of a BIOS drive number.
int SlotOf(std::uint8_t bios_drive);

// Short description of a run for failure reports.
std::string Describe(const pc::RunResult& r, const std::vector<std::string>& args);

}  // namespace fuzz

// The entry points a target defines (libFuzzer's; the replay test renames them per target).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
