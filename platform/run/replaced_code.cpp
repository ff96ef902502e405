// The records a run rewrote, and the boot programs they held before.
#include "platform/run/replaced_code.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "platform/run/machine_run.h"

namespace pc::host {
namespace {

constexpr std::uint8_t kDosLetters = 26;

// The families whose programs are of DOS's kind, by the kind of record (ReplacedRecord::dos).
constexpr std::array<std::string_view, 5> kDosBootFamilies{"trawler-v3", "trawler-v4", "dos3",
                                                           "fat", "fat32"};
constexpr std::array<std::string_view, 1> kDosMasterFamilies{"mbr"};
// The layouts of records written with room for a partition table, whose built-in entries are the
// formatters' code.
constexpr std::array<std::string_view, 2> kFormatterFamilies{"fat-table", "fat32-table"};

template <std::size_t N>
bool KnownIn(const bootcode::Identification& code,
             const std::array<std::string_view, N>& families) {
  return code.kind == bootcode::CodeKind::Known &&
         std::find(families.begin(), families.end(), code.family) != families.end();
}

}  // namespace

std::vector<ReplacedRecord> ReplacedRecords(const MachineRun& run) {
  const Machine& m = run.machine;
  std::vector<ReplacedRecord> replaced;
  std::optional<bootcode::Catalogue> catalogue;  // made at the first record written
  std::set<std::tuple<std::uint8_t, std::uint32_t, std::uint64_t>> written;
  const std::vector<RecordedSectorWrite>& writes = run.record.sector_writes;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const RecordedSectorWrite& w = writes[i];
    const std::optional<std::size_t> slot = SlotOfBiosDrive(w.bios_drive);
    if (w.status != 0 || !w.before_bytes || !slot) continue;
    ReplacedRecord r;
    r.write = i;
    r.slot = *slot;
    r.partition_record = kDriveSlots[*slot].kind == MediaKind::FixedDisk && w.lba == 0;
    for (std::uint8_t index = 0; m.dos && !r.partition_record && index < kDosLetters; ++index) {
      const std::optional<dos::DosDrives::Place> place = m.dos->VolumePlace(index);
      if (place && !place->substituted && place->bios_drive == w.bios_drive &&
          place->start == w.lba) {
        r.dos_letter = static_cast<char>('A' + index);
        break;
      }
    }
    // Sector 0 of a drive is a record whatever DOS made of it; another sector only as a volume's
    // first.
    if (w.lba != 0 && !r.dos_letter) continue;
    if (!catalogue) catalogue = bootcode::Catalogue::Builtin();
    r.code = catalogue->Identify(*w.before_bytes, r.partition_record
                                                      ? bootcode::RecordKind::PartitionRecord
                                                      : bootcode::RecordKind::BootRecord);
    r.dos = r.partition_record ? KnownIn(r.code, kDosMasterFamilies)
                               : KnownIn(r.code, kDosBootFamilies);
    r.formatter = KnownIn(r.code, kFormatterFamilies);
    r.first = written.insert({w.bios_drive, w.medium, w.lba}).second;
    replaced.push_back(std::move(r));
  }
  return replaced;
}

std::string_view ReplacedRecordWord(const ReplacedRecord& replaced) {
  return replaced.partition_record ? "partition" : "boot";
}

}  // namespace pc::host
