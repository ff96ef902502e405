// The record scan: every sector of a medium that a boot virus lives in or hides in, whatever DOS
// would letter, each read and tested with the programs' own recognisers. The programs' runs see
// a disk as DOS 6.22 does; this sees every record, so that "clean" means nothing was found
// anywhere a boot virus can be, not that the programs found nothing where they looked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootcode/catalogue.h"
#include "bootcode/profile_plain.h"

namespace scan {

// Heads and sectors per track: how a BIOS address (cylinder, head, sector) becomes a sector
// number, and how long track 0 is.
struct TrackShape {
  std::uint32_t heads = 0;
  std::uint32_t sectors = 0;  // per track
};

// The sectors of a medium, however its file is opened.
class SectorSource {
 public:
  virtual ~SectorSource() = default;
  virtual std::uint64_t sector_count() const = 0;
  // Reads sector `lba` (below sector_count()) into `out`, 512 bytes; false, with why in `why`,
  // when it cannot.
  virtual bool Read(std::uint64_t lba, std::span<std::uint8_t> out, std::string& why) = 0;
  // The geometry the medium records for itself (a diskette container's tracks); null: the scan
  // works it out from the medium's size and tables, as the platform does for the programs.
  virtual std::optional<TrackShape> shape() const { return std::nullopt; }
};

enum class RecordKind : std::uint8_t {
  kPartitionRecord,   // sector 0 of a fixed disk (a GPT disk's protective one too)
  kExtendedRecord,    // a record of the chain of an extended partition
  kBootRecord,        // a partition's first sector, or a diskette's boot sector
  kGptEntry,          // the first sector of a partition of a GUID partition table
  kBackupBootRecord,  // a FAT32 volume's copy of its boot record
  kTrack0,            // a sector of track 0 before the first partition
  kHiddenBlock,       // where a virus that the recognisers know keeps what it displaced
};
// "partition-record", "extended-record", "boot-record", "gpt-entry", "backup-boot-record",
// "track0", "hidden-block".
std::string_view KindName(RecordKind kind);

// The partition a record belongs to.
struct RecordPartition {
  unsigned index = 0;  // 1-4 in the partition record, 5 on for the logical ones; GPT: from 1
  std::optional<std::uint8_t> type;  // the entry's type byte; null for a GPT entry
  std::string type_guid;             // a GPT entry's type; "" for the others
};

struct RecordFinding {
  std::string virus;       // as the program whose recogniser found it names it
  std::string recogniser;  // "trawler", "veldon", "defuser"
  std::size_t offset = 0;  // where in the sector, as the program's finding gives it
  std::optional<std::uint64_t> hidden_lba;  // the first sector of the hidden block it points to
};

// A rule of the user's (--rules) that matched a record's 512 bytes.
struct RuleMatch {
  std::string rule;                     // its name
  std::vector<std::string> tags;        // as written after its name
  std::optional<std::uint64_t> offset;  // where its first string matched; null: no string did

  // A rule tagged `advice` tells something of the record, not that it is infected.
  bool advice() const;
};

struct Record {
  std::uint8_t bios_drive = 0;
  std::optional<std::uint64_t> lba;  // null: not on this medium (a hidden block elsewhere)
  RecordKind kind = RecordKind::kBootRecord;
  std::optional<RecordPartition> partition;
  bool checked = false;
  std::string why_not;  // when not checked
  std::vector<RecordFinding> findings;
  // SHA-256 of the 512 bytes as read (64 lower-case hex digits), which a catalogue of the archive
  // keys the record by; empty when the record was not read.
  std::string sha256{};
  // The boot program the record carries, by the catalogue; null when it was not read, or for a
  // sector of track 0 that is no record (without the boot signature: data, or nothing).
  std::optional<bootcode::Identification> boot_code{};
  std::vector<RuleMatch> rule_matches{};
  // What the record's code did when run (bootcode/profile.h): advice for a researcher, for the
  // records whose code the catalogue does not know; null for the others, and with --no-profile.
  std::optional<bootcode::PlainBehaviour> behaviour{};
};

// What the record scan tells of a record beside the recognisers' findings: its boot program by
// the catalogue, and the user's rules that match it (identify.h).
class RecordInspector {
 public:
  virtual ~RecordInspector() = default;
  // `record` is listed, read and tested; `as` is what the catalogue reads `sector` as.
  virtual void Inspect(Record& record, bootcode::RecordKind as, bootcode::Sector sector) const = 0;
};

// Bounds against hostile tables: no real disk comes near them, and past them the scan says what
// it did not follow instead of reading on.
inline constexpr std::size_t kMaxLogicalPartitions = 256;
inline constexpr std::uint32_t kMaxGptEntries = 16384;

// The BIOS drives the medium is given as in the programs' runs: A: or the first fixed disk.
inline constexpr std::uint8_t kDisketteDrive = 0x00;
inline constexpr std::uint8_t kFixedDiskDrive = 0x80;

struct RecordScan {
  std::vector<Record> records;
  // A diskette's media byte, as its boot sector gives it (the programs tell a diskette from a
  // fixed disk by it); null for a fixed disk, or when the sector could not be read.
  std::optional<std::uint8_t> media;
  // The medium's heads and sectors a track as the scan took them; null when it could not tell.
  std::optional<TrackShape> shape{};
};

// Every record of the medium, in the order of the disk's tables, each once, then the hidden
// blocks the records point to, each read record given to `inspector` (none: the built-in
// catalogue names the boot programs). Never throws; what cannot be read or followed is a record
// with `checked` false and why.
//
// The catalogue reads partition records, extended records and the sectors of track 0 as
// partition records (a virus keeps there the partition record it displaced); boot records, backup
// boot records and the first sectors of GPT partitions as boot records; and a hidden block as the
// kind of record whose marks point to it, since it holds what the virus displaced from there.
RecordScan ScanRecords(SectorSource& source, bool fixed_disk,
                       const RecordInspector* inspector = nullptr);

// The one record of a medium that could not be read at all: its first sector, not checked.
Record UnreadMedium(bool fixed_disk, const std::string& why);

}  // namespace scan
