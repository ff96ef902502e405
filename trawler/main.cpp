// The trawler binary: the program on the simulated PC of the host.
#include "trawler/program.h"
#include "platform/machine.h"

int main(int argc, char** argv) { return pc::HostMain(argc, argv, kTrawlerProgram); }
