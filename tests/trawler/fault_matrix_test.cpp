// trawler's writing paths under every injected fault and crash: the sector writes, the undo
// journal, the report and the clean copy, each call failed or killed at in turn.
#include "tests/support/fault_matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

const testsupport::FaultRow kRows[] = {
    // Both records repaired in place, with a report.
    {"fixed_disk_in_place",
     {"--hda", "@/disk.img", "--report", "@/report.json", "--keys", "YCYC", "C:"},
     {},
     {"report.json"}},
    // A diskette repaired into a clean copy: the image is only read.
    {"diskette_into_a_copy",
     {"--fda", "@/disk.img", "--fda-out", "@/clean.img", "--keys", "YC", "A:"},
     {"clean.img"},
     {}},
    // The same into a gzip-compressed copy (an ImageDisk one carries the time it was written,
    // so that no two runs make the same file).
    {"diskette_into_a_gzip_copy",
     {"--fda", "@/disk.img", "--fda-out", "@/clean.img.gz", "--keys", "YC", "A:"},
     {"clean.img.gz"},
     {}},
};

class TrawlerFaultMatrix : public ::testing::TestWithParam<testsupport::FaultRow> {};

TEST_P(TrawlerFaultMatrix, EveryFailedOrKilledCallLeavesAnUndoableDisk) {
  const testsupport::FaultRow& row = GetParam();
  testsupport::TempDir dir;
  // A fixed disk with both records infected, or an infected diskette.
  if (row.args[0] == "--hda") {
    const std::string disk = testsupport::MakeFixedDisk(dir, "disk.img", 16);
    Plant(disk, 0, kPlantOffset, SignatureBytes(12));
    Plant(disk, kPartitionLba, kPlantOffset, SignatureBytes(10));
  } else {
    const std::string disk = testsupport::MakeDiskette(dir, "disk.img", 360);
    Plant(disk, 0, kPlantOffset, SignatureBytes(10));
  }
  testsupport::FaultRun run{.name = row.name,
                            .program = "trawler",
                            .args = row.args,
                            .images = {"disk.img"},
                            .copies = row.copies,
                            .reports = row.reports,
                            .claims = {{"Boot record is repaired.", "disk.img"}}};
  testsupport::ExpectFaultMatrixPasses(dir.path().string(), run);
}

INSTANTIATE_TEST_SUITE_P(Paths, TrawlerFaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trawler::testing
