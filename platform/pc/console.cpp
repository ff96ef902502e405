// The console services of platform/api/console.h, on the console of the running machine.
#include "platform/api/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pc/machine.h"

namespace pc {
namespace {

ConsoleDevice& ConsoleOf(const Machine& m) {
  ConsoleDevice* console = m.console.get();
  if (console == nullptr) {
    std::fputs("internal error: a console service was called on a machine without a console\n",
               stderr);
    std::abort();
  }
  return *console;
}

// For the report: anything but a bell changes what the user sees, and so starts a new question
// at the next key wait.
void NoteOutput(Machine& m, std::uint8_t ch = 0) {
  if (ch != kBell) m.events->ScreenOutput();
}

}  // namespace

void ConsoleStartup() {
  Machine& m = Current();
  ConsoleOf(m).Startup();
}

void ClearScreen() {
  Machine& m = Current();
  NoteOutput(m);
  ConsoleOf(m).ClearScreen();
}

void GotoXY(int column, int row) {
  Machine& m = Current();
  NoteOutput(m);
  ConsoleOf(m).GotoXY(column, row);
}

void ClearToEndOfLine() {
  Machine& m = Current();
  NoteOutput(m);
  ConsoleOf(m).ClearToEndOfLine();
}

void WriteText(std::string_view text) {
  Machine& m = Current();
  if (text.find_first_not_of(static_cast<char>(kBell)) != std::string_view::npos) NoteOutput(m);
  ConsoleOf(m).WriteText(text);
}

void WriteChar(std::uint8_t ch) {
  Machine& m = Current();
  NoteOutput(m, ch);
  ConsoleOf(m).WriteChar(ch);
}

void EndLine() {
  Machine& m = Current();
  ConsoleDevice& console = ConsoleOf(m);
  NoteOutput(m);
  console.WriteChar(kCarriageReturn);
  console.WriteChar(kLineFeed);
}

void WriteLine(std::string_view text) {
  WriteText(text);
  EndLine();
}

void WriteNumber(long value, int width) {
  // Digits are never cut: a number wider than its field takes the room it needs.
  std::string digits = std::to_string(value);
  if (width > 0 && digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
  }
  WriteText(digits);
}

void Bright() {
  Machine& m = Current();
  ConsoleOf(m).SetIntensity(true);
}

void Normal() {
  Machine& m = Current();
  ConsoleOf(m).SetIntensity(false);
}

std::uint8_t ReadKey() {
  Machine& m = Current();
  m.events->BeforeKeyWait(ConsoleOf(m));
  ConsoleDevice& console = ConsoleOf(m);
  // The question is what the cursor's row shows in front of the cursor.
  const int row = console.cursor_row(), column = console.cursor_column();
  const std::vector<Cell> cells = console.cells();
  std::string prompt;
  for (int c = 1; c < column && c <= kScreenColumns; ++c) {
    const std::size_t at = static_cast<std::size_t>((row - 1) * kScreenColumns + (c - 1));
    if (at < cells.size()) prompt += static_cast<char>(cells[at].ch);
  }
  while (!prompt.empty() && (prompt.back() == ' ' || prompt.back() == '\0')) prompt.pop_back();
  const std::size_t first = prompt.find_first_not_of(std::string_view(" \0", 2));
  prompt.erase(0, first == std::string::npos ? prompt.size() : first);
  m.events->KeyWait(prompt, row, column);
  const std::uint8_t key = console.ReadKey();
  m.ForgetDiskReads();
  m.events->Key(key);
  return key;
}

void SpeakerOn(unsigned frequency_hz) {
  Machine& m = Current();
  ConsoleOf(m).SpeakerOn(frequency_hz);
}

void SpeakerOff() {
  Machine& m = Current();
  ConsoleOf(m).SpeakerOff();
}

void Wait(unsigned milliseconds) {
  Machine& m = Current();
  ConsoleOf(m).Wait(milliseconds);
  m.ForgetDiskReads();
}

unsigned Random(unsigned below) {
  Machine& m = Current();
  return ConsoleOf(m).Random(below);
}

}  // namespace pc
