// The key script of --keys, the bytes a terminal sends, and the code page 437 conversions that
// arguments, keys and the screen go through, over text from the fuzz input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/console/console_keys.h"
#include "platform/host/console/cp437.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void CheckCp437(std::string_view text) {
  std::string bytes, error;
  if (!pc::host::Utf8ToCp437(text, bytes, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) {
      fuzz::Fail("refused text has no one-line reason", error);
    }
    return;
  }
  if (bytes.size() > text.size()) fuzz::Fail("code page 437 text is longer than its UTF-8");
  // Each byte's glyph converts back to a byte with the same glyph.
  std::string glyphs;
  for (char b : bytes) glyphs += pc::host::Cp437Glyph(static_cast<std::uint8_t>(b));
  std::string again;
  if (!pc::host::Utf8ToCp437(glyphs, again, error) || again.size() != bytes.size()) {
    fuzz::Fail("the glyphs of converted text do not convert back", error);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (pc::host::Cp437Glyph(static_cast<std::uint8_t>(again[i])) !=
        pc::host::Cp437Glyph(static_cast<std::uint8_t>(bytes[i]))) {
      fuzz::Fail("a glyph converts back to a byte with another glyph", std::to_string(i));
    }
  }
}

void CheckKeyScript(std::string_view script) {
  std::vector<pc::host::Key> keys;
  std::string error;
  if (!pc::host::ParseKeyScript(script, keys, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) {
      fuzz::Fail("a refused key script has no one-line reason", error);
    }
    return;
  }
  if (keys.size() > script.size()) fuzz::Fail("a key script gives more keys than it has bytes");
  for (const pc::host::Key& k : keys) {
    if (k.ctrl_break && (k.ch != 0 || k.scan != 0)) fuzz::Fail("Ctrl-Break carries a character");
    if (k.ch != 0 && k.scan != 0) fuzz::Fail("a key has both a character and a scan code");
  }
}

void CheckTerminalBytes(std::string_view bytes) {
  pc::host::TerminalKeyDecoder decoder;
  std::size_t keys = 0;
  for (char c : bytes) {
    // 00h stands for a pause long enough to end an escape sequence.
    if (c == '\0') {
      decoder.TimeOut();
      if (decoder.pending()) fuzz::Fail("bytes are still held after the time-out");
    } else {
      decoder.Feed(static_cast<std::uint8_t>(c));
    }
    while (decoder.has_key()) {
      decoder.TakeKey();
      ++keys;
    }
  }
  decoder.TimeOut();
  while (decoder.has_key()) {
    decoder.TakeKey();
    ++keys;
  }
  if (decoder.pending()) fuzz::Fail("bytes are still held after the time-out");
  if (keys > bytes.size()) fuzz::Fail("the terminal gives more keys than it sent bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckCp437(text);
  CheckKeyScript(text);
  CheckTerminalBytes(text);
  return 0;
}
