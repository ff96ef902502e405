// Whole runs of veldon over diskettes, fixed disks and memory made from the fuzz input, with the
// drive letters and answers taken from the input, so that a clean-up meets a hostile hidden block.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/api/program.h"
#include "tests/fuzz/fuzz_support.h"
#include "veldon/program.h"

namespace {

constexpr std::string_view kArguments[] = {"", "A", "B", "C", "D", "a:", "c"};
constexpr std::string_view kKeys[] = {"A", "B",     "C", "D",       "Y", "N", "y",
                                      "n", "{Esc}", " ", "{Enter}", "a", "c", "E"};
constexpr int kExits[] = {0, pc::kExitKeysUsedUp, pc::kExitCannotOpen};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  fuzz::WholeRun run = fuzz::ReadWholeRun(in, kArguments, kKeys);
  pc::RunResult r = fuzz::Execute(kVeldonProgram, run);
  fuzz::CheckRunShape(r, kExits, "veldon", r.exit_code != pc::kExitCannotOpen);

  // veldon writes back only the first sector of the drive it cleans, after a Y; never memory.
  for (int slot = 0; slot < fuzz::WholeRun::kSlots; ++slot) {
    std::vector<std::uint64_t> changed = run.ChangedSectors(slot);
    if (changed.empty()) continue;
    if (!run.writes_allowed() || changed.size() != 1 || changed[0] != 0) {
      fuzz::Fail(run.writes_allowed() ? "veldon wrote past the sector it cleans"
                                      : "veldon wrote without a Y or under --read-only",
                 "slot " + std::to_string(slot) + " sectors" + fuzz::List(changed) + "\n" +
                     fuzz::Describe(r, run.args));
    }
  }
  if (std::vector<std::uint64_t> m = run.ChangedMemory(); !m.empty()) {
    fuzz::Fail("veldon changed memory",
               "offsets" + fuzz::List(m) + "\n" + fuzz::Describe(r, run.args));
  }
  if (!fuzz::WholeRun::ExtraFiles().empty()) {
    fuzz::Fail("veldon made a file", fuzz::WholeRun::ExtraFiles()[0]);
  }
  return 0;
}
