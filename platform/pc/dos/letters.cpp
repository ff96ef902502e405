// Drive letters as DOS assigns them from the partition tables, and the requests' way to a volume.
#include "platform/pc/dos/letters.h"

#include <vector>

#include "platform/pc/dos/partitions.h"
#include "platform/pc/machine.h"

namespace pc::dos {

std::string Hex(std::uint64_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return s + "h";
}

DriveLetters::DriveLetters(Machine& machine, const DosConfig& config) : machine_(machine) {
  AssignLetters(config.version);
  ApplySubstitutions(config);
  TraceLetters();
}

void DriveLetters::AddVolume(std::size_t& next, Volume v) {
  if (next >= kLetters) return;
  v.unit = static_cast<std::uint8_t>(next);
  letters_[next++] = v;
}

void DriveLetters::AssignLetters(DosVersion version) {
  std::size_t next = 0;
  // A: and B: are always there, with or without a diskette.
  for (std::uint8_t d : {kDriveA, kDriveB}) {
    Volume v;
    v.bios_drive = d;
    AddVolume(next, v);
  }
  struct DiskTable {
    std::uint8_t bios_drive;
    PartitionTable table{};
    std::array<bool, kPartitionEntryCount> lettered{};
  };
  const bool fat32 = AtLeast(version, 7, 10);
  std::vector<DiskTable> disks;
  for (std::uint8_t d : {kFirstFixedDisk, kSecondFixedDisk}) {
    DiskMedium* disk = machine_.Drive(d);
    if (disk == nullptr) continue;
    SectorBuffer mbr;
    if (disk->Read(0, 1, mbr) != DiskStatus::Success || !HasBootSignature(mbr)) continue;
    disks.push_back(DiskTable{d, ReadPartitionTable(mbr), {}});
  }
  auto fixed = [&](std::uint8_t bios_drive, std::uint64_t start, std::uint32_t sectors,
                   std::uint32_t hidden) {
    Volume v;
    v.bios_drive = bios_drive;
    v.fixed = true;
    v.start = start;
    v.sectors = sectors;
    v.hidden = hidden;
    AddVolume(next, v);
  };
  auto primary = [&](DiskTable& t, std::size_t i) {
    const PartitionEntry& e = t.table[i];
    t.lettered[i] = true;
    fixed(t.bios_drive, e.start_lba, e.sectors, e.start_lba);
  };
  // The first primary FAT partition of each disk in turn...
  for (DiskTable& t : disks) {
    for (std::size_t i = 0; i < kPartitionEntryCount; ++i) {
      if (Describes(t.table[i]) && Letters(t.table[i].type, fat32)) {
        primary(t, i);
        break;
      }
    }
  }
  // ...then the logical drives of each disk's extended partition...
  for (DiskTable& t : disks) {
    for (const PartitionEntry& e : t.table) {
      if (Describes(e) && IsExtendedPartition(e.type)) {
        for (const LogicalDrive& l : ReadLogicalDrives(*machine_.Drive(t.bios_drive), e.start_lba,
                                                       kLetters - next, fat32)) {
          fixed(t.bios_drive, l.start, l.sectors, l.hidden);
        }
        break;  // DOS serves one extended partition per disk
      }
    }
  }
  // ...then, from DOS 5.00 on, the other primary FAT partitions.
  if (AtLeast(version, 5, 0)) {
    for (DiskTable& t : disks) {
      for (std::size_t i = 0; i < kPartitionEntryCount; ++i) {
        if (!t.lettered[i] && Describes(t.table[i]) && Letters(t.table[i].type, fat32)) {
          primary(t, i);
        }
      }
    }
  }
}

// A substituted letter is served from the drive it names; a chain of substitutions is followed
// to a real drive, and one that loops or ends at no drive leaves its letter invalid.
void DriveLetters::ApplySubstitutions(const DosConfig& config) {
  for (std::size_t i = 0; i < kLetters; ++i) served_by_[i] = letters_[i] ? static_cast<int>(i) : -1;
  std::array<int, kLetters> named{};
  named.fill(-1);
  for (const auto& [from, to] : config.substitutions) {
    if (from < 'A' || from > 'Z' || to < 'A' || to > 'Z') continue;
    named[static_cast<std::size_t>(from - 'A')] = to - 'A';
  }
  for (std::size_t i = 0; i < kLetters; ++i) {
    if (named[i] < 0) continue;
    int at = named[i];
    for (std::size_t hop = 0; hop < kLetters && at >= 0 && named[static_cast<std::size_t>(at)] >= 0;
         ++hop) {
      at = named[static_cast<std::size_t>(at)];
    }
    bool real = at >= 0 && named[static_cast<std::size_t>(at)] < 0 &&
                letters_[static_cast<std::size_t>(at)];
    served_by_[i] = real ? at : -1;
  }
}

void DriveLetters::TraceLetters() const {
  if (!machine_.trace->enabled()) return;
  for (std::size_t i = 0; i < kLetters; ++i) {
    if (served_by_[i] < 0) continue;
    std::string line = "DOS drive ";
    line += static_cast<char>('A' + i);
    line += ':';
    if (served_by_[i] != static_cast<int>(i)) {
      line += " served from ";
      line += static_cast<char>('A' + served_by_[i]);
      line += ':';
    } else {
      const Volume& v = *letters_[i];
      line += " on " + Hex(v.bios_drive, 2);
      if (v.fixed) {
        line +=
            ", sectors " + std::to_string(v.start) + "-" + std::to_string(v.start + v.sectors - 1);
      }
    }
    machine_.trace->Add(line);
  }
}

int DriveLetters::DefaultLetter() const {
  const std::string& p = machine_.program_path;
  if (p.size() >= 2 && p[1] == ':' && p[0] >= 'A' && p[0] <= 'Z' &&
      served_by_[static_cast<std::size_t>(p[0] - 'A')] >= 0) {
    return p[0] - 'A';
  }
  return served_by_[2] >= 0 ? 2 : 0;  // the boot drive: C: when there is one
}

Access DriveLetters::Lookup(std::uint8_t drive_number, const Volume*& v, DiskMedium*& disk,
                            int* letter) const {
  int index = drive_number == 0 ? DefaultLetter() : drive_number - 1;
  return LookupIndex(index, v, disk, letter);
}

std::optional<DosDrives::Place> DriveLetters::PlaceOf(int index) const {
  if (index < 0 || index >= static_cast<int>(kLetters)) return std::nullopt;
  const int served = served_by_[static_cast<std::size_t>(index)];
  if (served < 0) return std::nullopt;
  const Volume& v = *letters_[static_cast<std::size_t>(served)];
  return DosDrives::Place{v.bios_drive, v.start, served != index};
}

Access DriveLetters::LookupIndex(int index, const Volume*& v, DiskMedium*& disk,
                                 int* letter) const {
  if (index < 0 || index >= static_cast<int>(kLetters)) return Access::InvalidDrive;
  int served = served_by_[static_cast<std::size_t>(index)];
  if (served < 0) return Access::InvalidDrive;
  v = &*letters_[static_cast<std::size_t>(served)];
  if (letter != nullptr) *letter = served;
  disk = machine_.Drive(v->bios_drive);
  if (disk != nullptr) {
    disk->MediaCheck();
    return Access::Ready;
  }
  machine_.events->EmptyDriveAsked(v->bios_drive);
  return Access::NotReady;
}

}  // namespace pc::dos
