// The machine options and the DOS command tail: argument lists from the fuzz input (words split at
// 00h) given to each program in-process, with the files they name kept in the scratch folder.
#include <cstdint>
#include <string>
#include <vector>

#include "defuser/program.h"
#include "platform/api/program.h"
#include "tests/fuzz/fuzz_support.h"
#include "trawler/program.h"
#include "veldon/program.h"

namespace {

const pc::ProgramInfo* const kPrograms[] = {&kTrawlerProgram, &kVeldonProgram, &kDefuserProgram};
// The host's codes (a report that cannot be written included), Ctrl-Break, defuser's file codes.
constexpr int kExits[] = {0,
                          pc::kExitBadUsage,
                          pc::kExitCannotOpen,
                          pc::kExitKeysUsedUp,
                          pc::kExitReportFailed,
                          pc::kExitCtrlBreak,
                          10,
                          11,
                          12,
                          13,
                          14,
                          15};

// Every file name stays inside the scratch folder: no directories, no parent.
std::string Confined(std::string word) {
  for (char& c : word) {
    if (c == '/') c = '_';
  }
  for (std::size_t at = word.find(".."); at != std::string::npos; at = word.find("..")) {
    word.replace(at, 2, "__");
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pc::ProgramInfo& program = *kPrograms[data[0] % 3];
  std::vector<std::string> args;
  std::string word;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(Confined(word));
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 1) args.push_back(Confined(word));

  fuzz::ClearScratch();
  // Two blank media the options may name: "d" a 360K diskette, "h" a 1 MiB fixed disk.
  fuzz::SparseFile(368640).WriteTo(fuzz::ScratchFile("d"));
  fuzz::SparseFile(1 << 20).WriteTo(fuzz::ScratchFile("h"));
  pc::RunResult r;
  {
    fuzz::InScratch here;
    r = pc::RunScripted(program, args);
  }

  const std::string& out = r.stdout_text;
  int rows = 0;
  for (char c : out) rows += c == '\n';
  bool help = out.rfind("Usage: ", 0) == 0;
  // --version: GNU's four lines, the last where to report bugs.
  bool version =
      rows == 4 && r.exit_code == 0 && out.find("\nReport bugs to: ") != std::string::npos;
  // A report file that cannot be made ends the run before the program starts.
  bool ran = r.exit_code != pc::kExitBadUsage && r.exit_code != pc::kExitCannotOpen &&
             !(r.exit_code == pc::kExitReportFailed && r.cells.empty()) && !help && !version;
  fuzz::CheckRunShape(r, kExits, program.name, ran);
  if ((r.exit_code == pc::kExitBadUsage || r.exit_code == pc::kExitCannotOpen) &&
      r.stderr_text.empty()) {
    fuzz::Fail("a refused command line says nothing", fuzz::Describe(r, args));
  }
  return 0;
}
