// A source that reaches into the running machine's state, as a program must not: the state holds
// the host back ends, so a program's build stops at the host guard.
#include "platform/pc/machine.h"

int ProbeMachineState() {
  return sizeof(pc::Machine) > 0 ? 0 : 1;
}
