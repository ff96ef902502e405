// Boots a disk image on QEMU's PC with its own BIOS, headless and bounded in time, and collects
// what the boot code showed: the debug console (port E9h) and the text screen at B800:0000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bootharness {

enum class BootDrive {
  kDiskette,   // drive A: (00h); the image size tells QEMU the format
  kFixedDisk,  // the first fixed disk (80h); the partition table tells QEMU the geometry
};

struct BootOptions {
  std::string image;  // raw image, left unchanged (QEMU writes to a snapshot)
  BootDrive drive = BootDrive::kFixedDisk;
  // The boot ends as soon as the debug console output, or the text screen, contains this text;
  // with neither, it ends when the time runs out.
  std::string stop_on_debug_text;
  std::string stop_on_screen_text;
  int timeout_s = 20;
};

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;
inline constexpr std::size_t kScreenBytes = kScreenColumns * kScreenRows * 2;  // character, colour

struct BootResult {
  bool ran = false;                  // QEMU started and its monitor answered
  bool stopped_on_text = false;      // a stop text appeared before the time ran out
  std::string debug_output;          // what the guest wrote to port E9h
  std::string bios_log;              // SeaBIOS's own log (port 402h)
  std::vector<std::uint8_t> screen;  // kScreenBytes from B800:0000, when they could be read
  std::string error;                 // why the boot could not be run or observed

  // The characters of the screen, one line per row, blanks at the end of a row dropped.
  std::string ScreenText() const;
};

// Whether qemu-system-i386 is on the PATH.
bool QemuAvailable();

// Boots the image.  Each call works in a temporary folder of its own, so calls may run in
// parallel.
BootResult Boot(const BootOptions& options);

}  // namespace bootharness
