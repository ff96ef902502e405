// Checks shared by the boot record tests on the CPU emulator.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/boot/bios_emulator.h"
#include "tests/boot/boot_images.h"
#include "trawler/boot/layout.h"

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

// A start of the root directory and a geometry: the register form of INT 13h has 6 bits for the
// sector and 10 for the cylinder, and an 8086 divides DX:AX by 16 bits only into a 16-bit track.
struct RegisterFormCase {
  const char* name;
  Geometry geometry;
  std::uint32_t root_start;
  bool readable;
};
inline void PrintTo(const RegisterFormCase& c, std::ostream* os) {
  *os << c.name;
}

// Gives `record` the geometry of `c` and the hidden sectors that put its root there.
inline void PlaceRoot(std::vector<std::uint8_t>& record, const RegisterFormCase& c) {
  namespace layout = trawler::boot;
  Put16(record, layout::kBpbSectorsPerTrack, c.geometry.sectors_per_track);
  Put16(record, layout::kBpbHeads, c.geometry.heads);
  std::uint32_t before_root =
      record[layout::kBpbFatCount] * Get16(record, layout::kBpbSectorsPerFat) +
      Get16(record, layout::kBpbReservedSectors);
  Put32(record, layout::kBpbHiddenSectors, c.root_start - before_root);
}

// After the reset, the root read at the sector's CHS (its data is not on the image: the read
// fails, which shows the message) or, when there is no register form, no read at all.
inline void ExpectRootRead(const RunResult& run, const RegisterFormCase& c) {
  if (!c.readable) {
    EXPECT_EQ(run.RequestPattern(), "Z");
    return;
  }
  ASSERT_EQ(run.RequestPattern(), "ZR");
  const DiskRequest& read = run.disk_requests[1];
  std::uint32_t track = c.root_start / c.geometry.sectors_per_track;
  EXPECT_EQ(read.sector(), c.root_start % c.geometry.sectors_per_track + 1);
  EXPECT_EQ(read.head, track % c.geometry.heads);
  EXPECT_EQ(read.cylinder(), track / c.geometry.heads);
}

}  // namespace boottest
