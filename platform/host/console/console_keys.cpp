// Keys for the simulated keyboard: the --keys script parser and the terminal byte decoder.
#include "platform/host/console/console_keys.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include "platform/host/console/cp437.h"

namespace pc::host {
namespace {

// The key script (--keys) is the keys typed, in order:
//
//   plain characters   typed as they stand; UTF-8 taken as code page 437 ("ç" is 87h), so a
//                      character that code page 437 cannot hold is an error
//   {{  }}             a literal brace
//   {0xNN}             the single byte NN, two hexadecimal digits ({0x87} is "ç")
//   {Name}             a named key; names are case-insensitive ({esc} is {Esc}):
//     {Esc} {Enter} {Tab} {Backspace} {Space}     1Bh 0Dh 09h 08h 20h
//     {Ctrl-A} ... {Ctrl-Z}                       01h ... 1Ah
//     {F1} ... {F10} {F11} {F12}                  00h, then the scan code 3Bh ... 44h, 85h, 86h
//     {Up} {Down} {Left} {Right}                  00h, then 48h 50h 4Bh 4Dh
//     {Home} {End} {PgUp} {PgDn} {Ins} {Del}      00h, then 47h 4Fh 49h 51h 52h 53h
//     {Ctrl-Break}                                the break key
//
// A program that checks for the break (trawler, defuser) ends with exit code 255 when it meets
// {Ctrl-Break}, and also at the key 03h ({Ctrl-C}, {0x03}), as a terminal's Ctrl-C does; for a
// program without the check (veldon) {Ctrl-C} is the key 03h and {Ctrl-Break} gives 00h 00h, as
// the BIOS buffer holds it. A key is typed when the program waits for it, never before.

struct NamedKey {
  std::string_view name;  // lower case
  Key key;
};

constexpr Key Char(std::uint8_t ch) {
  return Key{ch, 0, false};
}
constexpr Key Scan(std::uint8_t scan) {
  return Key{0, scan, false};
}

// F1 to F12 are read by number (FunctionKey below).
constexpr std::array<NamedKey, 16> kNamedKeys = {{
    {"esc", Char(0x1B)},
    {"enter", Char(0x0D)},
    {"tab", Char(0x09)},
    {"backspace", Char(0x08)},
    {"space", Char(0x20)},
    {"up", Scan(kScanUp)},
    {"down", Scan(kScanDown)},
    {"left", Scan(kScanLeft)},
    {"right", Scan(kScanRight)},
    {"home", Scan(kScanHome)},
    {"end", Scan(kScanEnd)},
    {"pgup", Scan(kScanPgUp)},
    {"pgdn", Scan(kScanPgDn)},
    {"ins", Scan(kScanIns)},
    {"del", Scan(kScanDel)},
    {"ctrl-break", Key{0, 0, true}},
}};

// F1-F10 have consecutive scan codes.
constexpr int kFunctionKeysInRow = 10;

Key FunctionKey(int n) {
  if (n <= kFunctionKeysInRow) return Scan(static_cast<std::uint8_t>(kScanF1 + n - 1));
  return Scan(n == 11 ? kScanF11 : kScanF12);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseNumber(std::string_view text, int base, unsigned& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Key> NamedKeyOf(std::string_view name) {
  std::string n = Lower(name);
  for (const NamedKey& k : kNamedKeys) {
    if (k.name == n) return k.key;
  }
  unsigned value = 0;
  if (n.size() == 4 && n.starts_with("0x") &&
      ParseNumber(std::string_view(n).substr(2), 16, value)) {
    return Char(static_cast<std::uint8_t>(value));
  }
  if (n.size() == 6 && n.starts_with("ctrl-") && n[5] >= 'a' && n[5] <= 'z') {
    return Char(static_cast<std::uint8_t>(n[5] - 'a' + 1));
  }
  if (n.size() >= 2 && n[0] == 'f' && ParseNumber(std::string_view(n).substr(1), 10, value) &&
      n[1] != '0' && value >= 1 && value <= 12) {
    return FunctionKey(static_cast<int>(value));
  }
  return std::nullopt;
}

}  // namespace

std::string Printable(std::string_view name) {
  std::string shown;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02Xh>", b);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

bool ParseKeyScript(std::string_view script, std::vector<Key>& keys, std::string& error) {
  keys.clear();
  std::string plain;  // UTF-8 up to the next brace
  auto flush_plain = [&]() {
    std::string bytes, why;
    if (!Utf8ToCp437(plain, bytes, why)) {
      error = "--keys: " + why;
      return false;
    }
    for (char c : bytes) keys.push_back(Char(static_cast<std::uint8_t>(c)));
    plain.clear();
    return true;
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c != '{' && c != '}') {
      plain += c;  // braces are ASCII, so they never split a UTF-8 sequence
      continue;
    }
    if (i + 1 < script.size() && script[i + 1] == c) {
      plain += c;
      ++i;
      continue;
    }
    if (c == '}') {
      error = "a } without its { in --keys (write }} for a brace)";
      return false;
    }
    std::size_t close = script.find('}', i + 1);
    if (close == std::string_view::npos) {
      error = "a { without its } in --keys (write {{ for a brace)";
      return false;
    }
    std::string_view name = script.substr(i + 1, close - i - 1);
    std::optional<Key> key = NamedKeyOf(name);
    if (!key) {
      error = "unknown key name {" + Printable(name) + "} in --keys";
      return false;
    }
    if (!flush_plain()) return false;
    keys.push_back(*key);
    i = close;
  }
  return flush_plain();
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kDel = 0x7F;
constexpr std::uint8_t kBackspaceKey = 0x08;
// Longer than any key sequence a terminal sends; anything longer is noise and dropped.
constexpr std::size_t kMaxEscapeLength = 16;

bool IsFinalByte(std::uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}

std::size_t Utf8Length(std::uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The letters that end a cursor or function key sequence: ESC [ A, ESC O A, ESC [ 1 ; 5 A ...
struct LetterKey {
  char final;
  Key key;
};
constexpr std::array<LetterKey, 10> kLetterKeys = {{
    {'A', Scan(kScanUp)},
    {'B', Scan(kScanDown)},
    {'C', Scan(kScanRight)},
    {'D', Scan(kScanLeft)},
    {'H', Scan(kScanHome)},
    {'F', Scan(kScanEnd)},
    {'P', Scan(kScanF1)},
    {'Q', Scan(kScanF1 + 1)},
    {'R', Scan(kScanF1 + 2)},
    {'S', Scan(kScanF1 + 3)},
}};

// The numbers of ESC [ n ~, in VT220 and xterm numbering (modifiers after ';' are ignored).
struct NumberKey {
  unsigned number;
  Key key;
};
constexpr std::array<NumberKey, 20> kNumberKeys = {{
    {1, Scan(kScanHome)},    {2, Scan(kScanIns)},     {3, Scan(kScanDel)},
    {4, Scan(kScanEnd)},     {5, Scan(kScanPgUp)},    {6, Scan(kScanPgDn)},
    {7, Scan(kScanHome)},    {8, Scan(kScanEnd)},     {11, Scan(kScanF1)},
    {12, Scan(kScanF1 + 1)}, {13, Scan(kScanF1 + 2)}, {14, Scan(kScanF1 + 3)},
    {15, Scan(kScanF1 + 4)}, {17, Scan(kScanF1 + 5)}, {18, Scan(kScanF1 + 6)},
    {19, Scan(kScanF1 + 7)}, {20, Scan(kScanF1 + 8)}, {21, Scan(kScanF1 + 9)},
    {23, Scan(kScanF11)},    {24, Scan(kScanF12)},
}};

std::optional<Key> CursorLetterKey(char final) {
  for (const LetterKey& k : kLetterKeys) {
    if (k.final == final) return k.key;
  }
  return std::nullopt;
}

std::optional<Key> TildeKey(unsigned n) {
  for (const NumberKey& k : kNumberKeys) {
    if (k.number == n) return k.key;
  }
  return std::nullopt;
}

}  // namespace

void TerminalKeyDecoder::Feed(std::uint8_t byte) {
  if (held_.empty()) {
    if (byte == kEsc || Utf8Length(byte) != 0) {
      held_ += static_cast<char>(byte);
    } else if (byte == kDel) {
      keys_.push_back(Char(kBackspaceKey));
    } else if (byte < 0x80) {
      keys_.push_back(Char(byte));
    }
    // A stray continuation or invalid byte of UTF-8 is no key.
    return;
  }

  if (static_cast<std::uint8_t>(held_[0]) != kEsc) {
    if ((byte & 0xC0) != 0x80) {
      held_.clear();  // a broken sequence: drop it, the new byte starts afresh
      Feed(byte);
      return;
    }
    held_ += static_cast<char>(byte);
    if (held_.size() == Utf8Length(static_cast<std::uint8_t>(held_[0]))) FinishUtf8();
    return;
  }

  if (held_.size() == 1) {
    if (byte == '[' || byte == 'O') {
      held_ += static_cast<char>(byte);
    } else {
      // Esc, then a key typed right behind it (or Alt with a key): two keys.
      held_.clear();
      keys_.push_back(Char(kEsc));
      Feed(byte);
    }
    return;
  }
  if (byte < 0x20 || byte >= 0x80) {
    held_.clear();  // not a key sequence after all
    Feed(byte);
    return;
  }
  held_ += static_cast<char>(byte);
  // ESC [ [ A ... ESC [ [ E are the Linux console's F1-F5: the second '[' is not yet the end.
  bool linux_function_prefix = held_ == "\x1b[[";
  bool complete = held_[1] == 'O' ? held_.size() == 3
                                  : held_.size() > 2 && IsFinalByte(byte) && !linux_function_prefix;
  if (complete) {
    FinishEscape();
  } else if (held_.size() >= kMaxEscapeLength) {
    held_.clear();
  }
}

void TerminalKeyDecoder::TimeOut() {
  if (held_.empty()) return;
  if (static_cast<std::uint8_t>(held_[0]) == kEsc) {
    // Nothing followed the escape byte: it was the Esc key, and whatever came with it was typed.
    keys_.push_back(Char(kEsc));
    if (held_.size() == 2) keys_.push_back(Char(static_cast<std::uint8_t>(held_[1])));
  }
  held_.clear();
}

Key TerminalKeyDecoder::TakeKey() {
  Key k = keys_.front();
  keys_.pop_front();
  return k;
}

void TerminalKeyDecoder::FinishUtf8() {
  std::string bytes, error;
  if (Utf8ToCp437(held_, bytes, error) && bytes.size() == 1) {
    keys_.push_back(Char(static_cast<std::uint8_t>(bytes[0])));
  }
  // A character that code page 437 cannot hold cannot be typed on the PC either.
  held_.clear();
}

void TerminalKeyDecoder::FinishEscape() {
  std::string seq = held_;
  held_.clear();
  char final = seq.back();
  std::optional<Key> key;
  if (seq[1] == 'O') {
    key = CursorLetterKey(final);
  } else if (seq.size() == 4 && seq[2] == '[') {
    if (final >= 'A' && final <= 'E') key = FunctionKey(final - 'A' + 1);
  } else if (final == '~') {
    std::string_view params = std::string_view(seq).substr(2, seq.size() - 3);
    std::size_t semicolon = params.find(';');
    unsigned n = 0;
    if (ParseNumber(params.substr(0, semicolon), 10, n)) key = TildeKey(n);
  } else {
    key = CursorLetterKey(final);
  }
  if (key) keys_.push_back(*key);
}

}  // namespace pc::host
