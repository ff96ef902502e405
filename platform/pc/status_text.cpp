#include "platform/pc/status_text.h"

#include <cstdio>

namespace pc {

std::string DiskStatusText(std::uint8_t status) {
  switch (status) {
    case 0x00:
      return "success";
    case 0x01:
      return "bad command";
    case 0x02:
      return "address mark not found";
    case 0x03:
      return "write protected";
    case 0x04:
      return "sector not found";
    case 0x09:
      return "DMA boundary crossed";
    case 0x0C:
      return "unsupported media type";
    case 0x10:
      return "CRC or ECC error";
    case 0x80:
      return "no diskette or no drive";
    case 0xAA:
      return "drive not ready";
    case 0xCC:
      return "write fault";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "BIOS status %02Xh", status);
      return text;
    }
  }
}

std::string DosAbsoluteStatusText(std::uint16_t ax) {
  switch (ax) {
    case 0x0300:
      return "write protected";
    case 0x0408:
      return "sector past the volume or the image";
    case 0x8002:
      return "empty drive";
    case 0x0201:
      return "invalid drive";
    case 0x0207:
      return "register form on a volume over 65535 sectors";
    case 0x0103:
      return "packet form before DOS 3.31";
    default: {
      char text[40];
      std::snprintf(text, sizeof text, "DOS absolute transfer failed, AX=%04Xh", ax);
      return text;
    }
  }
}

}  // namespace pc
