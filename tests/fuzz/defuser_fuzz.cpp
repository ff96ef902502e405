// Whole runs of defuser over diskettes, fixed disks and memory made from the fuzz input, answered
// by keys from the input, so that the patch of a resident copy and the rebuilt boot block meet
// hostile memory and sectors.
#include <cstdint>
#include <string>
#include <string_view>

#include "defuser/program.h"
#include "platform/api/program.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kArguments[] = {"A:", "B:", "C:", "", "a:", "D:", "c:"};
constexpr std::string_view kKeys[] = {"Y", "N", "y", "n", "{Esc}", "{Enter}", "{Ctrl-Break}",
                                      " ", "A"};
constexpr int kExits[] = {
    0, pc::kExitCtrlBreak, pc::kExitKeysUsedUp, pc::kExitCannotOpen, 10, 11, 12, 13, 14, 15};
constexpr std::uint32_t kSignatureOffset = 0xD8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  fuzz::WholeRun run = fuzz::ReadWholeRun(in, kArguments, kKeys);
  pc::RunResult r = fuzz::Execute(kDefuserProgram, run);
  fuzz::CheckRunShape(r, kExits, "defuser", r.exit_code != pc::kExitCannotOpen);

  // defuser writes, after a Y, the boot block (cylinder 0, head 0, sector 1) of the drive it was
  // given, the 8-byte word of the resident copy it patches, and BOOT.VIR.
  int own_slot = -1;
  std::string arg = run.argument;
  for (char& ch : arg) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  if (arg == "A:") own_slot = pc::kSlotA;
  if (arg == "B:") own_slot = pc::kSlotB;
  if (arg == "C:") own_slot = pc::kSlotC;
  for (int slot = 0; slot < fuzz::WholeRun::kSlots; ++slot) {
    std::vector<std::uint64_t> changed = run.ChangedSectors(slot);
    if (changed.empty()) continue;
    if (!run.writes_allowed() || slot != own_slot || changed.size() != 1 || changed[0] != 0) {
      fuzz::Fail(run.writes_allowed() ? "defuser wrote past the boot block"
                                      : "defuser wrote without a Y or under --read-only",
                 "slot " + std::to_string(slot) + " sectors" + fuzz::List(changed) + "\n" +
                     fuzz::Describe(r, run.args));
    }
  }
  const std::uint32_t segment = static_cast<std::uint16_t>(run.base_memory_kb * 64u);
  const std::uint32_t word = (segment * 16 + kSignatureOffset) & 0xFFFFF;
  for (std::uint64_t at : run.ChangedMemory()) {
    if (!run.writes_allowed() || at < word || at >= word + 8) {
      fuzz::Fail("defuser changed memory outside the copy's entry word",
                 "offset " + std::to_string(at) + ", word at " + std::to_string(word) + "\n" +
                     fuzz::Describe(r, run.args));
    }
  }
  for (const std::string& name : fuzz::WholeRun::ExtraFiles()) {
    if (!run.any_yes || name != "BOOT.VIR") {
      fuzz::Fail("defuser made a file", name + "\n" + fuzz::Describe(r, run.args));
    }
  }
  return 0;
}
