// The run of a record on Unicorn: the machine it starts on, the hooks that deliver its interrupts
// through the vector table and stop it where its own part of the boot ends, and what is read off
// the memory afterwards (the vectors, the memory word, the copies of the record).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <utility>

#include "bootcode/profile_machine.h"

namespace bootcode {
namespace {

// The registers that make up the CPU's state (with the address of the instruction); their values
// are read into 64-bit slots whatever their width, each zeroed first.
constexpr std::array<int, 15> kStateRegisters = {
    UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,    UC_X86_REG_ESI,
    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,
    UC_X86_REG_DS,  UC_X86_REG_ES,  UC_X86_REG_SS,  UC_X86_REG_FS,     UC_X86_REG_GS};

constexpr std::uint8_t kHlt = 0xF4;
constexpr std::uint8_t kIntImmediate = 0xCD;
constexpr std::uint8_t kInt3 = 0xCC;
constexpr std::uint8_t kInto = 0xCE;

// An anchor of a copy is a 16-byte piece of the record with some variety in it: zero fill or
// padding would be found all over memory.
constexpr std::uint32_t kAnchorSize = 16;
constexpr std::size_t kAnchorVariety = 4;
// Records run on one engine before it is made anew (it costs about as much as one run).
constexpr int kRunsPerEngine = 64;
// Past this many places to compare, memory is full of the record's pieces: the rest are left.
constexpr std::size_t kMaxCopyCandidates = 4096;

void Put16(std::vector<std::uint8_t>& memory, std::uint32_t at, std::uint16_t value) {
  pc::Put16(memory, at, value);
}

void PutVector(std::vector<std::uint8_t>& memory, std::uint8_t number, FarPointer target) {
  Put16(memory, number * 4u, target.offset);
  Put16(memory, number * 4u + 2, target.segment);
}

FarPointer VectorIn(std::span<const std::uint8_t> table, std::uint8_t number) {
  return {pc::Get16(table, number * 4u + 2), pc::Get16(table, number * 4u)};
}

VectorKind KindOf(std::uint8_t number) {
  if (std::find(kCodeVectors.begin(), kCodeVectors.end(), number) != kCodeVectors.end())
    return VectorKind::kCode;
  if (std::find(kDataVectors.begin(), kDataVectors.end(), number) != kDataVectors.end())
    return VectorKind::kData;
  return VectorKind::kOther;
}

}  // namespace

Behaviour Ended(End end, std::string text) {
  Behaviour ended;
  ended.end = end;
  ended.end_text = std::move(text);
  return ended;
}

std::string Format(const FarPointer& p) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", p.segment, p.offset);
  return text;
}

FarPointer PointerTo(std::uint32_t linear) {
  if (linear <= 0xFFFF) return {0, static_cast<std::uint16_t>(linear)};
  return {static_cast<std::uint16_t>(linear >> 4), static_cast<std::uint16_t>(linear & 0xF)};
}

bool CopiesRecord(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> record,
                  std::uint32_t* differing) {
  if (bytes.size() < kRecordSize || record.size() < kRecordSize) return false;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < kRecordSize; ++i) count += bytes[i] != record[i];
  if (differing != nullptr) *differing = count;
  return count <= kCopyTolerance;
}

Profiler::Machine::Machine(const Options& options)
    : memory_(kMappedSize), options_(options), hash_key_(std::random_device{}()) {
  hash_key_ = (hash_key_ << 32) ^ std::random_device{}();
  Open();
}

Profiler::Machine::~Machine() {
  Close();
}

void Profiler::Machine::Open() {
  if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return;
  }
  // The memory is this process's own buffer: the hooks read the code and the stack from it
  // directly, which costs nothing next to a call into the engine.
  if (uc_mem_map_ptr(uc_, 0, kMappedSize, UC_PROT_ALL, memory_.data()) != UC_ERR_OK) {
    uc_close(uc_);
    uc_ = nullptr;
    return;
  }
  uc_hook hook = 0;
  uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this, 1, 0);
  uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnBlock), this, 1, 0);
  uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1, 0);
  uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnWrite), this, 1, 0);
  uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&OnInvalid), this, 1, 0);
  // The CPU as the engine made it: each run starts from it, whatever the last record did to its
  // registers.
  if (uc_context_alloc(uc_, &fresh_cpu_) == UC_ERR_OK) uc_context_save(uc_, fresh_cpu_);
  uc_reg_read(uc_, UC_X86_REG_CR0, &fresh_cr0_);
  runs_ = 0;
}

void Profiler::Machine::Close() {
  if (fresh_cpu_ != nullptr) uc_context_free(fresh_cpu_);
  fresh_cpu_ = nullptr;
  if (uc_ == nullptr) return;
  // The engine keeps a bitmap of each page whose code the program kept writing to, which
  // uc_close forgets: dropping the translations frees them.
  uc_ctl_remove_cache(uc_, 0, kMappedSize);
  uc_close(uc_);
  uc_ = nullptr;
}

std::uint16_t Profiler::Machine::Reg(int id) {
  std::uint64_t value = 0;
  uc_reg_read(uc_, id, &value);
  return static_cast<std::uint16_t>(value);
}

void Profiler::Machine::SetReg(int id, std::uint16_t value) {
  std::uint64_t wide = value;
  uc_reg_write(uc_, id, &wide);
}

std::uint16_t Profiler::Machine::Load16(std::uint32_t linear) const {
  if (linear + 1 >= kMappedSize) return 0;
  return pc::Get16(memory_, linear);
}

void Profiler::Machine::Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) {
  // The BIOS's own segment is ROM: what the BIOS would store there is lost, and the stub that
  // is running stays as it is.
  constexpr std::uint32_t kRomStart = std::uint32_t{kBiosSegment} << 4, kRomEnd = 0x100000;
  const auto end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{linear} + bytes.size(), kMappedSize));
  const auto part = [&](std::uint32_t from, std::uint32_t to) {
    if (from < to) StoreRam(from, bytes.subspan(from - linear, to - from));
  };
  part(linear, std::min(end, kRomStart));
  part(std::max(linear, kRomEnd), end);
}

// The memory's part of the machine's state is a sum over its bytes of a keyed hash of each
// address and value, kept up to date at each change: a store undone later leaves the sum as it
// was, so a loop that writes and restores a byte still shows as repeating.
std::uint64_t Profiler::Machine::ByteHash(std::uint32_t at, std::uint8_t value) const {
  std::uint64_t x = hash_key_ ^ ((std::uint64_t{at} << 8) | value);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

void Profiler::Machine::Change(std::uint32_t at, std::uint8_t value) {
  memory_hash_ += ByteHash(at, value) - ByteHash(at, memory_[at]);
}

void Profiler::Machine::StoreRam(std::uint32_t linear, std::span<const std::uint8_t> bytes) {
  if (std::equal(bytes.begin(), bytes.end(), memory_.begin() + linear)) return;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (memory_[linear + i] != bytes[i]) Change(static_cast<std::uint32_t>(linear + i), bytes[i]);
  }
  std::copy(bytes.begin(), bytes.end(), memory_.begin() + linear);
  const std::uint32_t last = linear + static_cast<std::uint32_t>(bytes.size()) - 1;
  for (std::uint32_t page = linear / kPageSize; page <= last / kPageSize; ++page) dirty_.set(page);
  // Code translated from the old bytes must not run in place of the new ones. Most stores (the
  // stack of an interrupt, the flags it returns) fall where no code ran: dropping translations
  // is not cheap.
  for (std::uint32_t line = linear / kLineSize; line <= last / kLineSize; ++line) {
    if (code_lines_.test(line)) {
      uc_ctl_remove_cache(uc_, linear, last + 1);
      break;
    }
  }
}

void Profiler::Machine::Store16(std::uint32_t linear, std::uint16_t value) {
  const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(value & 0xFF),
                                             static_cast<std::uint8_t>(value >> 8)};
  Store(linear, bytes);
}

void Profiler::Machine::Reset(std::span<const std::uint8_t> record) {
  // Memory no run has used is zero already: in the child of an isolated run, clearing it would
  // only copy the caller's pages.
  if (used_) std::fill(memory_.begin(), memory_.end(), 0);
  used_ = true;
  for (std::uint32_t n = 0; n < kVectorCount; ++n) {
    memory_[kStubs + n] = kIret;
    PutVector(memory_, static_cast<std::uint8_t>(n),
              {kBiosSegment, static_cast<std::uint16_t>(kStubOffset + n)});
  }
  PutVector(memory_, 0x1D, {kBiosSegment, kVideoTableOffset});
  PutVector(memory_, 0x1E, {kBiosSegment, kDisketteTableOffset});
  PutVector(memory_, 0x1F, {0, 0});  // no table of the upper 128 characters until DOS loads one
  PutVector(memory_, 0x41, {kBiosSegment, kFixedDiskTableOffset});
  PutVector(memory_, 0x43, {kBiosSegment, kGraphicsCharsOffset});
  PutVector(memory_, 0x46, {kBiosSegment, kFixedDiskTableOffset});

  const bool fixed = drive_ >= pc::kFirstFixedDisk;
  const DiskGeometry& g = disk_->geometry;
  Put16(memory_, kEquipmentWord, kEquipment);
  Put16(memory_, kBaseMemoryWord, kBaseMemoryKb);
  Put16(memory_, kKeyBufferHead, kKeyBufferStart);
  Put16(memory_, kKeyBufferTail, kKeyBufferStart);
  memory_[kVideoMode] = 3;
  Put16(memory_, kVideoColumns, 80);
  Put16(memory_, kVideoPageSize, 0x1000);
  Put16(memory_, kCrtcPort, 0x3D4);
  memory_[kVideoRows] = 24;
  memory_[kFixedDiskCount] = fixed ? 1 : 0;
  for (std::uint32_t cell = 0; cell < kTextScreenSize; cell += 2)
    Put16(memory_, kTextScreen + cell, kBlankCell);

  // The 1.44 MB drive's table, with the sectors per track of the disk when it is a diskette.
  const std::uint8_t diskette_sectors =
      !fixed && g.sectors > 0 && g.sectors < 256 ? static_cast<std::uint8_t>(g.sectors) : 18;
  const std::array<std::uint8_t, 11> diskette = {
      0xDF, 0x02, 0x25, 0x02, diskette_sectors, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x08};
  std::copy(diskette.begin(), diskette.end(),
            memory_.begin() + Linear(kBiosSegment, kDisketteTableOffset));
  // The AT's fixed disk table: cylinders, heads, no precompensation, landing zone, sectors.
  const std::uint32_t table = Linear(kBiosSegment, kFixedDiskTableOffset);
  const auto cylinders = static_cast<std::uint16_t>(std::min<std::uint32_t>(g.cylinders, 1024));
  Put16(memory_, table, cylinders);
  memory_[table + 2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(g.heads, 255));
  Put16(memory_, table + 5, 0xFFFF);
  memory_[table + 8] = g.heads > 8 ? 0x08 : 0x00;
  Put16(memory_, table + 12, cylinders);
  memory_[table + 14] = static_cast<std::uint8_t>(std::min<std::uint32_t>(g.sectors, 63));
  // JMP F000:E05B at the reset entry, as on every PC.
  const std::array<std::uint8_t, 5> reset = {0xEA, kPowerOnOffset & 0xFF, kPowerOnOffset >> 8,
                                             kBiosSegment & 0xFF, kBiosSegment >> 8};
  std::copy(reset.begin(), reset.end(), memory_.begin() + kResetEntry);
  memory_[kModelByte] = kModelAt;

  std::copy_n(record.begin(), kRecordSize, memory_.begin() + kBootAddress);
  std::copy_n(record.begin(), kRecordSize, record_.begin());
  std::copy_n(memory_.begin(), kVectorTableSize, vectors_at_start_.begin());

  if (fresh_cpu_ != nullptr) uc_context_restore(uc_, fresh_cpu_);
  // Every block translated from the last record's memory. (Flushing all the engine's
  // translations instead costs some ten milliseconds.)
  uc_ctl_remove_cache(uc_, 0, kMappedSize);
  for (int id : kStateRegisters) SetReg(id, 0);
  SetReg(UC_X86_REG_SP, static_cast<std::uint16_t>(kBootAddress));
  SetReg(UC_X86_REG_DX, drive_);
  SetReg(UC_X86_REG_EFLAGS, kInterruptFlag | 0x0002);

  behaviour_ = Behaviour{};
  behaviour_.base_memory_start_kb = kBaseMemoryKb;
  stopped_ = false;
  exception_pending_ = false;
  memory_hash_ = 0;
  clock_reads_ = 0;
  dirty_.reset();
  code_lines_.reset();
  loaded_.clear();
  loaded_low_ = kMappedSize;
  loaded_high_ = 0;
  saved_ = State{};
  saved_.linear = kMappedSize;  // no state saved yet: no address matches
  next_save_ = 1;
  last_key_poll_ = 0;
  key_polled_ = false;
  last_disk_status_ = 0;
  tick_base_ = 0;
}

Behaviour Profiler::Machine::Run(std::span<const std::uint8_t> record, const DiskAccess& disk,
                                 std::uint8_t drive) {
  // A new engine now and then: the old one keeps every block it translated in a buffer that
  // only grows (by some 40 KB a record). And after a record that left real mode, which may have
  // left the engine's address translation behind it too, where restoring the registers does not
  // reach.
  if (uc_ != nullptr) {
    std::uint64_t cr0 = 0;
    uc_reg_read(uc_, UC_X86_REG_CR0, &cr0);
    if (cr0 != fresh_cr0_ || runs_ >= kRunsPerEngine) {
      Close();
      Open();
    }
  }
  ++runs_;
  if (uc_ == nullptr) return Ended(End::kNotRun, "not run: the CPU emulator cannot be opened");
  disk_ = &disk;
  drive_ = drive;
  Reset(record);
  const uc_err error = uc_emu_start(uc_, kBootAddress, kMappedSize + 1, 0, 0);
  Finish(error);
  disk_ = nullptr;
  return std::move(behaviour_);
}

void Profiler::Machine::Stop(End end, std::string text, FarPointer at) {
  if (stopped_) return;
  stopped_ = true;
  behaviour_.end = end;
  behaviour_.end_text = std::move(text);
  behaviour_.end_at = at;
  uc_emu_stop(uc_);
}

void Profiler::Machine::StopHere(End end, std::string text, std::uint32_t linear) {
  const std::uint16_t cs = Reg(UC_X86_REG_CS);
  const FarPointer at{cs, static_cast<std::uint16_t>(linear - (std::uint32_t{cs} << 4))};
  Stop(end, text + " at " + Format(at), at);
}

void Profiler::Machine::OnCode(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Machine*>(self)->Step(static_cast<std::uint32_t>(address));
}

// Each block the engine translated and runs: where a store of the BIOS must drop translations.
void Profiler::Machine::OnBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  auto* m = static_cast<Machine*>(self);
  if (address >= kMappedSize || size == 0) return;
  const std::uint64_t last = std::min<std::uint64_t>(address + size - 1, kMappedSize - 1);
  for (std::uint64_t line = address / kLineSize; line <= last / kLineSize; ++line)
    m->code_lines_.set(static_cast<std::size_t>(line));
}

const Profiler::Machine::Loaded* Profiler::Machine::LoadedAt(std::uint32_t linear) const {
  if (linear < loaded_low_ || linear >= loaded_high_) return nullptr;
  // The latest load of a place is what stands there.
  for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it)
    if (linear >= it->begin && linear < it->end) return &*it;
  return nullptr;
}

// Before each instruction: the ends that a place tells, the budget, then the instruction counts.
void Profiler::Machine::Step(std::uint32_t linear) {
  if (stopped_ || linear >= kMappedSize) return;
  if (linear >= kStubs && linear < kStubs + kVectorCount) {
    Serve(static_cast<std::uint8_t>(linear - kStubs));
    return;
  }
  if (linear == kBootAddress && !loaded_.empty()) {
    const Loaded* there = LoadedAt(linear);
    StopHere(End::kHandOver,
             there != nullptr
                 ? "jumps to the sector it loaded there from LBA " + std::to_string(there->lba)
                 : std::string("jumps back to its own start after loading"),
             linear);
    return;
  }
  if (const Loaded* there = LoadedAt(linear)) {
    const std::uint64_t lba = there->lba + (linear - there->begin) / kRecordSize;
    StopHere(End::kLoadedCode, "runs the sector it loaded from LBA " + std::to_string(lba), linear);
    return;
  }
  if (linear == kResetEntry || linear == kPowerOnEntry) {
    StopHere(End::kReboot, "restarts the PC: jumps to the BIOS's reset entry", linear);
    return;
  }
  if (behaviour_.instructions >= options_.instruction_budget) {
    StopHere(End::kBudget,
             "still running after " + std::to_string(behaviour_.instructions) + " instructions",
             linear);
    return;
  }
  if (memory_[linear] == 0 && linear + kZeroCodeRun <= kMappedSize &&
      std::all_of(memory_.begin() + linear, memory_.begin() + linear + kZeroCodeRun,
                  [](std::uint8_t b) { return b == 0; })) {
    StopHere(End::kZeroCode, "runs into zero-filled memory", linear);
    return;
  }
  if (memory_[linear] == kHlt) {
    const bool interrupts = (Reg(UC_X86_REG_EFLAGS) & kInterruptFlag) != 0;
    StopHere(End::kHalt, interrupts ? "halts (HLT)" : "halts with interrupts disabled (CLI, HLT)",
             linear);
    return;
  }
  if (RepeatsState(linear)) {
    const std::uint64_t period = behaviour_.instructions - saved_.at;
    if (key_polled_ && last_key_poll_ >= saved_.at) {
      StopHere(End::kKeyWait, "waits for a key, polling INT 16h", linear);
    } else {
      StopHere(End::kRepeatedState,
               "loops forever, back in the state it was in " + std::to_string(period) +
                   " instructions before,",
               linear);
    }
    return;
  }
  ++behaviour_.instructions;
}

void Profiler::Machine::ReadState(State& state, std::uint32_t linear) {
  state.linear = linear;
  state.memory = memory_hash_;
  state.clock = clock_reads_;
  state.at = behaviour_.instructions;
  state.registers.fill(0);
  std::array<int, kStateRegisters.size()> ids{};
  std::copy(kStateRegisters.begin(), kStateRegisters.end(), ids.begin());
  std::array<void*, kStateRegisters.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = &state.registers[i];
  uc_reg_read_batch(uc_, ids.data(), values.data(), static_cast<int>(ids.size()));
}

// Brent's cycle finding: the state is kept at instruction 1, 2, 4, 8... and each instruction at
// the kept address, with the memory and the clock as they were then, is compared with it. A loop
// of any length is found within a few times its length once it runs, at the cost of reading the
// registers only there.
bool Profiler::Machine::RepeatsState(std::uint32_t linear) {
  if (linear == saved_.linear && memory_hash_ == saved_.memory && clock_reads_ == saved_.clock) {
    State now;
    ReadState(now, linear);
    if (now.registers == saved_.registers) return true;
  }
  if (behaviour_.instructions + 1 >= next_save_) {
    ReadState(saved_, linear);
    next_save_ *= 2;
  }
  return false;
}

void Profiler::Machine::OnInterrupt(uc_engine*, std::uint32_t number, void* self) {
  auto* m = static_cast<Machine*>(self);
  if (m->stopped_) return;
  if (number >= kVectorCount) {
    m->StopHere(End::kEmulatorError, "the CPU raised its exception " + std::to_string(number),
                Linear(m->Reg(UC_X86_REG_CS), m->Reg(UC_X86_REG_IP)));
    return;
  }
  // An INT leaves IP after itself; an exception at the instruction that raised it (or after it,
  // for a trap): the instruction's bytes tell them apart.
  const std::uint16_t cs = m->Reg(UC_X86_REG_CS);
  const std::uint16_t ip = m->Reg(UC_X86_REG_IP);
  const auto before = [&](int back) {
    const std::uint32_t at = Linear(cs, static_cast<std::uint16_t>(ip - back));
    return at < kMappedSize ? m->memory_[at] : std::uint8_t{0};
  };
  const bool instruction = (before(2) == kIntImmediate && before(1) == number) ||
                           (number == 3 && before(1) == kInt3) ||
                           (number == 4 && before(1) == kInto);
  m->Deliver(static_cast<std::uint8_t>(number), !instruction);
}

// As the CPU does: FLAGS, CS and IP pushed, IF and TF cleared, CS:IP from the vector table. The
// program's own handler runs when it hooked the vector; the BIOS's stub when not.
void Profiler::Machine::Deliver(std::uint8_t number, bool exception) {
  const std::uint16_t flags = Reg(UC_X86_REG_FLAGS);
  const std::uint16_t ss = Reg(UC_X86_REG_SS);
  auto sp = Reg(UC_X86_REG_SP);
  for (std::uint16_t word : {flags, Reg(UC_X86_REG_CS), Reg(UC_X86_REG_IP)}) {
    sp = static_cast<std::uint16_t>(sp - 2);
    Store16(Linear(ss, sp), word);
  }
  SetReg(UC_X86_REG_SP, sp);
  SetReg(UC_X86_REG_FLAGS, static_cast<std::uint16_t>(flags & ~(kInterruptFlag | kTrapFlag)));
  const FarPointer handler = VectorIn(memory_, number);
  SetReg(UC_X86_REG_CS, handler.segment);
  SetReg(UC_X86_REG_IP, handler.offset);
  // The BIOS's stub, when it runs next, serves an exception and not a call.
  exception_pending_ = exception && handler.linear() == kStubs + number;
}

void Profiler::Machine::OnWrite(uc_engine*, uc_mem_type, std::uint64_t address, int size,
                                std::int64_t value, void* self) {
  auto* m = static_cast<Machine*>(self);
  if (address >= kMappedSize) return;
  const auto bits = static_cast<std::uint64_t>(value);
  bool changed = false;
  for (int i = 0; i < size; ++i) {
    const auto at = static_cast<std::uint32_t>(address + static_cast<std::uint64_t>(i));
    const auto byte = static_cast<std::uint8_t>(bits >> (8 * i));
    if (at >= kMappedSize || m->memory_[at] == byte) continue;
    m->Change(at, byte);  // the engine stores it after this hook
    changed = true;
  }
  if (!changed) return;
  m->dirty_.set(static_cast<std::size_t>(address / kPageSize));
  const std::uint64_t last = address + static_cast<std::uint64_t>(size) - 1;
  if (last < kMappedSize) m->dirty_.set(static_cast<std::size_t>(last / kPageSize));
}

bool Profiler::Machine::OnInvalid(uc_engine*, void* self) {
  auto* m = static_cast<Machine*>(self);
  const std::uint16_t cs = m->Reg(UC_X86_REG_CS);
  m->StopHere(End::kInvalidInstruction, "meets an instruction the CPU does not know",
              Linear(cs, m->Reg(UC_X86_REG_IP)));
  return false;
}

void Profiler::Machine::Finish(uc_err error) {
  if (!stopped_) {
    const std::uint16_t cs = Reg(UC_X86_REG_CS);
    const std::uint32_t at = Linear(cs, Reg(UC_X86_REG_IP));
    StopHere(End::kEmulatorError,
             error == UC_ERR_OK ? std::string("the emulator stopped without a reason")
                                : std::string("the emulator stopped: ") + uc_strerror(error),
             at);
  }
  behaviour_.base_memory_end_kb = Load16(kBaseMemoryWord);
  FindCopies();
  for (std::uint32_t n = 0; n < kVectorCount; ++n) {
    const auto number = static_cast<std::uint8_t>(n);
    const FarPointer before = VectorIn(vectors_at_start_, number);
    const FarPointer after = VectorIn(memory_, number);
    if (before == after) continue;
    behaviour_.vectors.push_back(
        VectorChange{number, KindOf(number), before, after, TargetOf(after.linear())});
  }
  behaviour_.resident =
      behaviour_.base_memory_end_kb < behaviour_.base_memory_start_kb &&
      std::any_of(behaviour_.vectors.begin(), behaviour_.vectors.end(), [](const VectorChange& v) {
        return v.kind == VectorKind::kCode &&
               (v.target == Target::kTakenMemory || v.target == Target::kCopy);
      });
}

Target Profiler::Machine::TargetOf(std::uint32_t linear) const {
  const std::uint32_t top = std::uint32_t{behaviour_.base_memory_end_kb} * 1024;
  const std::uint32_t start_top = std::uint32_t{behaviour_.base_memory_start_kb} * 1024;
  if (linear >= top && linear < start_top) return Target::kTakenMemory;
  for (const SelfCopy& copy : behaviour_.copies)
    if (linear >= copy.linear && linear < copy.linear + kRecordSize) return Target::kCopy;
  if (linear >= kBootAddress && linear < kBootAddress + kRecordSize) return Target::kRecord;
  if (LoadedAt(linear) != nullptr) return Target::kLoaded;
  if (linear >= (std::uint32_t{kBiosSegment} << 4)) return Target::kBios;
  return Target::kMemory;
}

// The record can only have been copied to memory written during the run: the dirty pages are
// searched, with room for a copy that straddles their edges, for pieces of the record, and each
// place a piece puts a copy is compared whole.
void Profiler::Machine::FindCopies() {
  std::vector<std::uint32_t> anchors;
  for (std::uint32_t at = 0; at + kAnchorSize <= kRecordSize; at += kAnchorSize) {
    std::bitset<256> variety;
    for (std::uint32_t i = at; i < at + kAnchorSize; ++i) variety.set(record_[i]);
    if (variety.count() >= kAnchorVariety) anchors.push_back(at);
  }
  std::set<std::uint32_t> candidates;
  for (std::uint32_t page = 0; page < kPages; ++page) {
    if (!dirty_.test(page)) continue;
    std::uint32_t last = page;
    while (last + 1 < kPages && dirty_.test(last + 1)) ++last;
    const std::uint32_t begin =
        page * kPageSize >= kRecordSize ? page * kPageSize - kRecordSize : 0;
    const std::uint32_t end = std::min(kMappedSize, (last + 1) * kPageSize + kRecordSize);
    page = last;
    for (std::uint32_t anchor : anchors) {
      const auto piece = record_.begin() + anchor;
      const std::boyer_moore_horspool_searcher searcher(piece, piece + kAnchorSize);
      auto from = memory_.begin() + begin;
      const auto stop = memory_.begin() + end;
      while (candidates.size() < kMaxCopyCandidates) {
        const auto found = std::search(from, stop, searcher);
        if (found == stop) break;
        const auto at = static_cast<std::uint32_t>(found - memory_.begin());
        if (at >= anchor && at - anchor + kRecordSize <= kMappedSize && at - anchor != kBootAddress)
          candidates.insert(at - anchor);
        from = found + 1;
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;  // differing bytes, address
  for (std::uint32_t at : candidates) {
    std::uint32_t differing = 0;
    if (CopiesRecord(std::span(memory_).subspan(at, kRecordSize), record_, &differing))
      copies.emplace_back(differing, at);
  }
  // The closest copies first; a window overlapping one already taken is the same copy.
  std::sort(copies.begin(), copies.end());
  for (const auto& [differing, at] : copies) {
    const bool overlaps = std::any_of(
        behaviour_.copies.begin(), behaviour_.copies.end(), [at = at](const SelfCopy& c) {
          return at < c.linear + kRecordSize && c.linear < at + kRecordSize;
        });
    if (overlaps) continue;
    const Loaded* loaded = LoadedAt(at);
    const bool from_disk = loaded != nullptr && at + kRecordSize <= loaded->end;
    behaviour_.copies.push_back(SelfCopy{at, differing, from_disk});
  }
  std::sort(behaviour_.copies.begin(), behaviour_.copies.end(),
            [](const SelfCopy& a, const SelfCopy& b) { return a.linear < b.linear; });
}

Profiler::Profiler(Options options) : options_(options) {}
Profiler::~Profiler() = default;

Profiler::Machine& Profiler::machine() {
  if (machine_ == nullptr) machine_ = std::make_unique<Machine>(options_);
  return *machine_;
}

Behaviour Profiler::Run(std::span<const std::uint8_t> record, const DiskAccess& disk,
                        std::uint8_t drive) {
  if (record.size() != kRecordSize)
    return Ended(End::kNotRun,
                 "not run: a boot record is 512 bytes, not " + std::to_string(record.size()));
  if (!options_.isolated) return machine().Run(record, disk, drive);
  // The child makes the engine at its first run and keeps it for the others; one started after
  // the emulator took the last down makes its own.
  if (worker_ == nullptr) {
    worker_ =
        std::make_unique<Worker>([this](std::span<const std::uint8_t> r, const DiskAccess& d,
                                        std::uint8_t drv) { return machine().Run(r, d, drv); },
                                 options_.time_limit_ms);
  }
  return worker_->Run(record, disk, drive);
}

Behaviour Profile(std::span<const std::uint8_t> record, const DiskAccess& disk, std::uint8_t drive,
                  const Options& options) {
  return Profiler(options).Run(record, disk, drive);
}

}  // namespace bootcode
