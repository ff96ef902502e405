// The DOS disk services of platform/bios.h, served by the running machine's DOS drives.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "platform/bios.h"
#include "platform/host/dos_drives.h"
#include "platform/host/machine_state.h"

namespace pc {
namespace {

// A machine assembled without DOS (a test that built only its drives) gets the default DOS the
// first time it asks for one, over the drives it has by then.
host::DosDrives& Dos() {
  host::Machine& m = host::Current();
  if (!m.dos) m.dos = host::DosDrives::Create(m, host::DosConfig{});
  return *m.dos;
}

}  // namespace

DosVersion DosGetVersion() {
  return Dos().Version();
}

DosResult DosAbsoluteRead(std::uint8_t drive_index, std::uint16_t count, std::uint16_t first,
                          std::span<std::uint8_t> buffer) {
  return Dos().AbsoluteRead(drive_index, first, count, /*packet_form=*/false, buffer);
}

DosResult DosAbsoluteWrite(std::uint8_t drive_index, std::uint16_t count, std::uint16_t first,
                           std::span<const std::uint8_t> buffer) {
  return Dos().AbsoluteWrite(drive_index, first, count, /*packet_form=*/false, buffer);
}

DosResult DosAbsoluteReadPacket(std::uint8_t drive_index,
                                std::span<const std::uint8_t, kDiskIoPacketSize> packet,
                                std::span<std::uint8_t> buffer) {
  return Dos().AbsoluteRead(drive_index, Get32(packet, kPacketFirstSector),
                            Get16(packet, kPacketCount),
                            /*packet_form=*/true, buffer);
}

DosResult DosAbsoluteWritePacket(std::uint8_t drive_index,
                                 std::span<const std::uint8_t, kDiskIoPacketSize> packet,
                                 std::span<const std::uint8_t> buffer) {
  return Dos().AbsoluteWrite(drive_index, Get32(packet, kPacketFirstSector),
                             Get16(packet, kPacketCount),
                             /*packet_form=*/true, buffer);
}

DiskFreeSpace DosGetDiskFreeSpace(std::uint8_t drive_number) {
  DiskFreeSpace r = Dos().GetDiskFreeSpace(drive_number);
  // Traced because the absolute transfers of the large-volume form are preceded by it.
  host::Trace& trace = host::Current().trace;
  if (trace.enabled()) {
    char line[64];
    std::snprintf(line, sizeof line, "INT 21h AH=36h DL=%02X -> AX=%04X", drive_number, r.ax);
    trace.Add(line);
  }
  return r;
}

AllocationInfo DosGetAllocationInfo(std::uint8_t drive_number) {
  return Dos().GetAllocationInfo(drive_number);
}

DpbResult DosGetDriveParameterBlock(std::uint8_t drive_number) {
  return Dos().GetDriveParameterBlock(drive_number);
}

DosResult DosGenericIoctl(std::uint8_t drive_number, std::uint8_t category, std::uint8_t function,
                          std::span<std::uint8_t> params) {
  return Dos().GenericIoctl(drive_number, category, function, params);
}

void DosSetDta(std::span<std::uint8_t, kDtaSize> dta) {
  Dos().SetDta(dta);
}

DosResult DosFindFirst(std::string_view path, std::uint16_t attributes) {
  return Dos().FindFirst(path, attributes);
}

}  // namespace pc
