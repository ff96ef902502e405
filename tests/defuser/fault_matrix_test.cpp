// defuser's writing paths under every injected fault and crash: the memory patch, the boot block,
// BOOT.VIR and its temporary file, the undo journal, the report and the clean copy, each call
// failed or killed at in turn.
#include "tests/support/fault_matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/defuser/fixture.h"
#include "tests/support/images.h"

namespace defuser_test {
namespace {

// The copy is patched in memory and the block rebuilt; BOOT.VIR goes to the working folder. (What
// the screen says of the patch is cleared before the run ends.)
const testsupport::FaultRow kRows[] = {
    {"in_place",
     {"--memory", "@/mem.bin", "--fda", "@/a.img", "--report", "@/report.json", "--keys", "yYy",
      "A:"},
     {"work/BOOT.VIR"},
     {"report.json"}},
    {"into_a_copy",
     {"--memory", "@/mem.bin", "--fda", "@/a.img", "--fda-out", "@/clean.img", "--keys", "yYy",
      "A:"},
     {"work/BOOT.VIR", "clean.img"},
     {}},
};

class DefuserFaultMatrix : public ::testing::TestWithParam<testsupport::FaultRow> {};

TEST_P(DefuserFaultMatrix, EveryFailedOrKilledCallLeavesAnUndoableDisk) {
  const testsupport::FaultRow& row = GetParam();
  testsupport::TempDir dir;
  MakeMemory(dir, "mem.bin", 639, true);
  PlantR9(testsupport::MakeDiskette(dir, "a.img", 360), Chs{39, 1, 7}, k360K);
  testsupport::FaultRun run{.name = row.name,
                            .program = "defuser",
                            .args = row.args,
                            .images = {"mem.bin", "a.img"},
                            .copies = row.copies,
                            .reports = row.reports,
                            .claims = {{"The virus is killed.", "a.img"}}};
  testsupport::ExpectFaultMatrixPasses(dir.path().string(), run);
}

INSTANTIATE_TEST_SUITE_P(Paths, DefuserFaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace defuser_test
