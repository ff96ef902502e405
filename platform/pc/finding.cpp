// The findings a program marks, placed on their drive for the run's record.
#include "platform/api/finding.h"

#include "platform/pc/dos/dos.h"
#include "platform/pc/machine.h"

namespace pc {
namespace {

layout::ChsAddress Chs(const DiskRegisters& regs) {
  return layout::ChsOfRegisters(regs.cl, regs.ch, regs.dh);
}

// The logical block of a C/H/S address on a drive, when the drive has that address.
std::optional<std::uint64_t> Block(const Machine& m, std::uint8_t bios_drive,
                                   const layout::ChsAddress& a) {
  const DiskMedium* image = m.Drive(bios_drive);
  if (image == nullptr) return std::nullopt;
  const Geometry& g = image->geometry();
  if (a.sector == 0 || a.sector > g.sectors || a.head >= g.heads || a.cylinder >= g.cylinders) {
    return std::nullopt;
  }
  return (std::uint64_t{a.cylinder} * g.heads + a.head) * g.sectors + a.sector - 1;
}

// The C/H/S of a block on a drive, when the BIOS's C/H/S service reaches it.
std::optional<layout::ChsAddress> ChsOf(const Machine& m, std::uint8_t bios_drive,
                                        std::uint64_t lba) {
  const DiskMedium* image = m.Drive(bios_drive);
  if (image == nullptr) return std::nullopt;
  const Geometry& g = image->geometry();
  if (g.heads == 0 || g.sectors == 0 || lba >= g.total()) return std::nullopt;
  return layout::ChsAddress{static_cast<std::uint32_t>(lba / (std::uint64_t{g.heads} * g.sectors)),
                            static_cast<std::uint32_t>(lba / g.sectors % g.heads),
                            static_cast<std::uint32_t>(lba % g.sectors + 1)};
}

const char* RecordWord(FindingRecord record) {
  return record == FindingRecord::Partition ? "partition" : "boot";
}

void Add(Machine& m, RecordedFinding finding) {
  // A write removes a finding only on the diskette it was found on, not on one put in since.
  if (finding.bios_drive) {
    if (const DiskMedium* image = m.Drive(*finding.bios_drive)) {
      finding.medium = image->medium_number();
    }
  }
  m.events->Finding(std::move(finding));
}

}  // namespace

void MarkDiskFinding(std::string_view virus, FindingRecord record, const DiskRegisters& sector,
                     std::size_t signature_offset, const DiskRegisters* hidden) {
  Machine& m = Current();
  RecordedFinding f;
  f.virus = virus;
  f.record = RecordWord(record);
  f.bios_drive = sector.dl;
  f.chs = Chs(sector);
  f.lba = Block(m, sector.dl, *f.chs);
  f.signature_offset = signature_offset;
  if (hidden != nullptr) {
    RecordedFinding::Hidden h;
    h.bios_drive = hidden->dl;
    h.chs = Chs(*hidden);
    h.lba = Block(m, hidden->dl, h.chs);
    h.count = hidden->al;
    f.hidden = h;
  }
  Add(m, std::move(f));
}

void MarkDosFinding(std::string_view virus, FindingRecord record, std::uint8_t drive_index,
                    std::uint32_t sector, std::size_t signature_offset) {
  Machine& m = Current();
  RecordedFinding f;
  f.virus = virus;
  f.record = RecordWord(record);
  f.dos_letter = static_cast<char>('A' + drive_index);
  f.signature_offset = signature_offset;
  if (m.dos) {
    if (std::optional<dos::DosDrives::Place> p = m.dos->VolumePlace(drive_index)) {
      f.bios_drive = p->bios_drive;
      f.lba = p->start + sector;
      f.chs = ChsOf(m, p->bios_drive, *f.lba);
    }
  }
  Add(m, std::move(f));
}

void MarkMemoryFinding(std::string_view virus, std::uint16_t segment,
                       std::uint16_t signature_offset, std::size_t signature_length) {
  RecordedFinding f;
  f.virus = virus;
  f.record = "memory";
  f.address = std::uint32_t{segment} << 4;
  f.signature_offset = signature_offset;
  f.signature_length = static_cast<std::uint32_t>(signature_length);
  Add(Current(), std::move(f));
}

}  // namespace pc
