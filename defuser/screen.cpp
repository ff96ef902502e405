// The R9 killer's small console helpers: keys, rows, messages with a status byte, alarm pacing.
#include "defuser/screen.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/api/console.h"

namespace defuser {
namespace {

constexpr unsigned kSettingsPerMs = 20;

int CentredColumn(std::size_t length) {
  std::size_t width = std::min<std::size_t>(length, pc::kScreenColumns);
  return static_cast<int>((pc::kScreenColumns - width) / 2 + 1);
}

}  // namespace

std::uint8_t UpperCase(std::uint8_t ch) {
  return ch >= 'a' && ch <= 'z' ? static_cast<std::uint8_t>(ch - 'a' + 'A') : ch;
}

void ClearRow(int row) {
  pc::GotoXY(1, row);
  pc::ClearToEndOfLine();
}

void WriteCentered(int row, std::string_view text) {
  pc::GotoXY(CentredColumn(text.size()), row);
  pc::WriteText(text);
}

void WriteStatusMessage(int row, std::string_view before, std::uint8_t status,
                        std::string_view after) {
  std::array<char, 2> hex = HexByte(status);
  pc::GotoXY(CentredColumn(before.size() + hex.size() + after.size()), row);
  pc::WriteText(before);
  pc::WriteText(std::string_view(hex.data(), hex.size()));
  pc::WriteText(after);
}

void PaceAlarm(unsigned settings, unsigned& pending) {
  // Waiting between the settings of one frequency would split it into two tones.
  pending += settings;
  while (pending >= kSettingsPerMs) {
    pending -= kSettingsPerMs;
    pc::Wait(1);
  }
}

}  // namespace defuser
