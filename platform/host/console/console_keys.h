// Keys for the simulated keyboard: the --keys script, and the bytes a terminal sends.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal_only.h"

namespace pc::host {

// Text as it can be shown in a one-line message: control bytes as <0Ah>.
std::string Printable(std::string_view text);

// One keystroke as the BIOS keyboard buffer holds it: a character, or 00h and a scan code for a
// key without one. Ctrl-Break is a key of its own: the BIOS stores 00h 00h for it and raises the
// break.
struct Key {
  std::uint8_t ch = 0;
  std::uint8_t scan = 0;  // only for ch == 00h
  bool ctrl_break = false;

  friend bool operator==(const Key&, const Key&) = default;
};

inline constexpr std::uint8_t kCtrlC = 0x03;

// Scan codes of the keys that have no character.
inline constexpr std::uint8_t kScanF1 = 0x3B;   // F1-F10 run on to 44h
inline constexpr std::uint8_t kScanF11 = 0x85;  // the enhanced keyboard's later pair
inline constexpr std::uint8_t kScanF12 = 0x86;
inline constexpr std::uint8_t kScanHome = 0x47;
inline constexpr std::uint8_t kScanUp = 0x48;
inline constexpr std::uint8_t kScanPgUp = 0x49;
inline constexpr std::uint8_t kScanLeft = 0x4B;
inline constexpr std::uint8_t kScanRight = 0x4D;
inline constexpr std::uint8_t kScanEnd = 0x4F;
inline constexpr std::uint8_t kScanDown = 0x50;
inline constexpr std::uint8_t kScanPgDn = 0x51;
inline constexpr std::uint8_t kScanIns = 0x52;
inline constexpr std::uint8_t kScanDel = 0x53;

// The key script of --keys, in typing order. False with one line in `error` for an unknown key
// name, a brace that is not closed or doubled, or a character outside code page 437.
bool ParseKeyScript(std::string_view script, std::vector<Key>& keys, std::string& error);

// Turns the bytes that a terminal in raw mode sends into keys: cursor and function key escape
// sequences into 00h and the scan code, typed UTF-8 into code page 437, the DEL that most
// terminals send for Backspace into 08h. An escape byte on its own is ambiguous until the
// caller has waited a little for what may follow; TimeOut() then makes it the Esc key.
class TerminalKeyDecoder {
 public:
  void Feed(std::uint8_t byte);
  void TimeOut();
  // Bytes of an unfinished escape or UTF-8 sequence are held back.
  bool pending() const { return !held_.empty(); }
  bool has_key() const { return !keys_.empty(); }
  Key TakeKey();

 private:
  void FinishEscape();
  void FinishUtf8();
  std::string held_;
  std::deque<Key> keys_;
};

}  // namespace pc::host
