// The R9 killer's small console helpers: keys, rows, messages with a status byte, alarm pacing.
#pragma once

#include <cstdint>
#include <string_view>

#include "defuser/defuser.h"

namespace defuser {

// Questions take single keys, tested after upper-casing; only a to z change.
std::uint8_t UpperCase(std::uint8_t ch);
// Cursor to column 1 of `row`, then clear to the end of the line.
void ClearRow(int row);
// One line of our own, centred on `row`, in normal intensity.
void WriteCentered(int row, std::string_view text);
// The same for a line that names a BIOS status byte in hexadecimal between two texts.
void WriteStatusMessage(int row, std::string_view before, std::uint8_t status,
                        std::string_view after);

// The alarms were paced by the time a speaker setting took: about 50 us on a 4.77 MHz PC, so 20
// settings make a millisecond. Called after each frequency of an alarm with the settings it took;
// `pending` carries the settings not yet waited for from one call to the next.
void PaceAlarm(unsigned settings, unsigned& pending);

}  // namespace defuser
