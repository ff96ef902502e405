// What an unknown boot record's code does when it runs: the record is started at 0000:7C00 on an
// emulated CPU over a small simulated BIOS, and everything it asks of the BIOS, writes to the
// disk, prints, hooks or copies is recorded until it hands over, stops or loops.
//
// This is advice for a researcher, never a verdict: the simulated PC is simple (no timer
// interrupts, one disk, a clock that runs fast), and code that looks for a real machine may
// behave otherwise on one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/api/bios.h"

namespace bootcode {

using pc::SectorBuffer;

// The disk the record came from, read-only: the BIOS serves the record's reads from `read` and
// never writes anything to it.
struct DiskGeometry {
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors = 0;  // per track
};
struct DiskAccess {
  std::uint64_t sector_count = 0;
  DiskGeometry geometry;
  // Copies sector `lba` (below sector_count) into `out`; false when it cannot be read. Called in
  // the caller's process, for an isolated run too (its child asks for each sector it reads).
  std::function<bool(std::uint64_t lba, SectorBuffer& out)> read;
};

struct Options {
  std::uint64_t instruction_budget = 1'000'000;
  // Unicorn 2.0.1 aborts the whole process on some instructions it cannot translate (a far CALL
  // through a register, some LOCK prefixes...), which any damaged record may hold: the runs
  // happen in a child process, which the emulator can take down alone; such a run ends as
  // kEmulatorError. In-process runs save the round trips (tens of microseconds a record), and
  // such a record ends the caller.
  bool isolated = true;
  std::uint32_t time_limit_ms = 10'000;  // of an isolated run, which is then stopped
  // The date and time INT 1Ah AH=02h/04h answer: payloads that wait for a date see this one.
  std::uint16_t year = 1990;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
};

struct FarPointer {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  constexpr std::uint32_t linear() const { return (std::uint32_t{segment} << 4) + offset; }
  friend bool operator==(const FarPointer&, const FarPointer&) = default;
};
// "0000:7C00"
std::string Format(const FarPointer& p);
// A linear address as segment:offset: in the first 64 KiB with segment 0 ("0000:0600"), above
// with the offset below 16 ("9FC0:0000").
FarPointer PointerTo(std::uint32_t linear);

// Where a disk call went: C/H/S for the classic functions, LBA for the extended ones (and the
// LBA that a C/H/S address comes to on this disk's geometry, when it lies on the disk).
struct DiskAddress {
  std::uint8_t drive = 0;
  bool extended = false;  // INT 13h AH=4xh: addressed by LBA through a packet
  std::uint32_t cylinder = 0;
  std::uint32_t head = 0;
  std::uint32_t sector = 0;
  bool on_disk = false;  // the address and count lie within the disk
  std::uint64_t lba = 0;
  std::uint32_t count = 0;  // sectors
  FarPointer buffer;
};

// One call that reached the simulated BIOS: through the vector table, so a call the program
// made through its own hook shows here once its handler chained on.
struct BiosCall {
  std::uint8_t interrupt = 0;
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
  FarPointer caller;           // where the BIOS returns to
  bool cpu_exception = false;  // delivered by the CPU (divide error, ...), not by an INT
  bool disk = false;           // an INT 13h transfer: `address` is set
  DiskAddress address;
  std::uint8_t status = 0;  // AH of an INT 13h answer: 0 = done
  std::uint8_t function() const { return static_cast<std::uint8_t>(ax >> 8); }
};

// A write the record attempted (not performed; the BIOS answered it as done when the address
// lay on the disk).
enum class WriteKind { kWrite, kWriteLong, kFormat, kExtendedWrite };
struct DiskWrite {
  WriteKind kind = WriteKind::kWrite;
  DiskAddress address;
  // The data is a copy of the record itself, or what the disk already holds there.
  bool copies_record = false;
  bool same_as_disk = false;
};

enum class VectorKind {
  kCode,  // 08h, 09h, 13h, 1Ch, 21h: what a resident program hooks
  kData,  // 1Dh, 1Eh, 1Fh, 41h, 43h, 46h: tables, not code
  kOther,
};
enum class Target {
  kTakenMemory,  // the base memory the record took from the top
  kCopy,         // a copy of the record
  kRecord,       // the record where the BIOS loaded it
  kLoaded,       // a sector the record read
  kBios,
  kMemory,  // anywhere else
};
struct VectorChange {
  std::uint8_t number = 0;
  VectorKind kind = VectorKind::kOther;
  FarPointer before;
  FarPointer after;
  Target target = Target::kMemory;
};

// The record's 512 bytes found again away from 0000:7C00: at least 7/8 of them equal, so that a
// copy which keeps its variables (a saved vector) still counts.
struct SelfCopy {
  std::uint32_t linear = 0;
  std::uint32_t differing_bytes = 0;
  bool from_disk = false;  // it lies where the record read sectors
};

enum class End {
  kHandOver,       // back at 0000:7C00 after loading
  kLoadedCode,     // ran into a sector it had loaded
  kInt18,          // INT 18h reached the BIOS: no bootable disk
  kInt19,          // INT 19h reached the BIOS: bootstrap again
  kReboot,         // jumped to the BIOS reset entry
  kHalt,           // HLT
  kKeyWait,        // waits for a key
  kRepeatedState,  // the machine came back to a state it had been in: it never ends
  kZeroCode,       // ran into zero-filled memory
  kInvalidInstruction,
  kBudget,  // still running when the instruction budget ran out
  kEmulatorError,
  kNotRun,  // the record could not be started
};

struct Behaviour {
  End end = End::kNotRun;
  std::string end_text;            // the end told in words, with its address
  FarPointer end_at;               // CS:IP of the instruction that would have run next
  std::uint64_t instructions = 0;  // run by the record's code (the BIOS's own not counted)

  std::vector<BiosCall> bios_calls;  // the first kMaxCalls
  std::uint64_t bios_call_count = 0;
  std::vector<DiskWrite> disk_writes;  // the first kMaxCalls
  std::uint64_t disk_write_count = 0;
  std::string text;  // what it printed, as code page 437 bytes (the first kMaxText)

  std::uint16_t base_memory_start_kb = 0;
  std::uint16_t base_memory_end_kb = 0;
  std::vector<VectorChange> vectors;
  std::vector<SelfCopy> copies;
  // The base memory went down and a code vector points into the taken memory or a copy.
  bool resident = false;

  static constexpr std::size_t kMaxCalls = 1000;
  static constexpr std::size_t kMaxText = 16384;
};

// Runs `record` (512 bytes) as the BIOS would boot it from `disk` as BIOS drive `drive`. This
// sets up an emulator, and a child process for an isolated run (some milliseconds): for many
// records, keep a Profiler.
Behaviour Profile(std::span<const std::uint8_t> record, const DiskAccess& disk, std::uint8_t drive,
                  const Options& options = {});

class Worker;

// The same, keeping one emulator (and for isolated runs its child process) for many records;
// each run starts from a fresh machine all the same. Not for several threads at once. The
// emulator is made at the first run, and for isolated runs in the child only: a process that
// keeps a Profiler and meets no unknown code never holds one, nor do the processes it forks.
class Profiler {
 public:
  explicit Profiler(Options options = {});
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  Behaviour Run(std::span<const std::uint8_t> record, const DiskAccess& disk, std::uint8_t drive);

 private:
  class Machine;
  Machine& machine();
  Options options_;
  std::unique_ptr<Machine> machine_;  // made at the first run that needs it
  std::unique_ptr<Worker> worker_;    // of isolated runs
};

}  // namespace bootcode
