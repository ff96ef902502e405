// The veldon program as the host starts it.
#pragma once

#include "platform/api/program.h"

extern const pc::ProgramInfo kVeldonProgram;
