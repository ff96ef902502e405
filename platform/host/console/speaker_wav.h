// The --speaker file: the tones of a run as a WAV file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/api/program.h"
#include "platform/internal_only.h"

namespace pc::host {

// Writes `tones` (in the order they were set) to `file` as 8000 Hz 16-bit mono PCM, a square
// wave per tone; false with the reason in `error` when the file cannot take it.
bool WriteSpeakerWav(std::FILE* file, const std::vector<Tone>& tones, HostError& error);

}  // namespace pc::host
