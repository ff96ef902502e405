// The veldon program as the host starts it: the DOS command line made into argc and argv.
#include "veldon/program.h"

#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "veldon/veldon.h"

namespace {

void entry() {
  std::vector<std::string> words{std::string(pc::DosProgramPath())};
  for (std::string& word : veldon::SplitCommandTail(pc::DosCommandTail())) {
    words.push_back(std::move(word));
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // veldon has no exit code of its own: the run ends with 0.
  veldon::veldon_main(static_cast<int>(words.size()), argv.data());
}

}  // namespace

const pc::ProgramInfo kVeldonProgram{
    "VELDON", "finds and cleans the Tavik boot virus on a diskette or fixed disk",
    /*break_check=*/false, &entry};
