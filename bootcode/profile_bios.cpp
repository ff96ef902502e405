// The simulated BIOS: what each stub answers when a call reaches it. Reads come from the disk
// accessor; writes and formats are recorded and answered as done, and never reach the disk.
#include <algorithm>

#include "bootcode/profile_machine.h"

namespace bootcode {
namespace {

// INT 13h status bytes (AH).
constexpr auto kStatusOk = static_cast<std::uint8_t>(pc::DiskStatus::Success);
constexpr auto kStatusBadCommand = static_cast<std::uint8_t>(pc::DiskStatus::BadCommand);
constexpr auto kStatusSectorNotFound = static_cast<std::uint8_t>(pc::DiskStatus::SectorNotFound);
constexpr auto kStatusDmaBoundary = static_cast<std::uint8_t>(pc::DiskStatus::DmaBoundary);
constexpr auto kStatusTimeout = static_cast<std::uint8_t>(pc::DiskStatus::Timeout);

// INT 13h functions (AH).
enum : std::uint8_t {
  kReset = 0x00,
  kStatus = 0x01,
  kRead = pc::kBiosDiskReadFunction,
  kWrite = pc::kBiosDiskWriteFunction,
  kVerify = 0x04,
  kFormatTrack = 0x05,
  kFormatBadTrack = 0x06,
  kFormatDrive = 0x07,
  kParameters = 0x08,
  kReadLong = 0x0A,
  kWriteLong = 0x0B,
  kDriveType = 0x15,
  kChangeLine = 0x16,
  kCheckExtensions = 0x41,
  kExtendedRead = 0x42,
  kExtendedWrite = 0x43,
  kExtendedVerify = 0x44,
  kExtendedSeek = 0x47,
  kExtendedParameters = 0x48,
};

// The extensions' disk address packet and drive parameter block.
constexpr std::uint32_t kPacketSize = 0, kPacketCount = 2, kPacketOffset = 4, kPacketSegment = 6,
                        kPacketLba = 8, kPacketMinimum = 16;
constexpr std::uint16_t kParameterBlockSize = 26;
constexpr std::uint16_t kGeometryValid = 0x0002;
constexpr std::uint16_t kExtensionsVersion = 0x21;  // EDD 1.1
constexpr std::uint16_t kPacketFunctions = 0x0001;  // 42h-44h, 47h and 48h
constexpr std::uint32_t kMaxExtendedCount = 127;
constexpr std::uint32_t kLongSectorSize = kRecordSize + 4;  // with its ECC bytes
// What AH=15h tells of a drive, and AH=08h of a diskette drive's type.
constexpr std::uint8_t kTypeDisketteWithChangeLine = 0x02;
constexpr std::uint8_t kTypeFixedDisk = 0x03;

std::uint8_t Bcd(unsigned value) {
  return static_cast<std::uint8_t>(((value / 10 % 10) << 4) | (value % 10));
}

// The CMOS drive type that AH=08h reports for a diskette of this geometry.
std::uint8_t DisketteType(const DiskGeometry& g) {
  if (g.sectors == 9) return g.cylinders <= 40 ? 1 : 3;  // 360 KB, 720 KB
  if (g.sectors == 15) return 2;                         // 1.2 MB
  if (g.sectors >= 36) return 6;                         // 2.88 MB
  return 4;                                              // 1.44 MB
}

}  // namespace

std::uint32_t Profiler::Machine::Ticks() const {
  return tick_base_ + static_cast<std::uint32_t>(behaviour_.instructions / kInstructionsPerTick);
}

void Profiler::Machine::SetFlag(Frame& frame, std::uint16_t flag, bool set) {
  const std::uint16_t flags = Load16(frame.flags_at);
  Store16(frame.flags_at, static_cast<std::uint16_t>(set ? flags | flag : flags & ~flag));
}

void Profiler::Machine::Record(const Frame& frame) {
  ++behaviour_.bios_call_count;
  if (behaviour_.bios_calls.size() < Behaviour::kMaxCalls)
    behaviour_.bios_calls.push_back(frame.call);
}

void Profiler::Machine::Serve(std::uint8_t number) {
  Frame frame;
  BiosCall& call = frame.call;
  call.interrupt = number;
  // One call into the engine for the caller's registers.
  std::array<int, 11> ids = {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,
                             UC_X86_REG_SI, UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_DS,
                             UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_SP};
  std::array<std::uint64_t, ids.size()> values{};
  std::array<void*, ids.size()> slots{};
  for (std::size_t i = 0; i < ids.size(); ++i) slots[i] = &values[i];
  uc_reg_read_batch(uc_, ids.data(), slots.data(), static_cast<int>(ids.size()));
  const auto value = [&](std::size_t i) { return static_cast<std::uint16_t>(values[i]); };
  call.ax = value(0);
  call.bx = value(1);
  call.cx = value(2);
  call.dx = value(3);
  call.si = value(4);
  call.di = value(5);
  call.bp = value(6);
  call.ds = value(7);
  call.es = value(8);
  const std::uint16_t ss = value(9);
  const std::uint16_t sp = value(10);
  call.caller = {Load16(Linear(ss, static_cast<std::uint16_t>(sp + 2))), Load16(Linear(ss, sp))};
  frame.flags_at = Linear(ss, static_cast<std::uint16_t>(sp + 4));
  call.cpu_exception = exception_pending_;
  exception_pending_ = false;
  // The BIOS's handlers of the CPU's exceptions return at once, as a real one's do.
  if (!call.cpu_exception) {
    switch (number) {
      case 0x10:
        Video(frame);
        break;
      case 0x11:
        SetReg(UC_X86_REG_AX, Load16(kEquipmentWord));
        break;
      case 0x12:
        SetReg(UC_X86_REG_AX, Load16(kBaseMemoryWord));
        break;
      case 0x13:
        Disk(frame);
        break;
      case 0x15:
        System(frame);
        break;
      case 0x16:
        Keyboard(frame);
        break;
      case 0x18:
        Stop(End::kInt18, "calls INT 18h from " + Format(call.caller) + ": no bootable disk",
             call.caller);
        break;
      case 0x19:
        Stop(End::kInt19, "calls INT 19h from " + Format(call.caller) + ": boots again",
             call.caller);
        break;
      case 0x1A:
        Clock(frame);
        break;
      default:
        break;  // no service: returns with the registers as they were
    }
  }
  Record(frame);
}

void Profiler::Machine::Print(std::uint8_t ch, std::uint32_t times) {
  std::string& text = behaviour_.text;
  const std::size_t room = Behaviour::kMaxText - std::min(text.size(), Behaviour::kMaxText);
  text.append(std::min<std::size_t>(times, room), static_cast<char>(ch));
}

void Profiler::Machine::Video(Frame& frame) {
  const BiosCall& c = frame.call;
  switch (frame.ah()) {
    case 0x03:  // cursor: top left, the usual two-line shape
      SetReg(UC_X86_REG_DX, 0);
      SetReg(UC_X86_REG_CX, 0x0607);
      break;
    case 0x08:  // character at the cursor: a blank
      SetReg(UC_X86_REG_AX, kBlankCell);
      break;
    case 0x09:  // character CX times at the cursor
    case 0x0A:
      Print(frame.al(), std::min<std::uint32_t>(c.cx, 80));
      break;
    case 0x0E:
      Print(frame.al());
      break;
    case 0x0F:  // mode 3, 80 columns, page 0
      SetReg(UC_X86_REG_AX, 0x5003);
      SetReg(UC_X86_REG_BX, c.bx & 0x00FF);
      break;
    case 0x13: {  // string at ES:BP, CX characters, each with its attribute when AL bit 1 is set
      const std::uint32_t stride = (frame.al() & 0x02) != 0 ? 2 : 1;
      for (std::uint32_t i = 0; i < c.cx; ++i) {
        const std::uint32_t at = Linear(c.es, static_cast<std::uint16_t>(c.bp + i * stride));
        if (at < kMappedSize) Print(memory_[at]);
      }
      break;
    }
    case 0x1A:  // display combination: a colour VGA
      if (frame.al() == 0) {
        SetReg(UC_X86_REG_AX, 0x001A);
        SetReg(UC_X86_REG_BX, 0x0008);
      }
      break;
    default:
      break;  // modes, cursor, scrolling: nothing the record's behaviour turns on
  }
}

void Profiler::Machine::Keyboard(Frame& frame) {
  switch (frame.ah()) {
    case 0x00:
    case 0x10:
      Stop(End::kKeyWait,
           "waits for a key (INT 16h AH=" + std::string(frame.ah() == 0 ? "00h" : "10h") +
               ") from " + Format(frame.call.caller),
           frame.call.caller);
      break;
    case 0x01:  // no key waiting
    case 0x11:
      SetFlag(frame, kZeroFlag, true);
      key_polled_ = true;
      last_key_poll_ = behaviour_.instructions;
      break;
    case 0x02:
      SetReg(UC_X86_REG_AX,
             static_cast<std::uint16_t>((frame.call.ax & 0xFF00) | memory_[kShiftFlags]));
      break;
    case 0x12:
      SetReg(UC_X86_REG_AX, memory_[kShiftFlags]);
      break;
    default:
      break;
  }
}

void Profiler::Machine::Clock(Frame& frame) {
  const BiosCall& c = frame.call;
  switch (frame.ah()) {
    case 0x00: {
      const std::uint32_t ticks = Ticks();
      Store16(kTimerTicks, static_cast<std::uint16_t>(ticks & 0xFFFF));
      Store16(kTimerTicks + 2, static_cast<std::uint16_t>(ticks >> 16));
      SetReg(UC_X86_REG_CX, static_cast<std::uint16_t>(ticks >> 16));
      SetReg(UC_X86_REG_DX, static_cast<std::uint16_t>(ticks & 0xFFFF));
      SetReg(UC_X86_REG_AX, 0);  // not past midnight
      // The clock is part of the machine's state: a loop that reads it is not repeating.
      ++clock_reads_;
      break;
    }
    case 0x01:
      tick_base_ = ((std::uint32_t{c.cx} << 16) | c.dx) -
                   static_cast<std::uint32_t>(behaviour_.instructions / kInstructionsPerTick);
      ++clock_reads_;
      break;
    case 0x02: {  // the real-time clock: hours, minutes, seconds in BCD
      const std::uint32_t seconds = Ticks() * 10 / 182;
      SetReg(UC_X86_REG_CX,
             static_cast<std::uint16_t>((Bcd(seconds / 3600 % 24) << 8) | Bcd(seconds / 60 % 60)));
      SetReg(UC_X86_REG_DX, static_cast<std::uint16_t>(Bcd(seconds % 60) << 8));
      SetFlag(frame, kCarryFlag, false);
      ++clock_reads_;
      break;
    }
    case 0x04:  // the date in BCD: century, year, month, day
      SetReg(UC_X86_REG_CX, static_cast<std::uint16_t>((Bcd(options_.year / 100) << 8) |
                                                       Bcd(options_.year % 100)));
      SetReg(UC_X86_REG_DX,
             static_cast<std::uint16_t>((Bcd(options_.month) << 8) | Bcd(options_.day)));
      SetFlag(frame, kCarryFlag, false);
      break;
    default:
      SetFlag(frame, kCarryFlag, false);
      break;
  }
}

void Profiler::Machine::System(Frame& frame) {
  switch (frame.ah()) {
    case 0x88:  // no memory above 1 MiB
      SetReg(UC_X86_REG_AX, 0);
      SetFlag(frame, kCarryFlag, false);
      break;
    case 0x86: {  // wait CX:DX microseconds: the clock moves on
      const std::uint32_t micros = (std::uint32_t{frame.call.cx} << 16) | frame.call.dx;
      tick_base_ += micros / 54925;
      ++clock_reads_;
      SetFlag(frame, kCarryFlag, false);
      break;
    }
    default:  // not supported
      SetReg(UC_X86_REG_AX, static_cast<std::uint16_t>(0x8600 | frame.al()));
      SetFlag(frame, kCarryFlag, true);
      break;
  }
}

void Profiler::Machine::Disk(Frame& frame) {
  const DiskAnswer answer = DiskCall(frame);
  SetReg(UC_X86_REG_AX, static_cast<std::uint16_t>((answer.ah << 8) | answer.al));
  SetFlag(frame, kCarryFlag, answer.carry);
  frame.call.status = answer.carry ? answer.ah : kStatusOk;
  if (frame.ah() != kStatus) last_disk_status_ = frame.call.status;
}

// The classic functions' address: C/H/S in CX and DH, AL sectors, the buffer at ES:BX.
DiskAddress& Profiler::Machine::RegisterAddress(Frame& frame) {
  const BiosCall& c = frame.call;
  const pc::layout::ChsAddress chs = pc::layout::ChsOfRegisters(
      static_cast<std::uint8_t>(c.cx & 0xFF), static_cast<std::uint8_t>(c.cx >> 8),
      static_cast<std::uint8_t>(c.dx >> 8));
  frame.call.disk = true;
  DiskAddress& a = frame.call.address;
  a.drive = drive_;
  a.cylinder = chs.cylinder;
  a.head = chs.head;
  a.sector = chs.sector;
  a.count = frame.al();
  a.buffer = {c.es, c.bx};
  return a;
}

bool Profiler::Machine::Addressed(DiskAddress& a) const {
  const DiskGeometry& g = disk_->geometry;
  if (!a.extended) {
    if (a.sector == 0 || a.sector > g.sectors || a.head >= g.heads || a.cylinder >= g.cylinders)
      return false;
    a.lba = (std::uint64_t{a.cylinder} * g.heads + a.head) * g.sectors + a.sector - 1;
  }
  a.on_disk = a.count > 0 && a.lba < disk_->sector_count && a.count <= disk_->sector_count - a.lba;
  return a.on_disk;
}

Profiler::Machine::DiskAnswer Profiler::Machine::DiskCall(Frame& frame) {
  const BiosCall& c = frame.call;
  const std::uint8_t function = frame.ah();
  const std::uint8_t al = frame.al();
  const auto fail = [al](std::uint8_t status) { return DiskAnswer{status, al, true}; };
  const DiskAnswer done{kStatusOk, al, false};
  // The boot drive is the only one.
  if (frame.dl() != drive_)
    return function == kDriveType ? DiskAnswer{0, 0, false} : fail(kStatusTimeout);
  const bool fixed = drive_ >= pc::kFirstFixedDisk;
  switch (function) {
    case kReset:
    case 0x09:  // set the drive's parameters
    case 0x0C:  // seek
    case 0x0D:  // alternate reset
    case 0x10:  // ready?
    case 0x11:  // recalibrate
    case 0x14:  // controller diagnostic
    case 0x17:  // diskette media types
    case 0x18:
    case kExtendedSeek:
      return done;
    case kStatus:
      return DiskAnswer{last_disk_status_, al, last_disk_status_ != 0};
    case kRead:
    case kWrite:
    case kVerify:
    case kWriteLong:
      return Transfer(RegisterAddress(frame), function, al);
    case kFormatTrack:
    case kFormatBadTrack:
    case kFormatDrive: {
      // A whole track, from its first sector.
      DiskAddress& a = RegisterAddress(frame);
      a.sector = 1;
      a.count = fixed || al == 0 ? disk_->geometry.sectors : al;
      const bool on_disk = Addressed(a);
      RecordWrite(WriteKind::kFormat, a, 0);
      return on_disk ? done : fail(kStatusSectorNotFound);
    }
    case kParameters:
      return DriveParameters(frame);
    case kDriveType:
      if (fixed) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(disk_->sector_count, 0xFFFFFFFF));
        SetReg(UC_X86_REG_CX, static_cast<std::uint16_t>(count >> 16));
        SetReg(UC_X86_REG_DX, static_cast<std::uint16_t>(count & 0xFFFF));
        return DiskAnswer{kTypeFixedDisk, al, false};
      }
      return DiskAnswer{kTypeDisketteWithChangeLine, al, false};
    case kChangeLine:
      return fixed ? fail(kStatusBadCommand) : done;  // the diskette was not changed
    case kCheckExtensions:
      if (!fixed || c.bx != 0x55AA) return fail(kStatusBadCommand);
      SetReg(UC_X86_REG_BX, 0xAA55);
      SetReg(UC_X86_REG_CX, kPacketFunctions);
      return DiskAnswer{kExtensionsVersion, al, false};
    case kExtendedRead:
    case kExtendedWrite:
    case kExtendedVerify:
    case kExtendedParameters:
      if (!fixed) return fail(kStatusBadCommand);
      return ExtendedCall(frame, function);
    default:
      return fail(kStatusBadCommand);
  }
}

Profiler::Machine::DiskAnswer Profiler::Machine::Transfer(DiskAddress& a, std::uint8_t function,
                                                          std::uint8_t al) {
  const bool on_disk = Addressed(a);
  switch (function) {
    case kRead:
    case kExtendedRead: {
      if (!on_disk) break;
      const std::uint8_t status = ReadSectors(a);
      return DiskAnswer{status, static_cast<std::uint8_t>(a.count), status != kStatusOk};
    }
    // A write is recorded wherever it was meant to go.
    case kWrite:
      RecordWrite(WriteKind::kWrite, a, kRecordSize);
      break;
    case kWriteLong:
      RecordWrite(WriteKind::kWriteLong, a, kLongSectorSize);
      break;
    case kExtendedWrite:
      RecordWrite(WriteKind::kExtendedWrite, a, kRecordSize);
      break;
    default:  // verify: the sectors are there
      break;
  }
  return on_disk ? DiskAnswer{kStatusOk, al, false} : DiskAnswer{kStatusSectorNotFound, al, true};
}

// Reads a.count sectors to a.buffer; a.count becomes the count read.
std::uint8_t Profiler::Machine::ReadSectors(DiskAddress& a) {
  const std::uint32_t at = a.buffer.linear();
  const std::uint64_t bytes = std::uint64_t{a.count} * kRecordSize;
  if (at + bytes > kMappedSize) {
    a.count = 0;
    return kStatusDmaBoundary;
  }
  // A diskette's DMA cannot cross a 64 KiB page of memory.
  if (drive_ < pc::kFirstFixedDisk && (at >> 16) != ((at + bytes - 1) >> 16)) {
    a.count = 0;
    return kStatusDmaBoundary;
  }
  std::uint32_t done = 0;
  SectorBuffer sector{};
  while (done < a.count && disk_->read && disk_->read(a.lba + done, sector)) {
    Store(at + done * kRecordSize, sector);
    ++done;
  }
  if (done > 0) {
    loaded_.push_back(Loaded{at, at + done * kRecordSize, a.lba});
    loaded_low_ = std::min(loaded_low_, at);
    loaded_high_ = std::max(loaded_high_, at + done * kRecordSize);
  }
  const bool all = done == a.count;
  a.count = done;
  return all ? kStatusOk : kStatusSectorNotFound;
}

// Not performed: what the record meant to write, and whether it is the record itself or what
// the disk already holds there (`stride` bytes a sector; 0 for a format, which carries no data).
void Profiler::Machine::RecordWrite(WriteKind kind, const DiskAddress& a, std::uint32_t stride) {
  ++behaviour_.disk_write_count;
  DiskWrite write{kind, a, false, false};
  if (stride != 0) {
    write.same_as_disk = a.on_disk;
    SectorBuffer on_disk{};
    for (std::uint32_t i = 0; i < a.count; ++i) {
      const std::uint64_t at = a.buffer.linear() + std::uint64_t{i} * stride;
      if (at + kRecordSize > kMappedSize) {
        write.same_as_disk = false;
        break;
      }
      const auto data = std::span(memory_).subspan(static_cast<std::size_t>(at), kRecordSize);
      write.copies_record = write.copies_record || CopiesRecord(data, record_);
      write.same_as_disk = write.same_as_disk && disk_->read && disk_->read(a.lba + i, on_disk) &&
                           std::equal(data.begin(), data.end(), on_disk.begin());
    }
  }
  if (behaviour_.disk_writes.size() < Behaviour::kMaxCalls) behaviour_.disk_writes.push_back(write);
}

Profiler::Machine::DiskAnswer Profiler::Machine::ExtendedCall(Frame& frame, std::uint8_t function) {
  const BiosCall& c = frame.call;
  const std::uint8_t al = frame.al();
  const std::uint32_t packet = Linear(c.ds, c.si);
  if (packet + kPacketMinimum > kMappedSize) return DiskAnswer{kStatusBadCommand, al, true};
  if (function == kExtendedParameters) {
    if (Load16(packet) < kParameterBlockSize) return DiskAnswer{kStatusBadCommand, al, true};
    const DiskGeometry& g = disk_->geometry;
    std::array<std::uint8_t, kParameterBlockSize> block{};
    pc::Put16(block, 0, kParameterBlockSize);
    pc::Put16(block, 2, kGeometryValid);
    pc::Put32(block, 4, g.cylinders);
    pc::Put32(block, 8, g.heads);
    pc::Put32(block, 12, g.sectors);
    pc::Put32(block, 16, static_cast<std::uint32_t>(disk_->sector_count & 0xFFFFFFFF));
    pc::Put32(block, 20, static_cast<std::uint32_t>(disk_->sector_count >> 32));
    pc::Put16(block, 24, kRecordSize);
    Store(packet, block);
    return DiskAnswer{kStatusOk, al, false};
  }
  frame.call.disk = true;
  DiskAddress& a = frame.call.address;
  a.drive = drive_;
  a.extended = true;
  a.count = Load16(packet + kPacketCount);
  a.buffer = {Load16(packet + kPacketSegment), Load16(packet + kPacketOffset)};
  a.lba = Load16(packet + kPacketLba) | (std::uint64_t{Load16(packet + kPacketLba + 2)} << 16) |
          (std::uint64_t{Load16(packet + kPacketLba + 4)} << 32) |
          (std::uint64_t{Load16(packet + kPacketLba + 6)} << 48);
  // A packet too short, or one that gives its buffer as a 64-bit flat address.
  if (memory_[packet + kPacketSize] < kPacketMinimum || a.buffer == FarPointer{0xFFFF, 0xFFFF} ||
      a.count > kMaxExtendedCount) {
    return DiskAnswer{kStatusBadCommand, al, true};
  }
  const std::uint32_t asked = a.count;
  const DiskAnswer answer = Transfer(a, function, al);
  // The packet tells how many sectors were read.
  if (function == kExtendedRead && a.count != asked)
    Store16(packet + kPacketCount, static_cast<std::uint16_t>(a.count));
  return DiskAnswer{answer.ah, al, answer.carry};
}

Profiler::Machine::DiskAnswer Profiler::Machine::DriveParameters(Frame& frame) {
  const DiskGeometry& g = disk_->geometry;
  const bool fixed = drive_ >= pc::kFirstFixedDisk;
  const std::uint32_t cylinder = std::min<std::uint32_t>(g.cylinders, pc::layout::kMaxCylinders);
  const std::uint32_t last_cylinder = cylinder > 0 ? cylinder - 1 : 0;
  const std::uint32_t last_head =
      std::min<std::uint32_t>(g.heads, 256) > 0 ? std::min<std::uint32_t>(g.heads, 256) - 1 : 0;
  const std::uint32_t sectors = std::min<std::uint32_t>(g.sectors, pc::layout::kMaxSectorsPerTrack);
  SetReg(UC_X86_REG_CX, static_cast<std::uint16_t>(((last_cylinder & 0xFF) << 8) | sectors |
                                                   ((last_cylinder >> 2) & 0xC0)));
  SetReg(UC_X86_REG_DX, static_cast<std::uint16_t>((last_head << 8) | 1));  // one drive
  if (!fixed) {
    SetReg(UC_X86_REG_BX, static_cast<std::uint16_t>((frame.call.bx & 0xFF00) | DisketteType(g)));
    SetReg(UC_X86_REG_ES, kBiosSegment);
    SetReg(UC_X86_REG_DI, kDisketteTableOffset);
  }
  return DiskAnswer{kStatusOk, 0, false};
}

}  // namespace bootcode
