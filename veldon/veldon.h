// The Tavik cleaner: its frame and drive loop, the status display and the check of one drive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/bios.h"

namespace veldon {

// The nine bytes by which an infected sector is known: the short jump to byte 54 (EB 34), the
// start of the virus's code there (31 C0 8E) and its disk call at byte 83 (CD 13 72 EA).
inline constexpr std::size_t dspatl = 9;
inline constexpr std::array<std::uint8_t, dspatl> dspat{0xEB, 0x34, 0x31, 0xC0, 0x8E,
                                                        0xCD, 0x13, 0x72, 0xEA};

// Sixteen bytes of the virus's own code, at one fixed place of its hidden block.
inline constexpr std::size_t rspatl = 16;
inline constexpr std::size_t rspatb = 103;
inline constexpr std::array<std::uint8_t, rspatl> rspat{
    0x8E, 0x06, 0x4E, 0x00, 0xBB, 0xD6, 0x00, 0x26, 0x81, 0x3F, 0x76, 0x98, 0x74, 0x49, 0xE8, 0x8D};

// The infected sector (cylinder 0, head 0, sector 1 of the drive).
inline constexpr std::size_t kJumpOffset = 0;  // 2 bytes: EB 34, the virus's jump
inline constexpr std::size_t kJumpLength = 2;
inline constexpr std::size_t kCodeOffset = 54;  // where the jump lands: 31 C0 8E ...
inline constexpr std::size_t kCodeMarkLength = 3;
inline constexpr std::size_t kCallOffset = 83;  // CD 13 72 EA: the virus's disk call
inline constexpr std::size_t kCallMarkLength = 4;
inline constexpr std::size_t kDisplacedOffset = 54;  // bytes 54-91 that the virus overwrote
inline constexpr std::size_t kDisplacedLength = 38;
inline constexpr std::size_t kHiddenCl = 78;  // the hidden block's address in register form
inline constexpr std::size_t kHiddenCh = 79;
inline constexpr std::size_t kHiddenDl = 81;
inline constexpr std::size_t kHiddenDh = 82;
static_assert(kJumpLength + kCodeMarkLength + kCallMarkLength == dspatl);
static_assert(kCodeOffset + kCodeMarkLength <= kHiddenCl && kHiddenDh < kCallOffset);
static_assert(kDisplacedOffset + kDisplacedLength == 92);
static_assert(kCallOffset + kCallMarkLength <= kDisplacedOffset + kDisplacedLength);

// The hidden block: two sectors, holding the displaced bytes of the sector and the virus's code.
inline constexpr std::uint8_t xal = 2;
inline constexpr std::size_t kHiddenBlockSize = xal * pc::kSectorSize;
inline constexpr std::size_t kSavedJumpOffset = 6;       // the sector's bytes 0-1
inline constexpr std::size_t kSavedDisplacedOffset = 8;  // the sector's bytes 54-91
static_assert(kSavedJumpOffset + kJumpLength == kSavedDisplacedOffset);
static_assert(kSavedDisplacedOffset + kDisplacedLength == 46);
static_assert(rspatb + rspatl <= kHiddenBlockSize);

// What a drive check hands back when it ends early, and Esc at the drive prompt.
inline constexpr char kCheckEndedEarly = '?';
inline constexpr char kEsc = 0x1B;

// The program: `argv[0]` the program's path, `argv[1]` (when there) names the drive by its first
// character. Returns 0.
int veldon_main(int argc, char* argv[]);

// Shows the message of a BIOS disk status on row 24 for 2000 ms, then clears it; nothing for 0.
void dispstat(std::int16_t status);

// Checks one drive and cleans it on the user's Y. `dlet` is the drive letter, or a blank to ask
// for it. Returns Esc when the drive prompt ended with Esc, the Y or y that answered the clean
// question once the write was tried, and '?' for every other end of the check.
char lookveldon(char dlet);

// A DOS command tail split into words the way a DOS C runtime does: at blanks and tabs, a part
// in double quotes keeping its blanks (the quotes themselves are dropped).
std::vector<std::string> SplitCommandTail(std::string_view tail);

}  // namespace veldon
