// Code page 437 and Unicode: the screen's glyphs, and arguments and keys typed as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/internal_only.h"

namespace pc::host {

// The glyph of a code page 437 byte, as UTF-8 of at most four bytes (00h shows as a blank, 01h
// as the smiling face...).
std::string_view Cp437Glyph(std::uint8_t ch);
// UTF-8 text as code page 437 bytes. False, with the offending character named in `error`, for a
// character that code page 437 cannot hold or for bytes that are not UTF-8.
bool Utf8ToCp437(std::string_view utf8, std::string& out, std::string& error);

}  // namespace pc::host
