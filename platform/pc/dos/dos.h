// The simulated DOS of a machine: its version, its drive letters and the disk services over them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/api/bios.h"

namespace pc {
struct Machine;
}

namespace pc::dos {

struct DosConfig {
  // 6.22 by default: the last MS-DOS sold on its own, and the version most archived system disks
  // carry, so that what the programs choose by version matches what those disks would boot.
  DosVersion version{6, 22};
  // --subst X:=Y: makes letter X a drive that DOS serves from Y (both upper case).
  std::vector<std::pair<char, char>> substitutions;
};

// Whether `v` is `major`.`minor` or later: what each service checks before it offers a feature.
constexpr bool AtLeast(DosVersion v, std::uint8_t major, std::uint8_t minor) {
  return v.major > major || (v.major == major && v.minor >= minor);
}

// Holds the drive letters DOS assigned at start-up and serves the DOS services of
// platform/api/bios.h. It never fails to build: a volume whose parameters cannot be determined keeps
// its letter.
class DosDrives {
 public:
  virtual ~DosDrives() = default;
  static std::unique_ptr<DosDrives> Create(Machine& machine, const DosConfig& config);

  // The DOS services of platform/api/bios.h, with their drive numbering (drive index 0 = A: for the
  // absolute transfers, drive number 0 = default, 1 = A: for INT 21h). `packet_form`: the request
  // came with CX = FFFFh, and `first` and `count` were taken from its packet.
  virtual DosVersion Version() const = 0;
  virtual DosResult AbsoluteRead(std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                                 bool packet_form, std::span<std::uint8_t> buffer) = 0;
  virtual DosResult AbsoluteWrite(std::uint8_t drive_index, std::uint32_t first,
                                  std::uint16_t count, bool packet_form,
                                  std::span<const std::uint8_t> buffer) = 0;
  virtual DiskFreeSpace GetDiskFreeSpace(std::uint8_t drive_number) = 0;
  virtual AllocationInfo GetAllocationInfo(std::uint8_t drive_number) = 0;
  virtual DpbResult GetDriveParameterBlock(std::uint8_t drive_number) = 0;
  virtual DosResult GenericIoctl(std::uint8_t drive_number, std::uint8_t category,
                                 std::uint8_t function, std::span<std::uint8_t> params) = 0;
  virtual void SetDta(std::span<std::uint8_t, kDtaSize> dta) = 0;
  virtual DosResult FindFirst(std::string_view path, std::uint16_t attributes) = 0;

  // Where the volume of a drive letter (index 0 = A:) lies, following substitutions: its BIOS
  // drive and first sector. Null for a letter DOS did not give, or one served from another.
  struct Place {
    std::uint8_t bios_drive = 0;
    std::uint64_t start = 0;
    bool substituted = false;
  };
  virtual std::optional<Place> VolumePlace(std::uint8_t drive_index) const = 0;

  // The classic requests refused on a FAT32 volume (DOS 7.10 and later) during the run, by the
  // letter that serves it (index 0 = A:): for the line that says why a program made before FAT32
  // could not work on it.
  struct Fat32Refusals {
    bool parameter_block = false;    // INT 21h AH=32h
    bool device_parameters = false;  // INT 21h 440Dh
    bool absolute = false;           // INT 25h, 26h
    bool any() const { return parameter_block || device_parameters || absolute; }
  };
  virtual Fat32Refusals Fat32Refused(std::uint8_t drive_index) const = 0;
};

}  // namespace pc::dos
