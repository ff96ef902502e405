// The BIOS services a boot program calls, served over image files on a Unicorn 8086.
#include "tests/boot/bios_emulator.h"

#include <fstream>

namespace boottest {
namespace {

// Runs a boot sector on a 16-bit Unicorn engine and records what it did: the addresses executed,
// disk requests, text written and how it ended. Run loads the sector, sets the registers and
// starts the engine, which calls back into OnCode before an instruction and OnInterrupt at an INT.
// Those either play the BIOS, with ServeDisk reading the attached images, or call Stop to end the
// run. They share result_ and stopped_, which Run resets; memory and attached disks carry over
// from one run to the next.
constexpr std::uint64_t kInstructionLimit = 2'000'000;
// The highest address a segment and offset can form is FFFF:FFFF, 0xFFFF0 + 0xFFFF = 0x10FFEF,
// which still lies within the extra 64 KiB.
constexpr std::uint32_t kMappedSize = kMemorySize + 0x10000;  // room for code that wraps past 1 MiB
// A vector takes four bytes, so that of INT 1Eh, the pointer to the diskette parameters, lies at
// 0x78.
constexpr std::uint32_t kDiskParamsVector = 0x1E * 4;
constexpr std::uint16_t kCarryFlag = 0x0001;
constexpr std::uint16_t kInterruptFlag = 0x0200;
constexpr std::uint32_t kSectorSize = 512;

// Status bytes this BIOS answers with.
constexpr std::uint8_t kStatusBadCommand = 0x01;
constexpr std::uint8_t kStatusSectorNotFound = 0x04;
constexpr std::uint8_t kStatusDmaBoundary = 0x09;
constexpr std::uint8_t kStatusTimeout = 0x80;  // no such drive

// The sum is not wrapped at 1 MiB: 07C0:0010 gives 0x7C10, but FFFF:0010 gives 0x100000.
constexpr std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset) {
  return (std::uint32_t{segment} << 4) + offset;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kHandOver:
      return "hand-over";
    case Outcome::kBootstrapFailure:
      return "INT 18h";
    case Outcome::kBootstrap:
      return "INT 19h";
    case Outcome::kHang:
      return "endless loop";
    case Outcome::kUnexpectedInterrupt:
      return "unexpected interrupt";
    case Outcome::kInstructionLimit:
      return "instruction limit";
    case Outcome::kEmulatorError:
      return "emulator error";
  }
  return "?";
}

std::vector<DiskRequest> RunResult::Reads() const {
  std::vector<DiskRequest> reads;
  for (const DiskRequest& r : disk_requests) {
    if (r.is_read()) reads.push_back(r);
  }
  return reads;
}

// One letter per INT 13h call, in order: a reset followed by two reads gives "ZRR".
std::string RunResult::RequestPattern() const {
  std::string pattern;
  for (const DiskRequest& r : disk_requests)
    pattern += r.is_read() ? 'R' : r.is_reset() ? 'Z' : '?';
  return pattern;
}

BiosEmulator::BiosEmulator() {
  if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) {
    // A null engine is the mark of a failed open: the memory helpers and the destructor test it,
    // and Run reports it as an error.
    uc_ = nullptr;
    return;
  }
  uc_mem_map(uc_, 0, kMappedSize, UC_PROT_ALL);
  WriteMemory(Linear(kBiosParamsSegment, kBiosParamsOffset), kBiosDiskParams);
  // Far pointers are stored offset first, then segment, each low byte first. Stop decodes the
  // vector in the same order.
  const std::uint8_t vector[4] = {kBiosParamsOffset & 0xFF, kBiosParamsOffset >> 8,
                                  kBiosParamsSegment & 0xFF, kBiosParamsSegment >> 8};
  WriteMemory(kDiskParamsVector, vector);
}

BiosEmulator::~BiosEmulator() {
  if (uc_ != nullptr) uc_close(uc_);
}

void BiosEmulator::AttachDisk(std::uint8_t drive, const std::string& path, Geometry geometry) {
  // Attaching a drive number again replaces its disk. Just the path is kept; the image is opened
  // anew at each read.
  disks_[drive] = Disk{path, geometry};
}

void BiosEmulator::WriteMemory(std::uint32_t linear, std::span<const std::uint8_t> bytes) {
  if (uc_ == nullptr || bytes.empty()) return;
  uc_mem_write(uc_, linear, bytes.data(), bytes.size());
  // Code already translated from these bytes must not run again in place of the new ones.
  uc_ctl_remove_cache(uc_, linear, linear + bytes.size());
}

std::vector<std::uint8_t> BiosEmulator::ReadMemory(std::uint32_t linear, std::size_t size) {
  // The bytes start as zero, so without an engine the caller still gets a vector of the size asked
  // for.
  std::vector<std::uint8_t> bytes(size);
  if (uc_ != nullptr) uc_mem_read(uc_, linear, bytes.data(), size);
  return bytes;
}

std::uint16_t BiosEmulator::ReadWord(std::uint32_t linear) {
  std::vector<std::uint8_t> b = ReadMemory(linear, 2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint16_t BiosEmulator::Reg(int id) {
  // Unicorn writes as many bytes as the register is wide; starting from zero keeps the rest of the
  // value defined.
  std::uint64_t value = 0;
  uc_reg_read(uc_, id, &value);
  return static_cast<std::uint16_t>(value);
}

void BiosEmulator::SetReg(int id, std::uint16_t value) {
  std::uint64_t wide = value;
  uc_reg_write(uc_, id, &wide);
}

void BiosEmulator::SetCarry(bool carry) {
  std::uint16_t flags = Reg(UC_X86_REG_FLAGS);
  SetReg(UC_X86_REG_FLAGS,
         static_cast<std::uint16_t>(carry ? flags | kCarryFlag : flags & ~kCarryFlag));
}

Registers BiosEmulator::Snapshot(std::uint16_t ip) {
  Registers r;
  r.ax = Reg(UC_X86_REG_AX);
  r.bx = Reg(UC_X86_REG_BX);
  r.cx = Reg(UC_X86_REG_CX);
  r.dx = Reg(UC_X86_REG_DX);
  r.si = Reg(UC_X86_REG_SI);
  r.di = Reg(UC_X86_REG_DI);
  r.bp = Reg(UC_X86_REG_BP);
  r.sp = Reg(UC_X86_REG_SP);
  r.cs = Reg(UC_X86_REG_CS);
  r.ds = Reg(UC_X86_REG_DS);
  r.es = Reg(UC_X86_REG_ES);
  r.ss = Reg(UC_X86_REG_SS);
  r.flags = Reg(UC_X86_REG_FLAGS);
  r.ip = ip;
  return r;
}

void BiosEmulator::Stop(Outcome outcome, const Registers& registers) {
  // The first outcome wins. A hook may still be called before the engine halts, and must not
  // overwrite the result.
  if (stopped_) return;
  stopped_ = true;
  result_.outcome = outcome;
  result_.registers = registers;
  // Taken at the end of the run, as a boot program may have pointed the vector at a table of its
  // own.
  std::vector<std::uint8_t> vector = ReadMemory(kDiskParamsVector, 4);
  result_.params_vector_offset = static_cast<std::uint16_t>(vector[0] | (vector[1] << 8));
  result_.params_vector_segment = static_cast<std::uint16_t>(vector[2] | (vector[3] << 8));
  uc_emu_stop(uc_);
}

void BiosEmulator::OnCode(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  auto* emu = static_cast<BiosEmulator*>(self);
  if (emu->stopped_) return;
  // With CS at 07C0h, linear 0x7C3E gives IP 0x7C3E - 0x7C00 = 0x3E.
  const auto linear = static_cast<std::uint32_t>(address);
  // Inside a code hook Unicorn reports IP as the linear address: work it out from CS.
  const auto ip =
      static_cast<std::uint16_t>(linear - (std::uint32_t{emu->Reg(UC_X86_REG_CS)} << 4));
  // The hand-over address may be the start address itself, when the program loads its successor
  // over the place it began at. The first instruction is therefore let through, and later arrivals
  // count. The hand-over instruction is not recorded as executed.
  if (linear == emu->hand_over_ && !emu->result_.executed.empty()) {
    emu->Stop(Outcome::kHandOver, emu->Snapshot(ip));
    return;
  }
  emu->result_.executed.push_back(linear);
  std::vector<std::uint8_t> code = emu->ReadMemory(linear, 2);
  // EB FE is a short jump to itself: the offset -2 counts from the end of the two-byte
  // instruction. Longer loops are not recognised here and run into the instruction limit.
  if (code[0] == 0xEB && code[1] == 0xFE) emu->Stop(Outcome::kHang, emu->Snapshot(ip));
}

void BiosEmulator::OnInterrupt(uc_engine*, std::uint32_t number, void* self) {
  auto* emu = static_cast<BiosEmulator*>(self);
  if (emu->stopped_) return;
  // IP stands after the two-byte INT instruction.
  const auto ip = static_cast<std::uint16_t>(emu->Reg(UC_X86_REG_IP) - 2);
  const std::uint16_t ax = emu->Reg(UC_X86_REG_AX);
  const auto ah = static_cast<std::uint8_t>(ax >> 8);
  switch (number) {
    case 0x10:
      if (ah == 0x0E) {
        emu->result_.teletype += static_cast<char>(ax & 0xFF);
        // BH is the page and BL the colour. One call with other values clears the flag for the
        // rest of the run.
        if (emu->Reg(UC_X86_REG_BX) != 0x0007) emu->result_.teletype_page0_colour7 = false;
        return;
      }
      // Other functions of this interrupt go on to the code after the switch and end the run as
      // unexpected.
      break;
    case 0x13:
      emu->ServeDisk();
      return;
    case 0x16:
      if (ah == 0x00) {
        ++emu->result_.key_waits;
        // The key is there at once, so a program that waits for one goes straight on.
        emu->SetReg(UC_X86_REG_AX, kKeyEnter);
        return;
      }
      break;
    case 0x18:
      emu->Stop(Outcome::kBootstrapFailure, emu->Snapshot(ip));
      return;
    case 0x19:
      emu->Stop(Outcome::kBootstrap, emu->Snapshot(ip));
      return;
    default:
      break;
  }
  emu->result_.interrupt = static_cast<std::uint8_t>(number);
  emu->Stop(Outcome::kUnexpectedInterrupt, emu->Snapshot(ip));
}

void BiosEmulator::ServeDisk() {
  DiskRequest request;
  const std::uint16_t ax = Reg(UC_X86_REG_AX);
  const std::uint16_t cx = Reg(UC_X86_REG_CX);
  const std::uint16_t dx = Reg(UC_X86_REG_DX);
  request.function = static_cast<std::uint8_t>(ax >> 8);
  request.count = static_cast<std::uint8_t>(ax & 0xFF);
  request.cl = static_cast<std::uint8_t>(cx & 0xFF);
  request.ch = static_cast<std::uint8_t>(cx >> 8);
  request.drive = static_cast<std::uint8_t>(dx & 0xFF);
  request.head = static_cast<std::uint8_t>(dx >> 8);
  request.es = Reg(UC_X86_REG_ES);
  request.bx = Reg(UC_X86_REG_BX);

  // The request is added to the list only after it is served, so the index counts from 0 and is
  // that of this request.
  const int index = static_cast<int>(result_.disk_requests.size());
  // The fault callback comes first: a status other than 0 stands as the answer and the disk is not
  // touched, while 0 lets the request be served as usual.
  std::uint8_t status = disk_fault ? disk_fault(request, index) : 0;
  if (status == 0) {
    // The drive is looked up before the function, so even a reset of a missing drive answers with
    // a timeout.
    if (!disks_.contains(request.drive)) {
      status = kStatusTimeout;
    } else if (request.is_read()) {
      status = ReadSectors(request);
    } else if (!request.is_reset()) {
      status = kStatusBadCommand;
    }
  }
  request.status = status;
  result_.disk_requests.push_back(request);
  // AH takes the status and AL the sectors read: a good read of 3 sectors returns 0003h, a sector
  // not found 0400h.
  SetReg(UC_X86_REG_AX,
         static_cast<std::uint16_t>((status << 8) |
                                    (status == 0 && request.is_read() ? request.count : 0)));
  SetCarry(status != 0);
}

std::uint8_t BiosEmulator::ReadSectors(const DiskRequest& request) {
  const Disk& disk = disks_.at(request.drive);
  // Sectors count from 1, heads from 0. The cylinder is not checked here; one past the end of the
  // image shows up as a short read below.
  if (request.count == 0 || request.sector() == 0 ||
      request.sector() > disk.geometry.sectors_per_track || request.head >= disk.geometry.heads) {
    return kStatusSectorNotFound;
  }
  const std::uint32_t buffer = Linear(request.es, request.bx);
  const std::uint32_t bytes = std::uint32_t{request.count} * kSectorSize;
  if (buffer + bytes > kMemorySize) return kStatusDmaBoundary;
  // With 2 heads and 18 sectors per track, cylinder 1, head 0, sector 3 is (1 * 2 + 0) * 18 + 3 -
  // 1 = 38, at byte 19456.
  const std::uint64_t lba =
      (std::uint64_t{request.cylinder()} * disk.geometry.heads + request.head) *
          disk.geometry.sectors_per_track +
      request.sector() - 1;
  std::ifstream image(disk.path, std::ios::binary);
  image.seekg(static_cast<std::streamoff>(lba * kSectorSize));
  std::vector<std::uint8_t> data(bytes);
  image.read(reinterpret_cast<char*>(data.data()), bytes);
  // This also covers an image that could not be opened. Emulated memory is written only once all
  // the sectors have been read.
  if (image.gcount() != static_cast<std::streamsize>(bytes)) return kStatusSectorNotFound;
  WriteMemory(buffer, data);
  return 0;
}

RunResult BiosEmulator::Run(std::span<const std::uint8_t> boot_sector, std::uint8_t dl,
                            std::uint32_t hand_over) {
  result_ = RunResult{};
  stopped_ = false;
  hand_over_ = hand_over;
  if (uc_ == nullptr) {
    result_.error = "cannot open Unicorn";
    return result_;
  }
  WriteMemory(kBootAddress, boot_sector);
  // The segment registers hold what a BIOS might leave; the program must set its own.
  SetReg(UC_X86_REG_CS, 0);
  SetReg(UC_X86_REG_SS, 0);
  SetReg(UC_X86_REG_SP, 0x6F04);
  SetReg(UC_X86_REG_DS, 0x1234);
  SetReg(UC_X86_REG_ES, 0x5678);
  // DL tells the program which drive it was started from, as a BIOS does; DH is cleared with it.
  SetReg(UC_X86_REG_DX, dl);
  SetReg(UC_X86_REG_FLAGS, kInterruptFlag);

  uc_hook code_hook = 0;
  uc_hook interrupt_hook = 0;
  // A range that begins above its end, 1 to 0, makes Unicorn call the hook for every address.
  uc_hook_add(uc_, &code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this, 1, 0);
  uc_hook_add(uc_, &interrupt_hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1,
              0);
  // The end address lies outside the mapped memory, so execution cannot arrive there: a Stop, an
  // error or the instruction count ends the run. The 0 means no time limit.
  uc_err err = uc_emu_start(uc_, kBootAddress, kMappedSize + 1, 0, kInstructionLimit);
  // The hooks are added on each run; left in place, they would fire twice in the next one and
  // record everything double.
  uc_hook_del(uc_, code_hook);
  uc_hook_del(uc_, interrupt_hook);
  // Once a hook has called Stop, its outcome stands and err is ignored. Otherwise, a return
  // without an error means that the instruction count was used up.
  if (!stopped_) {
    result_.outcome = err == UC_ERR_OK ? Outcome::kInstructionLimit : Outcome::kEmulatorError;
    if (err != UC_ERR_OK) result_.error = uc_strerror(err);
  }
  return result_;
}

}  // namespace boottest
