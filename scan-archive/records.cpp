// The record scan: the records of a medium found from its own tables, each read once and tested
// with the recognisers of trawler, veldon and defuser.
#include "scan-archive/records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "defuser/recognise.h"
#include "platform/api/bios.h"
#include "platform/host/files/sha256.h"
#include "platform/layout/bpb.h"
#include "platform/layout/chs.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/gpt.h"
#include "platform/layout/partition_table.h"
#include "platform/run/command_output.h"
#include "scan-archive/identify.h"
#include "trawler/recognise.h"
#include "veldon/recognise.h"

namespace scan {
namespace {

namespace layout = pc::layout;
using Sector = std::array<std::uint8_t, pc::kSectorSize>;

// What the platform gives a fixed disk whose partition table tells nothing (as QEMU and SeaBIOS).
constexpr TrackShape kDefaultFixedShape{16, 63};
constexpr std::uint64_t kNoPartition = std::numeric_limits<std::uint64_t>::max();

std::string Hex2(unsigned value) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 0x0F], kDigits[value & 0x0F], 'h'};
}

std::string ChsText(const layout::ChsAddress& a) {
  return std::to_string(a.cylinder) + "/" + std::to_string(a.head) + "/" + std::to_string(a.sector);
}

// The sector number of a BIOS address on a disk of `shape`; null when it is no address there.
std::optional<std::uint64_t> LbaOf(const layout::ChsAddress& a, const TrackShape& shape) {
  if (a.sector < 1 || a.sector > shape.sectors || a.head >= shape.heads) return std::nullopt;
  return (std::uint64_t{a.cylinder} * shape.heads + a.head) * shape.sectors + (a.sector - 1);
}

// A diskette's geometry as the platform gives it to the programs: its format by the image's size,
// else a sane BPB.
std::optional<TrackShape> DisketteShape(std::uint64_t sectors, const std::optional<Sector>& boot) {
  if (const layout::DisketteFormat* f = layout::DisketteFormatOfSize(sectors * pc::kSectorSize)) {
    return TrackShape{f->heads, f->sectors_per_track};
  }
  if (!boot) return std::nullopt;
  const layout::Bpb bpb = layout::ReadBpb(*boot);
  if (bpb.bytes_per_sector != pc::kSectorSize || bpb.sectors_per_track < 1 ||
      bpb.sectors_per_track > layout::kMaxSectorsPerTrack || bpb.heads < 1 ||
      bpb.heads > layout::kMaxHeads) {
    return std::nullopt;
  }
  return TrackShape{bpb.heads, bpb.sectors_per_track};
}

// A boot record with a FAT32 BPB: the 16-bit FAT size 0 and the 32-bit one not.
bool HasFat32Bpb(const Sector& boot) {
  const layout::Bpb bpb = layout::ReadBpb(boot);
  return bpb.bytes_per_sector == pc::kSectorSize && bpb.sectors_per_fat == 0 &&
         bpb.reserved_sectors > 1 && pc::Get32(boot, layout::kBpb32SectorsPerFat) != 0;
}

// What the catalogue reads a record of `kind` as (ScanRecords in records.h); a hidden block is
// read as the record it was displaced from, which the caller gives.
bootcode::RecordKind CatalogueKind(RecordKind kind) {
  switch (kind) {
    case RecordKind::kPartitionRecord:
    case RecordKind::kExtendedRecord:
    case RecordKind::kTrack0:
      return bootcode::RecordKind::PartitionRecord;
    case RecordKind::kBootRecord:
    case RecordKind::kGptEntry:
    case RecordKind::kBackupBootRecord:
    case RecordKind::kHiddenBlock:
      break;
  }
  return bootcode::RecordKind::BootRecord;
}

// A hidden block that a record's marks point to, read once every table is done.
struct HiddenPointer {
  std::size_t record = 0;  // the record whose marks point there
  bool tavik = false;      // veldon's (two sectors, tested for the virus's code), else defuser's
  layout::ChsAddress address;
  std::uint8_t drive = 0;
};

class Scanner {
 public:
  Scanner(SectorSource& source, bool fixed_disk, const RecordInspector& inspector)
      : source_(source),
        inspector_(inspector),
        fixed_disk_(fixed_disk),
        drive_(fixed_disk ? kFixedDiskDrive : kDisketteDrive),
        sectors_(source.sector_count()) {}

  RecordScan Scan() {
    RecordScan scan;
    if (fixed_disk_) {
      ScanFixedDisk();
    } else {
      const std::optional<Sector> boot = Visit(0, RecordKind::kBootRecord, std::nullopt);
      if (boot) scan.media = layout::ReadBpb(*boot).media;
      shape_ = source_.shape();
      if (!shape_) shape_ = DisketteShape(sectors_, boot);
    }
    ScanHiddenBlocks();
    scan.records = std::move(records_);
    scan.shape = shape_;
    return scan;
  }

 private:
  bool ReadSector(std::uint64_t lba, Sector& out, std::string& why) {
    if (lba >= sectors_) {
      why = "past the end of the image, which holds " + pc::Counted(sectors_, "sector");
      return false;
    }
    return source_.Read(lba, out, why);
  }

  // A record that cannot be checked, listed whatever else lies at its place: a link the scan
  // does not follow is a record of its own.
  void Unchecked(std::optional<std::uint64_t> lba, RecordKind kind,
                 std::optional<RecordPartition> partition, std::string why, std::uint8_t drive) {
    records_.push_back({drive, lba, kind, std::move(partition), false, std::move(why), {}});
  }

  // Lists the record at `lba` (once: a sector already listed keeps its first kind), reads it and
  // tests it. Returns the sector when it could be read, listed before or not. `as` is what the
  // catalogue reads it as, when not what its kind says.
  std::optional<Sector> Visit(std::uint64_t lba, RecordKind kind,
                              std::optional<RecordPartition> partition,
                              std::optional<bootcode::RecordKind> as = std::nullopt) {
    Sector sector{};
    std::string why;
    const bool read = ReadSector(lba, sector, why);
    if (!listed_.insert(lba).second) {
      return read ? std::optional<Sector>(sector) : std::nullopt;
    }
    if (!read) {
      Unchecked(lba, kind, std::move(partition), std::move(why), drive_);
      return std::nullopt;
    }
    Record record{drive_, lba, kind, std::move(partition), true, "", {}};
    record.sha256 = pc::host::Sha256Hex(sector);
    for (const trawler::SignatureMatch& m : trawler::RecogniseSector(sector)) {
      record.findings.push_back({std::string(m.virus), "trawler", m.offset, std::nullopt});
    }
    // The hidden blocks hold what a virus displaced and its code, not a record of their own
    // with marks to follow: a chain of pointers ends there.
    if (kind != RecordKind::kHiddenBlock) {
      if (const auto marks = veldon::TavikMarks(sector)) {
        hidden_.push_back({records_.size(), true,
                           layout::ChsOfRegisters(marks->cl, marks->ch, marks->dh), marks->dl});
      }
      if (const auto mark = defuser::R9Mark(sector)) {
        record.findings.push_back(
            {std::string(defuser::kR9Name), "defuser", defuser::kR9MarkOffset, std::nullopt});
        hidden_.push_back(
            {records_.size(), false, layout::ChsOfRegisters(mark->cl, mark->ch, mark->dh), drive_});
      }
    }
    inspector_.Inspect(record, as.value_or(CatalogueKind(kind)), sector);
    records_.push_back(std::move(record));
    return sector;
  }

  // ---------------------------------------------------------------------------------------------
  // A fixed disk: its partition record, the partitions it and a GPT name, track 0.

  void ScanFixedDisk() {
    const std::optional<Sector> mbr = Visit(0, RecordKind::kPartitionRecord, std::nullopt);
    shape_ = source_.shape();
    if (!shape_ && mbr) {
      if (const auto table = layout::ShapeOfPartitionTable(*mbr, sectors_)) {
        shape_ = TrackShape{table->heads, table->sectors};
      }
    }
    if (!shape_) shape_ = kDefaultFixedShape;
    // Without its mark the table is no table: DOS and the BIOS take none of its entries.
    if (mbr && layout::HasBootSignature(*mbr)) {
      for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
        const layout::PartitionEntry e = layout::ReadPartitionEntry(*mbr, i);
        if (e.type == 0) continue;
        const RecordPartition partition{static_cast<unsigned>(i + 1), e.type, ""};
        if (e.type == layout::kPartitionTypeGptProtective) {
          ScanGpt();
        } else if (layout::IsExtendedPartition(e.type)) {
          First(e.start_lba);
          ScanChain(e.start_lba, partition);
        } else {
          First(e.start_lba);
          ScanVolume(e.start_lba, RecordKind::kBootRecord, partition);
        }
      }
    }
    ScanTrack0();
  }

  // Notes where a partition starts: track 0 is scanned up to the first.
  void First(std::uint64_t lba) {
    if (lba != 0) first_partition_ = std::min(first_partition_, lba);
  }

  // A partition's first sector, and a FAT32 volume's backup of it.
  void ScanVolume(std::uint64_t start, RecordKind kind, const RecordPartition& partition) {
    if (start == 0) return;  // the partition record itself, listed already
    const std::optional<Sector> boot = Visit(start, kind, partition);
    if (!boot) return;
    std::uint64_t backup = 0;
    if (HasFat32Bpb(*boot)) {
      backup = pc::Get16(*boot, layout::kBpb32BackupBootSector);
      if (backup == 0xFFFF || backup >= layout::ReadBpb(*boot).reserved_sectors) backup = 0;
    } else if (partition.type && layout::IsFat32Partition(*partition.type)) {
      // A FAT32 partition whose BPB is gone (overwritten by a virus) keeps its backup where the
      // formatters put it.
      backup = layout::kFat32CustomaryBackupBootSector;
    }
    if (backup != 0) Visit(start + backup, RecordKind::kBackupBootRecord, partition);
  }

  // The chain of extended records from `start`: each gives one logical partition (relative to
  // itself) and the next record (relative to `start`), as Linux reads them.
  void ScanChain(std::uint64_t start, const RecordPartition& container) {
    std::set<std::uint64_t> seen;
    std::uint64_t record = start;
    for (std::size_t links = 0;; ++links) {
      if (links == kMaxLogicalPartitions) {
        Unchecked(record, RecordKind::kExtendedRecord, container,
                  "the chain of extended partition " + std::to_string(container.index) +
                      " goes on past " + std::to_string(kMaxLogicalPartitions) +
                      " logical partitions: it is not followed from sector " +
                      std::to_string(record) + " on",
                  drive_);
        return;
      }
      seen.insert(record);
      const std::optional<Sector> ebr = Visit(record, RecordKind::kExtendedRecord, container);
      if (!ebr || !layout::HasBootSignature(*ebr)) return;
      std::optional<std::uint64_t> next;
      for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
        const layout::PartitionEntry e = layout::ReadPartitionEntry(*ebr, i);
        if (e.type == 0) continue;
        if (layout::IsExtendedPartition(e.type)) {
          if (!next) next = start + e.start_lba;
          continue;
        }
        const std::uint64_t boot = record + e.start_lba;
        First(boot);
        ScanVolume(boot, RecordKind::kBootRecord, {next_logical_++, e.type, ""});
      }
      if (!next) return;
      if (seen.count(*next) != 0) {
        Unchecked(*next, RecordKind::kExtendedRecord, container,
                  "the extended record at sector " + std::to_string(record) +
                      " links back to sector " + std::to_string(*next) +
                      ", already read: the chain loops, and where it ends is not known",
                  drive_);
        return;
      }
      record = *next;
    }
  }

  // The partitions of a GUID partition table. A header claiming more entries than the bounds
  // or the image hold has the ones that fit read, and the rest is a record not checked.
  void ScanGpt() {
    if (gpt_done_) return;  // a second protective entry names the same table
    gpt_done_ = true;
    Sector header{};
    std::string why;
    if (!ReadSector(layout::kGptHeaderLba, header, why)) {
      Unchecked(layout::kGptHeaderLba, RecordKind::kGptEntry, std::nullopt,
                "the GPT header cannot be read: " + why, drive_);
      return;
    }
    if (!layout::HasGptSignature(header)) {
      Unchecked(layout::kGptHeaderLba, RecordKind::kGptEntry, std::nullopt,
                "the partition record is a GPT's protective one, but sector 1 holds no GPT "
                "header: the GPT's partitions are not known",
                drive_);
      return;
    }
    const layout::GptHeader h = layout::ReadGptHeader(header);
    if (!layout::IsGptEntrySize(h.entry_size)) {
      Unchecked(h.entries_lba, RecordKind::kGptEntry, std::nullopt,
                "the GPT gives its entries " + pc::Counted(h.entry_size, "byte") +
                    " each, which no GPT does: its partitions are not known",
                drive_);
      return;
    }
    const std::uint64_t per_sector = pc::kSectorSize / h.entry_size;
    std::uint64_t readable = std::min<std::uint64_t>(h.entry_count, kMaxGptEntries);
    std::string cut;
    if (readable < h.entry_count) {
      cut = "the GPT claims " + std::to_string(h.entry_count) + " entries, more than the " +
            std::to_string(kMaxGptEntries) + " read";
    }
    if (h.entry_count != 0 &&
        (h.entries_lba <= layout::kGptHeaderLba || h.entries_lba >= sectors_)) {
      Unchecked(h.entries_lba, RecordKind::kGptEntry, std::nullopt,
                "the GPT puts its table of entries at sector " + std::to_string(h.entries_lba) +
                    ", which is not in the image after the header: its partitions are not known",
                drive_);
      return;
    }
    const std::uint64_t room = (sectors_ - std::min(sectors_, h.entries_lba)) * per_sector;
    if (readable > room) {
      readable = room;
      cut = "the GPT claims " + std::to_string(h.entry_count) + " entries from sector " +
            std::to_string(h.entries_lba) + ", whose table runs past the end of the image (" +
            pc::Counted(sectors_, "sector") + ")";
    }
    Sector entries{};
    for (std::uint64_t n = 0; n < readable; ++n) {
      const std::uint64_t lba = h.entries_lba + n / per_sector;
      if (n % per_sector == 0 && !ReadSector(lba, entries, why)) {
        Unchecked(lba, RecordKind::kGptEntry, std::nullopt,
                  "the GPT's entries from " + std::to_string(n + 1) + " on cannot be read: " + why,
                  drive_);
        return;
      }
      const layout::GptEntry e =
          layout::ReadGptEntry(entries, static_cast<std::size_t>(n % per_sector * h.entry_size));
      if (!e.used()) continue;
      First(e.first_lba);
      ScanVolume(e.first_lba, RecordKind::kGptEntry,
                 {static_cast<unsigned>(n + 1), std::nullopt, layout::GptGuidText(e.type_guid)});
    }
    if (!cut.empty()) {
      Unchecked(h.entries_lba + readable / per_sector, RecordKind::kGptEntry, std::nullopt,
                cut + ": the entries from " + std::to_string(readable + 1) + " on are not read",
                drive_);
    }
  }

  // Track 0 before the first partition: where viruses keep the partition record they replace.
  void ScanTrack0() {
    const std::uint64_t end = std::min<std::uint64_t>(shape_->sectors, first_partition_);
    for (std::uint64_t lba = 1; lba < end; ++lba) Visit(lba, RecordKind::kTrack0, std::nullopt);
  }

  // ---------------------------------------------------------------------------------------------
  // The hidden blocks the records point to.

  void ScanHiddenBlocks() {
    for (const HiddenPointer& p : hidden_) {
      const std::uint64_t from = records_[p.record].lba.value_or(0);
      const std::string whose = std::string(p.tavik ? "Tavik's" : "R9's") + " marks in sector " +
                                std::to_string(from) + " give its hidden block the address " +
                                ChsText(p.address);
      if (p.drive != drive_) {
        Unchecked(std::nullopt, RecordKind::kHiddenBlock, std::nullopt,
                  whose + " on BIOS drive " + Hex2(p.drive) + ", which this image is not", p.drive);
        continue;
      }
      if (!shape_) {
        Unchecked(std::nullopt, RecordKind::kHiddenBlock, std::nullopt,
                  whose + ", but the medium's geometry is not known", drive_);
        continue;
      }
      const std::optional<std::uint64_t> lba = LbaOf(p.address, *shape_);
      if (!lba) {
        Unchecked(std::nullopt, RecordKind::kHiddenBlock, std::nullopt,
                  whose + ", which is no address on this disk (" +
                      pc::Counted(shape_->heads, "head") + ", " +
                      pc::Counted(shape_->sectors, "sector") + " a track)",
                  drive_);
        continue;
      }
      const std::size_t count = p.tavik ? veldon::kTavikHiddenSectors : 1;
      const bootcode::RecordKind displaced = CatalogueKind(records_[p.record].kind);
      std::vector<std::uint8_t> block;
      for (std::size_t k = 0; k < count; ++k) {
        const std::optional<Sector> s =
            Visit(*lba + k, RecordKind::kHiddenBlock, std::nullopt, displaced);
        if (s) block.insert(block.end(), s->begin(), s->end());
      }
      std::vector<RecordFinding>& findings = records_[p.record].findings;
      if (!p.tavik) {
        for (RecordFinding& f : findings) {
          if (f.recogniser == "defuser") f.hidden_lba = *lba;
        }
      } else if (block.size() == count * pc::kSectorSize && veldon::TavikCodeInHiddenBlock(block)) {
        findings.push_back({std::string(veldon::kTavikName), "veldon", veldon::kTavikOffset, *lba});
      }
    }
  }

  SectorSource& source_;
  const RecordInspector& inspector_;
  bool fixed_disk_;
  std::uint8_t drive_;
  std::uint64_t sectors_;
  std::optional<TrackShape> shape_;
  std::vector<Record> records_;
  std::set<std::uint64_t> listed_;
  std::vector<HiddenPointer> hidden_;
  std::uint64_t first_partition_ = kNoPartition;
  unsigned next_logical_ = 5;
  bool gpt_done_ = false;
};

}  // namespace

std::string_view KindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::kPartitionRecord:
      return "partition-record";
    case RecordKind::kExtendedRecord:
      return "extended-record";
    case RecordKind::kBootRecord:
      return "boot-record";
    case RecordKind::kGptEntry:
      return "gpt-entry";
    case RecordKind::kBackupBootRecord:
      return "backup-boot-record";
    case RecordKind::kTrack0:
      return "track0";
    case RecordKind::kHiddenBlock:
      return "hidden-block";
  }
  return "record";
}

RecordScan ScanRecords(SectorSource& source, bool fixed_disk, const RecordInspector* inspector) {
  Scanner scanner(source, fixed_disk,
                  inspector != nullptr ? *inspector : RecordIdentity::Builtin());
  return scanner.Scan();
}

Record UnreadMedium(bool fixed_disk, const std::string& why) {
  return {fixed_disk ? kFixedDiskDrive : kDisketteDrive,
          0,
          fixed_disk ? RecordKind::kPartitionRecord : RecordKind::kBootRecord,
          std::nullopt,
          false,
          why,
          {}};
}

}  // namespace scan
