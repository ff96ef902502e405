// Whole runs of trawler over diskettes, fixed disks and memory made from the fuzz input, answered
// by keys from the input, so that scans and repairs meet hostile partition tables and BPBs.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/api/program.h"
#include "tests/fuzz/fuzz_support.h"
#include "trawler/program.h"

namespace {

constexpr std::string_view kArguments[] = {"A:", "B:", "C:", "D:", "E:", "/L", "c:"};
constexpr std::string_view kKeys[] = {
    "Y", "N", "C", "y", "n", "c", "{Enter}", "{Esc}", "{Ctrl-Break}", " ", "R", "x"};
constexpr int kExits[] = {0, pc::kExitCtrlBreak, pc::kExitKeysUsedUp, pc::kExitCannotOpen};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  fuzz::WholeRun run = fuzz::ReadWholeRun(in, kArguments, kKeys);
  pc::RunResult r = fuzz::Execute(kTrawlerProgram, run);
  fuzz::CheckRunShape(r, kExits, "trawler", r.exit_code != pc::kExitCannotOpen);

  // What trawler may write: the boot record of the drive it was given and, for a fixed disk, the
  // partition record of the first fixed disk; only after a Y, and in memory only the warm-boot
  // flag of the restart it offers after a repair.
  std::set<std::pair<int, std::uint64_t>> allowed;
  char letter = run.argument.size() == 2 && run.argument[1] == ':' ? run.argument[0] : 0;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter != 0 && run.writes_allowed()) {
    if (std::optional<fuzz::TracedVolume> v = fuzz::FindVolume(r, letter)) {
      allowed.insert({fuzz::SlotOf(v->bios_drive), v->start});
      if (v->bios_drive >= pc::kFirstFixedDisk) allowed.insert({pc::kSlotC, 0});
    }
  }
  for (int slot = 0; slot < fuzz::WholeRun::kSlots; ++slot) {
    std::vector<std::uint64_t> changed = run.ChangedSectors(slot);
    for (std::uint64_t lba : changed) {
      if (allowed.count({slot, lba}) == 0) {
        fuzz::Fail(run.writes_allowed() ? "trawler wrote a sector it does not repair"
                                        : "trawler wrote without a Y or under --read-only",
                   "slot " + std::to_string(slot) + " sectors" + fuzz::List(changed) + "\n" +
                       fuzz::Describe(r, run.args));
      }
    }
  }
  for (std::uint64_t at : run.ChangedMemory()) {
    if (!run.writes_allowed() || (at != 0x472 && at != 0x473)) {
      fuzz::Fail("trawler changed memory other than the warm-boot flag",
                 "offset " + std::to_string(at) + "\n" + fuzz::Describe(r, run.args));
    }
  }
  if (!fuzz::WholeRun::ExtraFiles().empty()) {
    fuzz::Fail("trawler made a file", fuzz::WholeRun::ExtraFiles()[0]);
  }
  return 0;
}
