// The PC's 80x25 text screen, keyboard and speaker, as the three programs use them.
//
// Columns and rows count from 1; column 1, row 1 is the top left corner. Characters are single
// bytes of code page 437.
#pragma once

#include <cstdint>
#include <string_view>

namespace pc {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

inline constexpr std::uint8_t kBell = 0x07;
inline constexpr std::uint8_t kBackspace = 0x08;
inline constexpr std::uint8_t kLineFeed = 0x0A;
inline constexpr std::uint8_t kCarriageReturn = 0x0D;
inline constexpr std::uint8_t kEscape = 0x1B;
inline constexpr std::uint8_t kIntensityBit = 0x08;  // of the text attribute

// Start-up as a program that owns the screen does it: text mode 3 unless the mode is 7 or 0-3,
// and the attribute under the cursor (blink bit cleared) for all later output and clearing.
void ConsoleStartup();

void ClearScreen();                // blank in the current attribute, cursor to 1,1
void GotoXY(int column, int row);  // the next output starts there
void ClearToEndOfLine();           // blank from the cursor to column 80; cursor stays
// Acts on 07h (bell), 08h (one column left), 0Ah (one row down), 0Dh (column 1) and shows every
// other code as its glyph; wraps at column 80 and scrolls below row 25.
void WriteText(std::string_view text);
void WriteChar(std::uint8_t ch);
void EndLine();                           // carriage return and line feed
void WriteLine(std::string_view text);    // WriteText, then EndLine
void WriteNumber(long value, int width);  // decimal, right-aligned in `width`, blanks on the left
void Bright();                            // set the intensity bit of the attribute for later output
void Normal();                            // clear it

// Waits for a key and returns its character, without echo. A key without one gives 00h, then its
// scan code at the next call.
std::uint8_t ReadKey();

void SpeakerOn(unsigned frequency_hz);
void SpeakerOff();
void Wait(unsigned milliseconds);

// Evenly spread pseudo-random whole number in [0, below); below must be at least 1.
unsigned Random(unsigned below);

}  // namespace pc
