// veldon's writing paths under every injected fault and crash: the cleaned sector, the undo
// journal, the report and the clean copy, each call failed or killed at in turn.
#include "tests/support/fault_matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/veldon/infect.h"

namespace {

// The keys run out at the result, so that it stays on the final screen.
const testsupport::FaultRow kRows[] = {
    {"diskette_in_place",
     {"--fda", "@/a.img", "--report", "@/report.json", "--keys", "Y", "A:"},
     {},
     {"report.json"}},
    {"diskette_into_a_copy",
     {"--fda", "@/a.img", "--fda-out", "@/clean.img", "--keys", "Y", "A:"},
     {"clean.img"},
     {}},
};

class VeldonFaultMatrix : public ::testing::TestWithParam<testsupport::FaultRow> {};

TEST_P(VeldonFaultMatrix, EveryFailedOrKilledCallLeavesAnUndoableDisk) {
  const testsupport::FaultRow& row = GetParam();
  testsupport::TempDir dir;
  const std::string a = testsupport::MakeDiskette(dir, "a.img", 360);
  veldon_test::Infect(a, a, veldon_test::DiskGeometry{2, 9}, veldon_test::Chs{39, 1, 8},
                      pc::kDriveA);
  testsupport::FaultRun run{.name = row.name,
                            .program = "veldon",
                            .args = row.args,
                            .images = {"a.img"},
                            .copies = row.copies,
                            .reports = row.reports,
                            .claims = {{"and CLEANED.", "a.img"}}};
  testsupport::ExpectFaultMatrixPasses(dir.path().string(), run);
}

INSTANTIATE_TEST_SUITE_P(Paths, VeldonFaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
