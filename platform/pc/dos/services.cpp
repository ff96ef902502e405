// The DOS disk services of platform/api/bios.h (INT 21h, 25h, 26h) over the drive letters.
//
// Letters are assigned once, at start-up, from the partition tables as DOS does; the parameters
// of a volume are read from its medium at every request, so that a boot record rewritten by a
// program is what the next request sees (as after DOS's media check of a diskette).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/api/bios.h"
#include "platform/layout/diskette_formats.h"
#include "platform/pc/dos/device_errors.h"
#include "platform/pc/dos/directory.h"
#include "platform/pc/dos/dos.h"
#include "platform/pc/dos/fat.h"
#include "platform/pc/dos/letters.h"
#include "platform/pc/dos/parameter_blocks.h"
#include "platform/pc/dos/volume.h"
#include "platform/pc/machine.h"
#include "platform/pc/status_text.h"

namespace pc {
namespace dos {
namespace {

class DosSystem final : public DosDrives {
 public:
  DosSystem(Machine& machine, const DosConfig& config)
      : machine_(machine), config_(config), letters_(machine, config) {}

  DosVersion Version() const override { return config_.version; }

  DosResult AbsoluteRead(std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                         bool packet_form, std::span<std::uint8_t> buffer) override {
    return Absolute(false, drive_index, first, count, packet_form, buffer, {});
  }
  DosResult AbsoluteWrite(std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                          bool packet_form, std::span<const std::uint8_t> buffer) override {
    return Absolute(true, drive_index, first, count, packet_form, {}, buffer);
  }

  std::optional<Place> VolumePlace(std::uint8_t drive_index) const override {
    return letters_.PlaceOf(drive_index);
  }

  Fat32Refusals Fat32Refused(std::uint8_t drive_index) const override {
    return drive_index < kLetters ? fat32_refused_[drive_index] : Fat32Refusals{};
  }

  DiskFreeSpace GetDiskFreeSpace(std::uint8_t drive_number) override {
    DiskFreeSpace r;
    const Volume* v = nullptr;
    DiskMedium* disk = nullptr;
    if (letters_.Lookup(drive_number, v, disk) != Access::Ready) return r;
    if (std::optional<Fat32Volume> f = Fat32Of(*v, *disk)) {
      std::optional<ClassicCounts> c = Fat32ClassicCounts(*v, *disk, *f, /*count_free=*/true);
      if (!c) return r;
      r.ax = c->sectors_per_cluster;
      r.bx = c->free;
      r.cx = kSectorSize;
      r.dx = c->clusters;
      return r;
    }
    Medium m = ReadMedium(*v, *disk);
    if (!m.known) return r;
    std::optional<std::uint32_t> free = CountFreeClusters(*v, *disk, m);
    if (!free) return r;
    r.ax = m.bpb.sectors_per_cluster;
    r.bx = static_cast<std::uint16_t>(*free);
    r.cx = m.bpb.bytes_per_sector;
    r.dx = static_cast<std::uint16_t>(m.layout.clusters);
    return r;
  }

  AllocationInfo GetAllocationInfo(std::uint8_t drive_number) override {
    AllocationInfo r;
    const Volume* v = nullptr;
    DiskMedium* disk = nullptr;
    if (letters_.Lookup(drive_number, v, disk) != Access::Ready) return r;
    if (std::optional<Fat32Volume> f = Fat32Of(*v, *disk)) {
      ClassicCounts c = *Fat32ClassicCounts(*v, *disk, *f, /*count_free=*/false);
      r.al = c.sectors_per_cluster;
      r.cx = kSectorSize;
      r.dx = c.clusters;
      r.media = f->bpb.media;
      return r;
    }
    Medium m = ReadMedium(*v, *disk);
    if (!m.known) return r;
    r.al = m.bpb.sectors_per_cluster;
    r.cx = m.bpb.bytes_per_sector;
    r.dx = static_cast<std::uint16_t>(m.layout.clusters);
    r.media = m.bpb.media;
    return r;
  }

  DpbResult GetDriveParameterBlock(std::uint8_t drive_number) override {
    DpbResult r;
    const Volume* v = nullptr;
    DiskMedium* disk = nullptr;
    int letter = -1;
    if (letters_.Lookup(drive_number, v, disk, &letter) != Access::Ready) return r;
    // Its 16-bit fields cannot hold a FAT32 volume: DOS 7.10 fails it (AX=7302h is the FAT32 form).
    if (Fat32Of(*v, *disk)) {
      Refused(letter).parameter_block = true;
      return r;
    }
    Medium m = ReadMedium(*v, *disk);
    if (!m.known) return r;
    WriteDpb(m, static_cast<std::uint8_t>(letter), v->unit, config_.version, r.dpb);
    r.al = 0x00;
    return r;
  }

  DosResult GenericIoctl(std::uint8_t drive_number, std::uint8_t category, std::uint8_t function,
                         std::span<std::uint8_t> params) override {
    // The generic IOCTL for block devices came with DOS 3.20.
    if (!AtLeast(config_.version, 3, 20) || category != kIoctlDiskCategory ||
        function != kIoctlGetDeviceParameters || params.size() < kDeviceParamsSize) {
      return Fail(kDosErrorInvalidFunction);
    }
    const Volume* v = nullptr;
    DiskMedium* disk = nullptr;
    int letter = -1;
    switch (letters_.Lookup(drive_number, v, disk, &letter)) {
      case Access::InvalidDrive:
        return Fail(kDosErrorInvalidDrive);
      case Access::NotReady:
        return Fail(kDosErrorNotReady);
      case Access::Ready:
        break;
    }
    // The category 08h parameters carry no FAT32 BPB: DOS 7.10 serves FAT32 only in category 48h.
    if (Fat32Of(*v, *disk)) {
      Refused(letter).device_parameters = true;
      return Fail(kDosErrorInvalidFunction);
    }
    const bool current = (params[kDeviceParamsSpecial] & kSpecialCurrentMedium) != 0;
    const Geometry& g = disk->geometry();
    std::uint8_t type = v->fixed ? kDeviceTypeFixedDisk : DisketteDeviceType(g);
    Bpb bpb;
    if (current || v->fixed) {
      Medium m = ReadMedium(*v, *disk);
      if (m.error) return DeviceFailure(*m.error);
      if (!m.known) return Fail(kExtendedErrorBase + kDeviceUnknownMedia);
      bpb = m.bpb;
      bpb.hidden = v->hidden;
    } else {
      // The BPB DOS gives for the device rather than for the medium in it.
      bpb = layout::BpbOf(layout::DefaultFormatOf(type));
    }
    WriteDeviceParameters(*v, g, type, bpb, params);
    return DosResult{false, 0};
  }

  void SetDta(std::span<std::uint8_t, kDtaSize> dta) override { dta_ = dta.data(); }

  DosResult FindFirst(std::string_view path, std::uint16_t attributes) override {
    std::uint8_t drive_number = 0;
    if (path.size() >= 2 && path[1] == ':') {
      char c = path[0];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c < 'A' || c > 'Z') return Fail(kDosErrorPathNotFound);
      drive_number = static_cast<std::uint8_t>(c - 'A' + 1);
      path.remove_prefix(2);
    }
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) path.remove_prefix(1);
    // Only the root directory is searched: a path through a subdirectory is not found.
    if (path.empty() || path.find_first_of("\\/") != std::string_view::npos) {
      return Fail(kDosErrorPathNotFound);
    }
    const Volume* v = nullptr;
    DiskMedium* disk = nullptr;
    int letter = -1;
    switch (letters_.Lookup(drive_number, v, disk, &letter)) {
      case Access::InvalidDrive:
        return Fail(kDosErrorPathNotFound);
      case Access::NotReady:
        return Fail(kDosErrorNotReady);
      case Access::Ready:
        break;
    }
    Medium m = ReadMedium(*v, *disk);
    if (m.error) return DeviceFailure(*m.error);
    if (!m.known) return Fail(kExtendedErrorBase + kDeviceUnknownMedia);
    return FindFirstInRoot(*v, *disk, m, path, attributes, static_cast<std::uint8_t>(letter),
                           std::span<std::uint8_t, kDtaSize>(dta_, kDtaSize));
  }

 private:
  DosResult Absolute(bool write, std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                     bool packet_form, std::span<std::uint8_t> in,
                     std::span<const std::uint8_t> out) {
    DosResult r = Transfer(write, drive_index, first, count, packet_form, in, out);
    if (machine_.trace->enabled()) {
      std::string line = write ? "INT 26h write " : "INT 25h read ";
      line += drive_index < kLetters ? std::string(1, static_cast<char>('A' + drive_index)) + ":"
                                     : "drive " + Hex(drive_index, 2);
      line += " sector " + std::to_string(first) + " count " + std::to_string(count) +
              (packet_form ? " (packet)" : " (registers)");
      line += r.carry ? ": failed, AX=" + Hex(r.ax, 4) : ": ok";
      machine_.trace->Add(line);
    }
    return r;
  }

  DosResult Transfer(bool write, std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                     bool packet_form, std::span<std::uint8_t> in,
                     std::span<const std::uint8_t> out) {
    // The packet form (CX = FFFFh) came with DOS 3.31; earlier versions do not know it.
    if (packet_form && !AtLeast(config_.version, 3, 31)) {
      return AbsoluteFailure(static_cast<std::uint8_t>(DiskStatus::BadCommand),
                             kDeviceUnknownCommand);
    }
    const Volume* v = nullptr;
    DiskMedium* disk = nullptr;
    int letter = -1;
    switch (letters_.LookupIndex(drive_index, v, disk, &letter)) {
      case Access::InvalidDrive:
        return AbsoluteFailure(kBiosBadAddressMark, kDeviceUnknownUnit);
      case Access::NotReady:
        return AbsoluteFailure(DiskStatus::Timeout);
      case Access::Ready:
        break;
    }
    // DOS 7.10 refuses the classic transfers on FAT32 (AX=7305h is the FAT32 form), as it refuses
    // the register form on a volume too large for it.
    if (Fat32Of(*v, *disk)) {
      Refused(letter).absolute = true;
      return AbsoluteFailure(kBiosBadAddressMark, kDeviceUnknownMedia);
    }
    // DOS checks a transfer against the volume it knows; for one whose parameters it cannot
    // tell, the partition or the medium is the limit, so that its boot record can still be read.
    Medium m = ReadMedium(*v, *disk);
    const std::uint64_t total = m.known ? m.bpb.total() : Extent(*v, *disk);
    // From DOS 4.00 on the register form is refused for a volume that needs 32-bit sector numbers.
    if (!packet_form && AtLeast(config_.version, 4, 0) && total > 0xFFFF) {
      return AbsoluteFailure(kBiosBadAddressMark, kDeviceUnknownMedia);
    }
    const std::size_t bytes = std::size_t{count} * kSectorSize;
    if ((write ? out.size() : in.size()) < bytes) {
      return AbsoluteFailure(static_cast<std::uint8_t>(DiskStatus::BadCommand), kDeviceBadLength);
    }
    if (count == 0) return DosResult{false, 0};
    if (std::uint64_t{first} + count > total) return AbsoluteFailure(DiskStatus::SectorNotFound);
    DiskStatus st = write ? disk->Write(v->start + first, count, out.first(bytes))
                          : disk->Read(v->start + first, count, in.first(bytes));
    if (st != DiskStatus::Success) return AbsoluteFailure(st);
    return DosResult{false, 0};
  }

  // The volume as FAT32, for a DOS that serves FAT32: a partition's, or a removable disk's that
  // has no partition table (a superfloppy in drive A:, as DOS 7.10 served an LS-120 or ZIP disk).
  std::optional<Fat32Volume> Fat32Of(const Volume& v, DiskMedium& disk) const {
    if (!AtLeast(config_.version, 7, 10)) return std::nullopt;
    return ReadFat32(v, disk);
  }

  // `letter` is the one that serves the request: a substituted letter's refusals are its host's.
  Fat32Refusals& Refused(int letter) { return fat32_refused_[static_cast<std::size_t>(letter)]; }

  Machine& machine_;
  DosConfig config_;
  DriveLetters letters_;
  // DOS's own DTA (PSP:80h) until the program sets one.
  std::array<std::uint8_t, kDtaSize> default_dta_{};
  std::uint8_t* dta_ = default_dta_.data();
  std::array<Fat32Refusals, kLetters> fat32_refused_{};
};

DosDrives& DosOf(const Machine& m) {
  DosDrives* dos = m.dos.get();
  if (dos == nullptr) {
    std::fputs("internal error: a DOS service was called on a machine without DOS\n", stderr);
    std::abort();
  }
  return *dos;
}

// For the report: reads by their last attempt, failed transfers with the sector they aimed at.
DosResult Recorded(Machine& m, bool write, std::uint8_t drive_index, std::uint32_t first,
                   std::uint16_t count, bool packet_form, const DosResult& result) {
  m.events->WritesBy("int13");
  if (!write) {
    m.events->SectorRead("int25 " + std::to_string(drive_index) + " " + std::to_string(first) +
                             " " + std::to_string(count) + (packet_form ? " packet" : " registers"),
                         result.ok());
  }
  if (result.ok()) return result;
  RecordedError e;
  e.source = write ? "int26" : "int25";
  e.request = write ? "write" : "read";
  if (drive_index < kLetters) e.dos_letter = static_cast<char>('A' + drive_index);
  if (std::optional<DosDrives::Place> p = DosOf(m).VolumePlace(drive_index)) {
    e.bios_drive = p->bios_drive;
    e.lba = p->start + first;
  }
  e.status = result.ax;
  e.message = DosAbsoluteStatusText(result.ax);
  m.events->Error(std::move(e));
  return result;
}

DosResult Read(Machine& m, std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
               bool packet_form, std::span<std::uint8_t> buffer) {
  return Recorded(m, false, drive_index, first, count, packet_form,
                  DosOf(m).AbsoluteRead(drive_index, first, count, packet_form, buffer));
}

DosResult Write(Machine& m, std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                bool packet_form, std::span<const std::uint8_t> buffer) {
  // Sector writes that reach a drive during this request are the DOS absolute write's.
  m.events->WritesBy("int26");
  return Recorded(m, true, drive_index, first, count, packet_form,
                  DosOf(m).AbsoluteWrite(drive_index, first, count, packet_form, buffer));
}

}  // namespace

std::unique_ptr<DosDrives> DosDrives::Create(Machine& machine, const DosConfig& config) {
  return std::make_unique<DosSystem>(machine, config);
}

}  // namespace dos

DosVersion DosGetVersion() {
  return dos::DosOf(Current()).Version();
}

DosResult DosAbsoluteRead(std::uint8_t drive_index, std::uint16_t count, std::uint16_t first,
                          std::span<std::uint8_t> buffer) {
  return dos::Read(Current(), drive_index, first, count, /*packet_form=*/false, buffer);
}

DosResult DosAbsoluteWrite(std::uint8_t drive_index, std::uint16_t count, std::uint16_t first,
                           std::span<const std::uint8_t> buffer) {
  return dos::Write(Current(), drive_index, first, count, /*packet_form=*/false, buffer);
}

DosResult DosAbsoluteReadPacket(std::uint8_t drive_index,
                                std::span<const std::uint8_t, kDiskIoPacketSize> packet,
                                std::span<std::uint8_t> buffer) {
  return dos::Read(Current(), drive_index, Get32(packet, kPacketFirstSector),
                   Get16(packet, kPacketCount),
                   /*packet_form=*/true, buffer);
}

DosResult DosAbsoluteWritePacket(std::uint8_t drive_index,
                                 std::span<const std::uint8_t, kDiskIoPacketSize> packet,
                                 std::span<const std::uint8_t> buffer) {
  return dos::Write(Current(), drive_index, Get32(packet, kPacketFirstSector),
                    Get16(packet, kPacketCount),
                    /*packet_form=*/true, buffer);
}

DiskFreeSpace DosGetDiskFreeSpace(std::uint8_t drive_number) {
  Machine& m = Current();
  DiskFreeSpace r = dos::DosOf(m).GetDiskFreeSpace(drive_number);
  // Traced because the absolute transfers of the large-volume form are preceded by it.
  TraceSink& trace = *m.trace;
  if (trace.enabled()) {
    char line[64];
    std::snprintf(line, sizeof line, "INT 21h AH=36h DL=%02X -> AX=%04X", drive_number, r.ax);
    trace.Add(line);
  }
  return r;
}

AllocationInfo DosGetAllocationInfo(std::uint8_t drive_number) {
  return dos::DosOf(Current()).GetAllocationInfo(drive_number);
}

DpbResult DosGetDriveParameterBlock(std::uint8_t drive_number) {
  return dos::DosOf(Current()).GetDriveParameterBlock(drive_number);
}

DosResult DosGenericIoctl(std::uint8_t drive_number, std::uint8_t category, std::uint8_t function,
                          std::span<std::uint8_t> params) {
  return dos::DosOf(Current()).GenericIoctl(drive_number, category, function, params);
}

void DosSetDta(std::span<std::uint8_t, kDtaSize> dta) {
  dos::DosOf(Current()).SetDta(dta);
}

DosResult DosFindFirst(std::string_view path, std::uint16_t attributes) {
  return dos::DosOf(Current()).FindFirst(path, attributes);
}

}  // namespace pc
