// The trawler binary: the program on the simulated PC of the host.
#include "platform/api/program.h"
#include "trawler/program.h"

int main(int argc, char** argv) {
  return pc::HostMain(argc, argv, kTrawlerProgram);
}
