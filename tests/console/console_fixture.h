// Shared pieces of the console tests: a scripted console and ways to look at its screen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/api/console.h"
#include "platform/host/console/console_device.h"
#include "platform/host/console/cp437.h"
#include "tests/support/screen.h"

namespace consoletest {

inline std::unique_ptr<pc::host::ConsoleDevice> Scripted(const std::string& keys = "",
                                                         bool break_check = true,
                                                         const std::string& speaker_wav = "") {
  pc::host::ConsoleDevice::Options options;
  options.scripted = true;
  options.keys = keys;
  options.break_check = break_check;
  options.speaker_wav = speaker_wav;
  pc::HostError error;
  auto console = pc::host::CreateConsole(options, error);
  EXPECT_NE(console, nullptr) << error.text;
  return console;
}

inline void Write(pc::host::ConsoleDevice& console, std::string_view bytes) {
  for (char c : bytes) console.WriteChar(static_cast<std::uint8_t>(c));
}

inline const pc::Cell& CellAt(const std::vector<pc::Cell>& cells, int column, int row) {
  return cells.at(static_cast<std::size_t>((row - 1) * pc::kScreenColumns + column - 1));
}

// Row `row` as code page 437 bytes, trailing blanks removed.
inline std::string RowBytes(const pc::ConsoleDevice& console, int row) {
  return testsupport::RowBytes(console.cells(), row);
}

}  // namespace consoletest
