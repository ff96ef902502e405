// The host's console behind devices/console_device.h: a live terminal, or a scripted one whose
// keys come from the key script and whose screen is printed at the end.
#pragma once

#include <memory>

#include "platform/api/exit_codes.h"
#include "platform/devices/console_device.h"
#include "platform/internal_only.h"

namespace pc::host {

using pc::ConsoleDevice;

// Parses the key script and, when not scripted, takes the terminal (and checks it is at least
// 80x25). On failure returns null and `error`: kExitBadUsage for the key script,
// kExitCannotOpen for the speaker file, kExitTerminalTooSmall or kExitConsoleFailed for the
// terminal; the terminal is left untouched.
std::unique_ptr<ConsoleDevice> CreateConsole(const ConsoleDevice::Options& options,
                                             HostError& error);

}  // namespace pc::host
