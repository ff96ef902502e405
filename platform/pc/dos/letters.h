// The drive letters DOS hands out at start-up, the --subst letters and the lookup of a request's
// drive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/devices/disk_medium.h"
#include "platform/pc/dos/dos.h"
#include "platform/pc/dos/volume.h"

namespace pc::dos {

// The letters DOS can hand out: A to Z.
inline constexpr std::size_t kLetters = 26;

// What a request finds behind a letter.
enum class Access : std::uint8_t { Ready, InvalidDrive, NotReady };

// "80h": `v` in `digits` hexadecimal digits and an h, as the trace writes numbers.
std::string Hex(std::uint64_t v, int digits);

class DriveLetters {
 public:
  // Assigns the letters from the partition tables of the machine's disks as DOS does, applies the
  // substitutions of `config` and traces the result. The machine must outlive the letters.
  DriveLetters(Machine& machine, const DosConfig& config);

  // `drive_number` 0 is the default drive, 1 = A:. `letter` receives the drive that serves it.
  Access Lookup(std::uint8_t drive_number, const Volume*& v, DiskMedium*& disk,
                int* letter = nullptr) const;
  // `index` 0 = A:.
  Access LookupIndex(int index, const Volume*& v, DiskMedium*& disk, int* letter = nullptr) const;
  // Where the volume behind `index` (0 = A:) lies; null for a letter DOS did not give.
  std::optional<DosDrives::Place> PlaceOf(int index) const;

 private:
  void AddVolume(std::size_t& next, Volume v);
  void AssignLetters(DosVersion version);
  void ApplySubstitutions(const DosConfig& config);
  void TraceLetters() const;
  int DefaultLetter() const;

  Machine& machine_;
  std::array<std::optional<Volume>, kLetters> letters_{};
  std::array<int, kLetters> served_by_{};  // the letter that serves each letter, or -1
};

}  // namespace pc::dos
