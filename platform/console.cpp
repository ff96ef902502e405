// The console services of platform/console.h, on the console of the running machine.
#include "platform/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/machine_state.h"

namespace pc {
namespace {

host::ConsoleDevice& Console() {
  host::ConsoleDevice* console = host::Current().console.get();
  if (console == nullptr) {
    std::fputs("internal error: a console service was called on a machine without a console\n",
               stderr);
    std::abort();
  }
  return *console;
}

}  // namespace

void ConsoleStartup() {
  Console().Startup();
}

void ClearScreen() {
  Console().ClearScreen();
}

void GotoXY(int column, int row) {
  Console().GotoXY(column, row);
}

void ClearToEndOfLine() {
  Console().ClearToEndOfLine();
}

void WriteText(std::string_view text) {
  host::ConsoleDevice& console = Console();
  for (char c : text) console.WriteChar(static_cast<std::uint8_t>(c));
}

void WriteChar(std::uint8_t ch) {
  Console().WriteChar(ch);
}

void EndLine() {
  host::ConsoleDevice& console = Console();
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
  Console().SetIntensity(true);
}

void Normal() {
  Console().SetIntensity(false);
}

std::uint8_t ReadKey() {
  const host::Machine& m = host::Current();
  if (m.hooks.before_key_wait) m.hooks.before_key_wait(Console());
  return Console().ReadKey();
}

void SpeakerOn(unsigned frequency_hz) {
  Console().SpeakerOn(frequency_hz);
}

void SpeakerOff() {
  Console().SpeakerOff();
}

void Wait(unsigned milliseconds) {
  Console().Wait(milliseconds);
}

unsigned Random(unsigned below) {
  return Console().Random(below);
}

}  // namespace pc
