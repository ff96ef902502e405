// The defuser program as the host starts it.
#pragma once

#include "platform/machine.h"

extern const pc::ProgramInfo kDefuserProgram;
