// The defuser binary: the program on the simulated PC of the host.
#include "defuser/program.h"
#include "platform/api/program.h"

int main(int argc, char** argv) {
  return pc::HostMain(argc, argv, kDefuserProgram);
}
