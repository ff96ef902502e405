// Checks shared by the boot record tests on the CPU emulator.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/boot/bios_emulator.h"

namespace boottest {

// The end of a DOS boot record's failure path: the message through the teletype on page 0 in
// colour 7, one key, the BIOS diskette parameters back in INT 1Eh, then INT 19h.
inline void ExpectMessageAndReboot(const RunResult& run, const std::string& message) {
  EXPECT_EQ(run.outcome, Outcome::kBootstrap) << OutcomeName(run.outcome);
  EXPECT_EQ(run.teletype, message);
  EXPECT_TRUE(run.teletype_page0_colour7);
  EXPECT_EQ(run.key_waits, 1);
  EXPECT_EQ(run.params_vector_segment, kBiosParamsSegment);
  EXPECT_EQ(run.params_vector_offset, kBiosParamsOffset);
}

// The loads of a boot record, in order: each read stays within its track and the next one goes
// on where it ended.
inline void ExpectConsecutiveReads(const std::vector<DiskRequest>& reads, Geometry geometry,
                                   std::uint32_t first_lba) {
  std::uint32_t lba = first_lba;
  for (const DiskRequest& r : reads) {
    std::uint32_t at =
        (std::uint32_t{r.cylinder()} * geometry.heads + r.head) * geometry.sectors_per_track +
        r.sector() - 1;
    EXPECT_EQ(at, lba);
    EXPECT_LE(r.sector() + r.count - 1, geometry.sectors_per_track) << "read crosses a track";
    lba += r.count;
  }
}

}  // namespace boottest
