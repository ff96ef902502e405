// What a repair replaced: the boot program that each record a run rewrote held before, named by
// the catalogue of boot programs (bootcode/), for the report and the line on stderr.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "bootcode/catalogue.h"
#include "platform/internal_only.h"

namespace pc {
class MachineRun;
}  // namespace pc

namespace pc::host {

struct ReplacedRecord {
  std::size_t write = 0;           // its index in the run record's sector_writes
  bool partition_record = false;   // sector 0 of a fixed disk; else a boot record
  std::size_t slot = 0;            // the drive's slot
  std::optional<char> dos_letter;  // a boot record's volume, when DOS gave it a letter
  bootcode::Identification code;   // what the sector held before the write
  // Whether that is a boot program of DOS's kind: a boot record of a DOS layout (dos3, fat,
  // fat32, trawler's own), or a partition record's master boot program that starts the active
  // partition (mbr). Programs of other families (syslinux, GRUB, install-mbr, mkfs.fat's stub,
  // NTFS) are not: a disk that a DOS record replaced them on no longer starts them.
  bool dos = false;
  // Whether it is a formatter's own code (mkfs.fat's, mformat's: the families fat-table and
  // fat32-table), which starts nothing but says that the disk is not bootable.
  bool formatter = false;
  // The run's first write to that sector: what the disk held before the run.
  bool first = false;
};

// Every successful write of the run to a record (sector 0 of a drive, or the first sector of a
// volume DOS gave a letter), whose sector could be read before it, in the order of the writes.
std::vector<ReplacedRecord> ReplacedRecords(const MachineRun& run);

// "partition", "boot".
std::string_view ReplacedRecordWord(const ReplacedRecord& replaced);

}  // namespace pc::host
