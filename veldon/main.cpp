// The veldon binary: the program on the simulated PC of the host.
#include "platform/api/program.h"
#include "veldon/program.h"

int main(int argc, char** argv) {
  return pc::HostMain(argc, argv, kVeldonProgram);
}
