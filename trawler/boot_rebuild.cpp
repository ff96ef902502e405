// Rebuilding a drive's boot record from a template and the parameters DOS reports.
#include "trawler/boot_rebuild.h"

#include <algorithm>
#include <string>

#include "trawler/sector_access.h"

namespace trawler {

bool GetDeviceParameters(std::uint16_t drive, DeviceParams& params) {
  params[pc::kDeviceParamsSpecial] = 1;
  const pc::DosResult result =
      pc::DosGenericIoctl(static_cast<std::uint8_t>((drive & 0xFF) + 1), pc::kIoctlDiskCategory,
                          pc::kIoctlGetDeviceParameters, params);
  return result.ok();
}

pc::SectorBuffer BuildBootRecord(bool version4, const DeviceParams& params, bool io_sys_first) {
  pc::SectorBuffer record{};
  const auto& source = version4 ? BootTemplateV4 : BootTemplateV3;
  std::copy(source.begin(), source.end(), record.begin());
  std::copy_n(params.begin() + pc::kDeviceParamsBpb, pc::kBpbSize, record.begin() + kBootBpbOffset);
  if (version4) {
    // The version-4 boot program stores the drive it was started from (DL) at 36 and the head of
    // each read at 37, so the record carries 80h and 0 whatever the medium.
    record[kV4DriveOffset] = kBootDriveFixed;
    record[kV4ReservedOffset] = 0;
    record[kV4ExtendedSignatureOffset] = kExtendedBootSignature;
  } else {
    record[kV3DriveOffset] = params[pc::kDeviceParamsType] == pc::kDeviceTypeFixedDisk
                                 ? kBootDriveFixed
                                 : kBootDriveDiskette;
  }
  // Both boot programs load the files whose names stand here; an MS-DOS system disk must keep
  // naming its own files, whatever the version, or it would no longer start.
  if (io_sys_first) {
    const std::size_t names = version4 ? kV4SystemNamesOffset : kV3SystemNamesOffset;
    std::copy(SystemFileNames.begin(), SystemFileNames.end(), record.begin() + names);
  }
  return record;
}

namespace {

// The search record that find first fills. DOS keeps its address as the disk transfer area after
// the search, so it lives as long as the program.
std::array<std::uint8_t, pc::kDtaSize> SearchRecord{};

// Whether the first entry that find first returns for the drive's root is IO.SYS.
bool FirstRootEntryIsIoSys(std::uint16_t drive) {
  std::array<std::uint8_t, pc::kDtaSize>& dta = SearchRecord;
  dta.fill(0);
  pc::DosSetDta(dta);
  std::string path;
  path += static_cast<char>('A' + (drive & 0xFF));
  path += ":\\*.*";
  const pc::DosResult found = pc::DosFindFirst(path, kSearchAllEntries);
  LastDosError = found.ok() ? 0 : found.ax;
  if (!found.ok()) return false;
  // The name is zero-terminated within its 13 bytes; a name that fills them has no terminator.
  const auto name_begin = dta.begin() + pc::kDtaName;
  const auto name_end = std::find(name_begin, dta.end(), std::uint8_t{0});
  return std::equal(name_begin, name_end, kMsDosFirstSystemFile.begin(),
                    kMsDosFirstSystemFile.end());
}

}  // namespace

bool RebuildBootRecord(std::uint16_t drive) {
  const bool version4 = DosVersionWord() >= kVersion4Word;
  DeviceParams params{};
  // Without the parameters DOS gives for the medium there is no BPB to write; a record with a
  // made-up one could make the drive unreadable, so nothing is written.
  if (!GetDeviceParameters(drive, params)) return false;
  const bool io_sys = FirstRootEntryIsIoSys(drive);
  const pc::SectorBuffer record = BuildBootRecord(version4, params, io_sys);
  return AbsoluteWrite(drive, 0, 1, record);
}

}  // namespace trawler
