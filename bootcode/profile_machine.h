// The PC a record is profiled on: an x86 on Unicorn in real mode, with 1 MiB of memory and the
// 64 KiB above it that segment arithmetic reaches, a vector table whose every code vector points
// at a one-byte stub of the simulated BIOS, and the hooks that watch the record run.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bootcode/profile.h"

namespace bootcode {

inline constexpr std::uint32_t kMappedSize = 0x110000;
inline constexpr std::uint32_t kPageSize = 0x1000;
inline constexpr std::uint32_t kPages = kMappedSize / kPageSize;
inline constexpr std::uint32_t kLineSize = 64;  // granule of the record of where code ran
inline constexpr std::uint32_t kLines = kMappedSize / kLineSize;
inline constexpr std::uint32_t kBootAddress = 0x7C00;
inline constexpr std::uint32_t kRecordSize = pc::layout::kSectorSize;
inline constexpr std::uint32_t kVectorCount = 256;
inline constexpr std::uint32_t kVectorTableSize = kVectorCount * 4;

// The BIOS data area (segment 0040h) fields this BIOS keeps.
inline constexpr std::uint32_t kBiosData = pc::kBiosDataSegment << 4;
inline constexpr std::uint32_t kEquipmentWord = kBiosData + 0x10;
inline constexpr std::uint32_t kBaseMemoryWord = kBiosData + pc::kBaseMemoryOffset;
inline constexpr std::uint32_t kShiftFlags = kBiosData + 0x17;
inline constexpr std::uint32_t kKeyBufferHead = kBiosData + 0x1A;
inline constexpr std::uint32_t kKeyBufferTail = kBiosData + 0x1C;
inline constexpr std::uint16_t kKeyBufferStart = 0x1E;
inline constexpr std::uint32_t kVideoMode = kBiosData + 0x49;
inline constexpr std::uint32_t kVideoColumns = kBiosData + 0x4A;
inline constexpr std::uint32_t kVideoPageSize = kBiosData + 0x4C;
inline constexpr std::uint32_t kCrtcPort = kBiosData + 0x63;
inline constexpr std::uint32_t kTimerTicks = kBiosData + 0x6C;
inline constexpr std::uint32_t kFixedDiskCount = kBiosData + 0x75;
inline constexpr std::uint32_t kVideoRows = kBiosData + 0x84;
inline constexpr std::uint16_t kBaseMemoryKb = 640;
// One diskette drive, an 80x25 colour display.
inline constexpr std::uint16_t kEquipment = 0x0021;

inline constexpr std::uint32_t kTextScreen = 0xB8000;
inline constexpr std::uint32_t kTextScreenSize = 80 * 25 * 2;
inline constexpr std::uint16_t kBlankCell = 0x0720;

// The BIOS in segment F000h: the stubs, the tables the data vectors point at (where the AT BIOS
// kept them), its reset and power-on entries and its model byte.
inline constexpr std::uint16_t kBiosSegment = 0xF000;
inline constexpr std::uint16_t kStubOffset = 0x1000;  // stub of vector n at F000:1000+n
inline constexpr std::uint32_t kStubs = (std::uint32_t{kBiosSegment} << 4) + kStubOffset;
inline constexpr std::uint8_t kIret = 0xCF;
inline constexpr std::uint16_t kFixedDiskTableOffset = 0xE401;
inline constexpr std::uint16_t kPowerOnOffset = 0xE05B;
inline constexpr std::uint16_t kDisketteTableOffset = 0xEFC7;
inline constexpr std::uint16_t kVideoTableOffset = 0xF0A4;
inline constexpr std::uint16_t kGraphicsCharsOffset = 0xFA6E;
inline constexpr std::uint32_t kResetEntry = 0xFFFF0;
inline constexpr std::uint32_t kPowerOnEntry = (std::uint32_t{kBiosSegment} << 4) + kPowerOnOffset;
inline constexpr std::uint32_t kModelByte = 0xFFFFE;
inline constexpr std::uint8_t kModelAt = 0xFC;

// The vectors a resident program takes over, and those that point at tables.
inline constexpr std::array<std::uint8_t, 5> kCodeVectors = {0x08, 0x09, 0x13, 0x1C, 0x21};
inline constexpr std::array<std::uint8_t, 6> kDataVectors = {0x1D, 0x1E, 0x1F, 0x41, 0x43, 0x46};

// The clock runs a tick for every this many instructions (a real one took some 16 times as
// many): a wait of a few seconds at a prompt ends within the budget.
inline constexpr std::uint64_t kInstructionsPerTick = 1000;
// Code that starts with this many zero bytes is zero-filled memory, not a program.
inline constexpr std::uint32_t kZeroCodeRun = 16;
// A copy of the record may differ from it in this many bytes at most (1/8).
inline constexpr std::uint32_t kCopyTolerance = kRecordSize / 8;

inline constexpr std::uint16_t kCarryFlag = 0x0001;
inline constexpr std::uint16_t kZeroFlag = 0x0040;
inline constexpr std::uint16_t kTrapFlag = 0x0100;
inline constexpr std::uint16_t kInterruptFlag = 0x0200;

constexpr std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset) {
  return (std::uint32_t{segment} << 4) + offset;
}
// Whether `bytes` (at least 512) is a copy of `record` within kCopyTolerance; the count of
// differing bytes in `differing`.
bool CopiesRecord(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> record,
                  std::uint32_t* differing = nullptr);

// A run that ended before it began, or without a word from the emulator.
Behaviour Ended(End end, std::string text);

// A Behaviour as bytes, and back (false for bytes that are not a whole one).
std::vector<std::uint8_t> Pack(const Behaviour& behaviour);
bool Unpack(std::span<const std::uint8_t> bytes, Behaviour& behaviour);

// A child process that makes profiles for its parent (profile_worker.cpp): the parent sends a
// record, serves the child's sector reads from its own DiskAccess, and gets the Behaviour back.
// A child that the emulator took down, or that ran past the time limit, ends its run as
// kEmulatorError; the next run starts a new one.
class Worker {
 public:
  using Job = std::function<Behaviour(std::span<const std::uint8_t> record, const DiskAccess& disk,
                                      std::uint8_t drive)>;
  Worker(Job job, std::uint32_t time_limit_ms) : job_(std::move(job)), limit_(time_limit_ms) {}
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  Behaviour Run(std::span<const std::uint8_t> record, const DiskAccess& disk, std::uint8_t drive);

 private:
  bool Start();
  // Ends the channel and reaps the child, killed first when `kill`: its wait status.
  int Retire(bool kill);
  [[noreturn]] void Serve(int channel);

  Job job_;
  std::uint32_t limit_;
  int pid_ = -1;
  int owner_ = -1;    // the process that started the child
  int channel_ = -1;  // a socket pair's end: a write to a dead child fails, and raises no SIGPIPE
};

// A call that reached a stub: the caller's registers and where its flags wait on the stack.
struct Frame {
  BiosCall call;
  std::uint32_t flags_at = 0;  // the FLAGS word the stub's IRET restores
  std::uint8_t ah() const { return call.function(); }
  std::uint8_t al() const { return static_cast<std::uint8_t>(call.ax & 0xFF); }
  std::uint8_t dl() const { return static_cast<std::uint8_t>(call.dx & 0xFF); }
};

class Profiler::Machine {
 public:
  explicit Machine(const Options& options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  Behaviour Run(std::span<const std::uint8_t> record, const DiskAccess& disk, std::uint8_t drive);

 private:
  // A sector range the record read into memory.
  struct Loaded {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint64_t lba = 0;
  };
  // The machine at one instruction: the same state seen twice means the record loops forever.
  struct State {
    std::uint32_t linear = 0;
    std::uint64_t memory = 0;  // memory_hash_
    std::uint64_t clock = 0;   // clock_reads_
    std::uint64_t at = 0;      // instruction count
    std::array<std::uint64_t, 15> registers{};
  };

  // Hooks.
  static void OnCode(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void OnBlock(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void OnInterrupt(uc_engine* uc, std::uint32_t number, void* self);
  static void OnWrite(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                      std::int64_t value, void* self);
  static bool OnInvalid(uc_engine* uc, void* self);
  void Step(std::uint32_t linear);
  void Deliver(std::uint8_t number, bool exception);

  // The engine, and the run.
  void Open();
  void Close();
  void Reset(std::span<const std::uint8_t> record);
  void Stop(End end, std::string text, FarPointer at);
  void StopHere(End end, std::string text, std::uint32_t linear);
  bool RepeatsState(std::uint32_t linear);
  void ReadState(State& state, std::uint32_t linear);
  const Loaded* LoadedAt(std::uint32_t linear) const;
  void Finish(uc_err error);
  void FindCopies();
  Target TargetOf(std::uint32_t linear) const;

  // Memory and registers.
  std::uint64_t ByteHash(std::uint32_t at, std::uint8_t value) const;
  void Change(std::uint32_t at, std::uint8_t value);  // before memory_[at] becomes `value`
  // Stores of the BIOS: into the state's hash, and the code translated from the bytes dropped.
  void Store(std::uint32_t linear, std::span<const std::uint8_t> bytes);
  void StoreRam(std::uint32_t linear, std::span<const std::uint8_t> bytes);
  void Store16(std::uint32_t linear, std::uint16_t value);
  std::uint16_t Load16(std::uint32_t linear) const;
  std::uint16_t Reg(int id);
  void SetReg(int id, std::uint16_t value);

  // The simulated BIOS (profile_bios.cpp).
  struct DiskAnswer {
    std::uint8_t ah = 0;
    std::uint8_t al = 0;
    bool carry = false;
  };
  void Serve(std::uint8_t number);
  void Record(const Frame& frame);
  void SetFlag(Frame& frame, std::uint16_t flag, bool set);
  void Print(std::uint8_t ch, std::uint32_t times = 1);
  void Video(Frame& frame);
  void Keyboard(Frame& frame);
  void Clock(Frame& frame);
  void System(Frame& frame);
  std::uint32_t Ticks() const;
  void Disk(Frame& frame);
  DiskAnswer DiskCall(Frame& frame);
  DiskAnswer Transfer(DiskAddress& address, std::uint8_t function, std::uint8_t al);
  DiskAnswer ExtendedCall(Frame& frame, std::uint8_t function);
  DiskAnswer DriveParameters(Frame& frame);
  DiskAddress& RegisterAddress(Frame& frame);
  bool Addressed(DiskAddress& address) const;
  std::uint8_t ReadSectors(DiskAddress& address);
  void RecordWrite(WriteKind kind, const DiskAddress& address, std::uint32_t stride);

  uc_engine* uc_ = nullptr;
  uc_context* fresh_cpu_ = nullptr;
  std::uint64_t fresh_cr0_ = 0;
  int runs_ = 0;  // on this engine
  std::vector<std::uint8_t> memory_;
  bool used_ = false;  // by a run: memory_ is no longer all zero
  Options options_;

  // The run under way.
  const DiskAccess* disk_ = nullptr;
  std::uint8_t drive_ = 0;
  SectorBuffer record_{};
  std::array<std::uint8_t, kVectorTableSize> vectors_at_start_{};
  Behaviour behaviour_;
  bool stopped_ = false;
  bool exception_pending_ = false;
  std::uint64_t hash_key_ = 0;
  std::uint64_t memory_hash_ = 0;  // of the changes since the run began
  // Reads and changes of the clock: a loop that reads it sees time pass, and never repeats.
  std::uint64_t clock_reads_ = 0;
  std::bitset<kPages> dirty_;       // written during the run
  std::bitset<kLines> code_lines_;  // holding code the engine translated
  std::vector<Loaded> loaded_;
  std::uint32_t loaded_low_ = kMappedSize;  // the bounds of everything in loaded_
  std::uint32_t loaded_high_ = 0;
  State saved_;
  std::uint64_t next_save_ = 1;
  std::uint64_t last_key_poll_ = 0;
  bool key_polled_ = false;
  std::uint8_t last_disk_status_ = 0;
  std::uint32_t tick_base_ = 0;
};

}  // namespace bootcode
