// A back end's line for the run (a failed flush, a changed disk): to the run's events when it has
// them, else straight to stderr, as for a medium opened outside any run.
#pragma once

#include <string>

#include "platform/devices/run_events.h"
#include "platform/internal_only.h"

namespace pc::host {

void Tell(RunEvents* events, std::string line, bool fails_run = false);

}  // namespace pc::host
