// The DOS error values that stand for BIOS disk statuses.
#include "platform/pc/dos/device_errors.h"

namespace pc::dos {

std::uint8_t DeviceErrorFor(DiskStatus s) {
  switch (s) {
    case DiskStatus::WriteProtected:
      return kDeviceWriteProtect;
    case DiskStatus::SectorNotFound:
      return kDeviceSectorNotFound;
    case DiskStatus::Timeout:
    case DiskStatus::NotReady:
      return kDeviceNotReady;
    case DiskStatus::CrcError:
      return kDeviceCrcError;
    case DiskStatus::WriteFault:
      return kDeviceWriteFault;
    case DiskStatus::BadCommand:
      return kDeviceUnknownCommand;
    case DiskStatus::UnsupportedMedia:
      return kDeviceUnknownMedia;
    default:
      return kDeviceGeneralFailure;
  }
}

DosResult AbsoluteFailure(std::uint8_t bios_status, std::uint8_t device_error) {
  return DosResult{true, static_cast<std::uint16_t>(bios_status << 8 | device_error)};
}

DosResult AbsoluteFailure(DiskStatus s) {
  return AbsoluteFailure(static_cast<std::uint8_t>(s), DeviceErrorFor(s));
}

DosResult Fail(std::uint16_t error) {
  return DosResult{true, error};
}

DosResult DeviceFailure(DiskStatus s) {
  return Fail(kExtendedErrorBase + DeviceErrorFor(s));
}

}  // namespace pc::dos
