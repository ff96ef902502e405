// The lines that tell what the screen of a run leaves unsaid, from what the run asked for.
#include "platform/run/run_hints.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "platform/host/console/cp437.h"
#include "platform/layout/bpb.h"
#include "platform/layout/partition_table.h"
#include "platform/run/command_output.h"
#include "platform/run/drive_options.h"
#include "platform/run/machine_run.h"
#include "platform/run/replaced_code.h"

namespace pc::host {
namespace {

// "--hda disk.img": the option of the slot's image, with the image given.
std::string ImageOption(const MachineConfig& config, std::size_t slot) {
  return std::string(kDriveOptions[slot].image) + " " + config.drives[slot].image;
}

bool IsFixedDisk(std::size_t slot) {
  return kDriveSlots[slot].kind == MediaKind::FixedDisk;
}

// The first fixed disk's slot: the disk whose partition record programs read.
constexpr std::size_t kFirstFixedSlot = *SlotOfBiosDrive(kFirstFixedDisk);

// The slot of the diskette drive whose letter has this index (0: A:), or none.
std::optional<std::size_t> DisketteSlotOf(int letter_index) {
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    if (kDriveSlots[slot].kind == MediaKind::Diskette &&
        kDriveSlots[slot].letter - 'A' == letter_index) {
      return slot;
    }
  }
  return std::nullopt;
}

// The first word of the command tail, as the host typed it (UTF-8), without quotes.
std::string FirstWord(const std::string& tail) {
  std::string word;
  std::size_t i = 0;
  while (i < tail.size() && tail[i] == ' ') ++i;
  const bool quoted = i < tail.size() && tail[i] == '"';
  if (quoted) ++i;
  for (; i < tail.size(); ++i) {
    if (quoted ? tail[i] == '"' : tail[i] == ' ') break;
    word += Cp437Glyph(static_cast<std::uint8_t>(tail[i]));
  }
  return word;
}

// "D:" as a drive index (3), or -1.
int DriveIndex(std::string_view word) {
  if (word.size() != 2 || word[1] != ':') return -1;
  char c = word[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

// The letters from C: on that a program asked DOS for by the absolute transfers (INT 25h, 26h)
// and that DOS gave no drive (AX=0201h): where the user may expect a fixed disk's volume.
std::array<bool, 26> LettersAskedWithoutDrive(const MachineRun& run) {
  std::array<bool, 26> asked{};
  for (const RecordedError& e : run.record.errors) {
    if ((e.source == "int25" || e.source == "int26") && e.dos_letter && e.status == 0x0201 &&
        *e.dos_letter >= 'C' && *e.dos_letter <= 'Z' &&
        !run.machine.dos->VolumePlace(static_cast<std::uint8_t>(*e.dos_letter - 'A'))) {
      asked[static_cast<std::size_t>(*e.dos_letter - 'A')] = true;
    }
  }
  return asked;
}

// "C: is no drive of DOS 6.22: ".
std::string NoDriveOfDos(std::size_t letter, DosVersion v) {
  char text[40];
  std::snprintf(text, sizeof text,
                "%c: is no drive of DOS %u.%02u: ", static_cast<char>('A' + letter),
                unsigned{v.major}, unsigned{v.minor});
  return text;
}

// The entry a GPT disk's partition record holds so that tools of MBR partitions leave the disk
// alone (UEFI's protective MBR).
constexpr std::uint8_t kGptProtectiveType = 0xEE;

// Partition types as fdisk names them: those a disk that DOS gives no drive is likely to hold.
constexpr std::pair<std::uint8_t, std::string_view> kPartitionTypeNames[] = {
    {0x05, "Extended"},
    {0x07, "HPFS/NTFS/exFAT"},
    {0x0F, "W95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1B, "Hidden W95 FAT32"},
    {0x1C, "Hidden W95 FAT32 (LBA)"},
    {0x1E, "Hidden W95 FAT16 (LBA)"},
    {0x27, "Hidden NTFS WinRE"},
    {0x39, "Plan 9"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x8E, "Linux LVM"},
    {0xA5, "FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xA8, "Darwin UFS"},
    {0xA9, "NetBSD"},
    {0xAF, "HFS / HFS+"},
    {0xBF, "Solaris"},
    {0xDA, "Non-FS data"},
    {kGptProtectiveType, "GPT"},
    {0xEF, "EFI (FAT-12/16/32)"},
    {0xFB, "VMware VMFS"},
    {0xFD, "Linux raid autodetect"},
};

// "83h Linux", or "9Ch" for a type without a name here.
std::string PartitionTypeText(std::uint8_t type) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", unsigned{type});
  std::string named = text;
  for (const auto& [known, name] : kPartitionTypeNames) {
    if (known == type) return named + " " + std::string(name);
  }
  return named;
}

// A FAT boot record at the very start of a disk, as a diskette has one: a jump, 512-byte sectors,
// one or two FATs and a media byte DOS knows.
bool IsFatBootRecord(std::span<const std::uint8_t> sector) {
  const layout::Bpb b = layout::ReadBpb(sector);
  const std::uint8_t jump = sector[layout::kBootJump];
  return (jump == 0xEB || jump == 0xE9) && b.bytes_per_sector == kSectorSize &&
         (b.fat_count == 1 || b.fat_count == 2) && layout::IsMediaByte(b.media);
}

// Why DOS gave the fixed disk in `slot` no drive: it has no partition table, it is a GPT disk,
// or none of its partitions is FAT. Nothing when DOS gave it one, when its partition record
// cannot be read, or when FAT32 partitions (another line's) are why.
std::optional<std::string> WhyNoDosDrive(const Machine& m, std::size_t slot) {
  for (std::uint8_t letter = 0; letter < 26; ++letter) {
    const std::optional<dos::DosDrives::Place> place = m.dos->VolumePlace(letter);
    if (place && !place->substituted && place->bios_drive == kDriveSlots[slot].bios_drive) {
      return std::nullopt;
    }
  }
  SectorBuffer mbr{};
  if (m.drives[slot]->ReadUnserved(0, 1, mbr) != DiskStatus::Success) return std::nullopt;
  if (IsFatBootRecord(mbr)) {
    return std::string("holds a FAT volume without a partition table, as a diskette does; DOS ") +
           "gives a fixed disk's letters to its partitions only";
  }
  if (!layout::HasBootSignature(mbr)) {
    const bool blank = std::all_of(mbr.begin(), mbr.end(), [](std::uint8_t b) { return b == 0; });
    return std::string("has no partition table (its first sector ") +
           (blank ? "is all zeros)" : "does not end in 55h AAh)");
  }
  std::string types;
  bool gpt = false;
  for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
    const std::uint8_t type = layout::ReadPartitionEntry(mbr, i).type;
    if (type == 0) continue;
    if (layout::IsFat32Partition(type) && !dos::AtLeast(m.dos->Version(), 7, 10)) {
      return std::nullopt;
    }
    gpt = gpt || type == kGptProtectiveType;
    types += (types.empty() ? "" : ", ") + PartitionTypeText(type);
  }
  if (types.empty()) return "has an empty partition table";
  if (gpt) return "is a GPT disk, which DOS cannot read (its partition record holds " + types + ")";
  return "holds no FAT partition for DOS to give a letter (its partitions: " + types + ")";
}

// What a record that the run rewrote held before, when the catalogue names it: "A: (--fda
// a.img): the boot record written replaced syslinux 6.04 FAT boot record, which is not a DOS boot
// program: the disk no longer starts it".
std::string ReplacedLine(const ReplacedRecord& r, const MachineConfig& config) {
  std::string line;
  if (r.dos_letter && IsFixedDisk(r.slot)) {
    line = std::string{*r.dos_letter, ':'} + " (" + DriveName(r.slot) + ", " +
           ImageOption(config, r.slot) + ")";
  } else {
    line = DriveName(r.slot) + " (" + ImageOption(config, r.slot) + ")";
  }
  line += ": the " + std::string(ReplacedRecordWord(r)) + " record written replaced " +
          r.code.name.value_or("");
  if (r.dos) return line;
  return line + ", which is not a DOS " +
         (r.partition_record ? "master boot program" : "boot program") +
         ": the disk no longer starts it";
}

}  // namespace

std::vector<std::string> RunHints(const MachineRun& run, const MachineConfig& config) {
  const Machine& m = run.machine;
  std::vector<std::string> hints;
  // A fixed disk's letter asked of DOS on a machine with no fixed disk (`trawler C:` without
  // --hda): DOS gave the letter to no drive, so no request reached the empty fixed disk, and the
  // screen says only that the drive could not be read.
  bool fixed_letter_without_disk = false;
  bool no_fixed_disk = true;
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    if (IsFixedDisk(slot) && m.drives[slot]) no_fixed_disk = false;
  }
  if (m.dos && no_fixed_disk) {
    for (const RecordedError& e : run.record.errors) {
      if ((e.source == "int25" || e.source == "int26") && e.dos_letter && e.status == 0x0201 &&
          *e.dos_letter >= 'C' && *e.dos_letter <= 'Z' &&
          !m.dos->VolumePlace(static_cast<std::uint8_t>(*e.dos_letter - 'A'))) {
        fixed_letter_without_disk = true;
      }
    }
  }
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    if (!run.empty_drive_asked[slot] && !(slot == kFirstFixedSlot && fixed_letter_without_disk)) {
      continue;
    }
    hints.push_back("no image is attached to " + DriveName(slot) + "; attach one with " +
                    std::string(kDriveOptions[slot].image) + " IMAGE");
  }

  const std::string word = FirstWord(m.command_tail);
  const int index = DriveIndex(word);
  // A diskette whose boot sector gives F8h, the media byte of a fixed disk (mkfs.fat gives it to
  // the sizes it knows no diskette format for, 160K among them): DOS reports the drive so, and a
  // program that tells fixed disks by it reads the first fixed disk's partition record, not the
  // diskette.
  if (const std::optional<std::size_t> diskette = DisketteSlotOf(index);
      diskette && m.dos && m.drives[*diskette] &&
      (run.partition_record_read[0] || run.empty_drive_asked[kFirstFixedSlot])) {
    std::optional<dos::DosDrives::Place> place =
        m.dos->VolumePlace(static_cast<std::uint8_t>(index));
    SectorBuffer boot{};
    if (place && place->bios_drive == kDriveSlots[*diskette].bios_drive &&
        m.drives[*diskette]->ReadUnserved(place->start, 1, boot) == DiskStatus::Success &&
        layout::ReadBpb(boot).media == layout::kMediaFixedDisk) {
      hints.push_back(
          word + " holds a diskette whose boot sector gives media descriptor F8h, a " +
          "fixed disk's: DOS reports it so, and the partition record read was that of " +
          DriveName(kFirstFixedSlot) + " (" +
          (m.drives[kFirstFixedSlot] ? ImageOption(config, kFirstFixedSlot)
                                     : std::string("no image")) +
          ")");
    }
  }
  // A partition record is the first fixed disk's, whatever drive the program was given.
  if (index >= 0 && m.dos) {
    if (std::optional<dos::DosDrives::Place> place =
            m.dos->VolumePlace(static_cast<std::uint8_t>(index))) {
      const std::optional<std::size_t> on = SlotOfBiosDrive(place->bios_drive);
      for (std::size_t disk = 0; disk < run.partition_record_read.size(); ++disk) {
        // partition_record_read counts from 80h.
        const std::size_t read =
            *SlotOfBiosDrive(static_cast<std::uint8_t>(kFirstFixedDisk + disk));
        if (!run.partition_record_read[disk] || !on || *on == read || !IsFixedDisk(*on)) continue;
        hints.push_back("the partition record read is that of " + DriveName(read) + " (" +
                        ImageOption(config, read) + "); " + word + " is on " + DriveName(*on) +
                        " (" + ImageOption(config, *on) + ")");
      }
    }
  }
  // DOS 7.10 fails the classic requests a FAT32 volume cannot be described by, as that DOS does;
  // the screen of a program made before FAT32 then says only that the drive could not be read.
  for (std::uint8_t letter = 0; m.dos && letter < 26; ++letter) {
    const dos::DosDrives::Fat32Refusals refused = m.dos->Fat32Refused(letter);
    std::optional<dos::DosDrives::Place> place = m.dos->VolumePlace(letter);
    if (!refused.any() || !place) continue;
    std::string disk;
    if (const std::optional<std::size_t> slot = SlotOfBiosDrive(place->bios_drive);
        slot && IsFixedDisk(*slot)) {
      disk = " (" + DriveName(*slot) + ", " + ImageOption(config, *slot) + ")";
    }
    std::vector<std::string> requests, outcomes;
    if (refused.parameter_block) {
      requests.emplace_back("the drive parameter block (AH=32h)");
      outcomes.emplace_back(
          "the drive is not taken for a fixed disk, so its partition record is "
          "not scanned");
    }
    if (refused.device_parameters) {
      requests.emplace_back("the device parameters (AX=440Dh)");
      outcomes.emplace_back("no boot record can be rebuilt for it");
    }
    if (refused.absolute) {
      requests.emplace_back("the absolute disk transfers (INT 25h, 26h)");
      outcomes.emplace_back("its boot record cannot be read or written");
    }
    auto joined = [](const std::vector<std::string>& parts) {
      std::string text;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
      }
      return text;
    };
    const char name[3] = {static_cast<char>('A' + letter), ':', '\0'};
    hints.push_back(std::string(name) + " is a FAT32 volume" + disk + ": DOS " +
                    std::to_string(m.dos->Version().major) + "." +
                    (m.dos->Version().minor < 10 ? "0" : "") +
                    std::to_string(m.dos->Version().minor) + " fails " + joined(requests) +
                    " on it, as that DOS does where a classic request cannot describe FAT32: " +
                    joined(outcomes));
  }
  // Before 7.10 DOS gives a FAT32 partition no letter: the absolute transfer then finds no such
  // drive (AX=0201h), where the user may expect the disk's FAT32 volume.
  const std::array<bool, 26> asked = m.dos ? LettersAskedWithoutDrive(run) : std::array<bool, 26>{};
  if (m.dos && !dos::AtLeast(m.dos->Version(), 7, 10)) {
    std::string disks;
    int fat32_disks = 0;
    for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
      DiskMedium* disk = m.drives[slot].get();
      SectorBuffer mbr{};
      if (!IsFixedDisk(slot) || disk == nullptr ||
          disk->ReadUnserved(0, 1, mbr) != DiskStatus::Success || !layout::HasBootSignature(mbr)) {
        continue;
      }
      bool fat32 = false;
      for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
        fat32 = fat32 || layout::IsFat32Partition(layout::ReadPartitionEntry(mbr, i).type);
      }
      if (!fat32) continue;
      ++fat32_disks;
      disks +=
          (disks.empty() ? "" : " and ") + DriveName(slot) + " (" + ImageOption(config, slot) + ")";
    }
    for (std::size_t letter = 0; letter < asked.size() && !disks.empty(); ++letter) {
      if (!asked[letter]) continue;
      hints.push_back(NoDriveOfDos(letter, m.dos->Version()) + disks +
                      (fat32_disks > 1 ? " hold" : " holds") +
                      " FAT32 partitions, which DOS gives letters from 7.10 on (--dos 7.10)");
    }
  }
  // A fixed disk that DOS gave no drive at all, whatever letter was asked of it: a Linux disk, a
  // GPT disk, a disk never partitioned. The screen says only that the drive could not be read.
  for (std::size_t letter = 0; letter < asked.size(); ++letter) {
    for (std::size_t slot = 0; asked[letter] && slot < kDriveSlotCount; ++slot) {
      if (!IsFixedDisk(slot) || !m.drives[slot]) continue;
      if (const std::optional<std::string> why = WhyNoDosDrive(m, slot)) {
        hints.push_back(NoDriveOfDos(letter, m.dos->Version()) + DriveName(slot) + " (" +
                        ImageOption(config, slot) + ") " + *why);
      }
    }
  }
  // A host file named where DOS expects a drive: the program saw a word, not the image.
  struct stat st;
  if (index < 0 && !word.empty() && ::stat(word.c_str(), &st) == 0 &&
      (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    hints.push_back("'" + word + "' is a file of this host, not a DOS drive: attach it with " +
                    std::string(kDriveOptions[kSlotA].image) + " " + word +
                    " (a diskette, then name " + kDriveSlots[kSlotA].letter + ":) or " +
                    std::string(kDriveOptions[kFirstFixedSlot].image) + " " + word +
                    " (a fixed disk, then name " + kDriveSlots[kFirstFixedSlot].letter + ":)");
  }

  // The program that each record a repair rewrote held before the run, when the catalogue knows
  // it: one of another kind than DOS's no longer starts. A program it does not know (most often
  // the virus's own code, which held the sector), and a formatter's code, which started nothing,
  // are named in the report alone.
  for (const ReplacedRecord& r : ReplacedRecords(run)) {
    if (r.first && r.code.kind == bootcode::CodeKind::Known && !r.formatter) {
      hints.push_back(ReplacedLine(r, config));
    }
  }

  if (m.memory && !config.memory.empty() && m.memory->read_past_end()) {
    const std::uint32_t top = std::uint32_t{m.memory->BaseMemoryKb()} * 1024;
    if (m.memory->held_bytes() < top) {
      hints.push_back("the memory image holds " + Counted(m.memory->held_bytes(), "byte") +
                      ", less than the " + std::to_string(m.memory->BaseMemoryKb()) +
                      " KB of base memory the BIOS reports: the bytes checked past its end read "
                      "FFh, so a clean result covers only what the image holds");
    }
  }
  return hints;
}

}  // namespace pc::host
