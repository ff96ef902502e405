// A PC without its BIOS for running boot programs: an 8086 on Unicorn with 1 MiB of memory, whose
// INT 10h, 13h, 16h, 18h and 19h calls the test serves over image files, recording each request.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace boottest {

inline constexpr std::uint32_t kMemorySize = 0x100000;
inline constexpr std::uint32_t kBootAddress = 0x7C00;
// Where the BIOS's own diskette parameter table stands, as on the original PC.
inline constexpr std::uint16_t kBiosParamsSegment = 0xF000;
inline constexpr std::uint16_t kBiosParamsOffset = 0xEFC7;
// A table whose bytes differ from every override, so that a copy shows what it took from where.
inline constexpr std::array<std::uint8_t, 11> kBiosDiskParams = {0xAF, 0x02, 0x25, 0x02, 0x09, 0x2A,
                                                                 0xFF, 0x50, 0xF6, 0x0F, 0x08};
inline constexpr std::uint16_t kKeyEnter = 0x1C0D;  // what INT 16h AH=00h hands back

struct Geometry {
  std::uint16_t sectors_per_track = 18;
  std::uint16_t heads = 2;
};

// One INT 13h call as the program made it, and what it was answered.
struct DiskRequest {
  std::uint8_t function = 0;  // AH
  std::uint8_t drive = 0;
  std::uint8_t count = 0;
  std::uint8_t cl = 0;
  std::uint8_t ch = 0;
  std::uint8_t head = 0;
  std::uint16_t es = 0;
  std::uint16_t bx = 0;
  std::uint8_t status = 0;  // 0 = served
  std::uint8_t sector() const { return cl & 0x3F; }
  std::uint16_t cylinder() const { return static_cast<std::uint16_t>(((cl & 0xC0) << 2) | ch); }
  bool is_read() const { return function == 0x02; }
  bool is_reset() const { return function == 0x00; }
};

struct Registers {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, sp = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, ss = 0, ip = 0, flags = 0;
};

enum class Outcome {
  kHandOver,             // execution reached the hand-over address
  kBootstrapFailure,     // INT 18h
  kBootstrap,            // INT 19h
  kHang,                 // a jump to itself
  kUnexpectedInterrupt,  // another interrupt, or a CPU exception
  kInstructionLimit,
  kEmulatorError,
};
const char* OutcomeName(Outcome outcome);

struct RunResult {
  Outcome outcome = Outcome::kEmulatorError;
  Registers registers;  // at the stop (for an interrupt: as the program called it)
  std::uint8_t interrupt = 0;
  std::vector<DiskRequest> disk_requests;
  std::string teletype;  // characters written with INT 10h AH=0Eh
  bool teletype_page0_colour7 = true;
  int key_waits = 0;
  // The INT 1Eh vector (segment, offset) when the program stopped.
  std::uint16_t params_vector_segment = 0;
  std::uint16_t params_vector_offset = 0;
  std::vector<std::uint32_t> executed;  // linear address of every instruction, in order
  std::string error;

  std::vector<DiskRequest> Reads() const;
  // "R" for each read and "Z" for each reset, in order: "RZRZR".
  std::string RequestPattern() const;
};

class BiosEmulator {
 public:
  BiosEmulator();
  ~BiosEmulator();
  BiosEmulator(const BiosEmulator&) = delete;
  BiosEmulator& operator=(const BiosEmulator&) = delete;

  // Serves `drive` from the image at `path` with the given geometry.
  void AttachDisk(std::uint8_t drive, const std::string& path, Geometry geometry);
  // Asked before each INT 13h request is served (index counts requests from 0); a non-zero status
  // is answered instead, with the carry flag set.
  std::function<std::uint8_t(const DiskRequest&, int index)> disk_fault;

  void WriteMemory(std::uint32_t linear, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> ReadMemory(std::uint32_t linear, std::size_t size);
  std::uint16_t ReadWord(std::uint32_t linear);

  // Starts the sector at 0000:7C00 with `dl` and runs until it hands over to `hand_over` (a
  // linear address, not counting the first instruction), stops, or runs too long.
  RunResult Run(std::span<const std::uint8_t> boot_sector, std::uint8_t dl,
                std::uint32_t hand_over);

 private:
  struct Disk {
    std::string path;
    Geometry geometry;
  };
  static void OnCode(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void OnInterrupt(uc_engine* uc, std::uint32_t number, void* self);
  void ServeDisk();
  std::uint8_t ReadSectors(const DiskRequest& request);
  Registers Snapshot(std::uint16_t ip);
  void Stop(Outcome outcome, const Registers& registers);
  void SetCarry(bool carry);
  std::uint16_t Reg(int id);
  void SetReg(int id, std::uint16_t value);

  uc_engine* uc_ = nullptr;
  std::map<std::uint8_t, Disk> disks_;
  RunResult result_;
  std::uint32_t hand_over_ = 0;
  bool stopped_ = false;
};

}  // namespace boottest
