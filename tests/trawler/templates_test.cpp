// trawler's own records must never look infected, to itself or to the two other programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/layout/diskette_formats.h"
#include "tests/trawler/trawler_test_util.h"
#include "trawler/boot_rebuild.h"
#include "trawler/partition_repair.h"
#include "trawler/text.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

struct Pattern {
  std::string owner;
  std::vector<std::uint8_t> bytes;
};

// veldon's sector pattern of Tavik.
const std::vector<std::uint8_t> kDspat = {0xEB, 0x34, 0x31, 0xC0, 0x8E, 0xCD, 0x13, 0x72, 0xEA};

// The signatures of trawler and the fixed bytes by which veldon and defuser recognise theirs.
std::vector<Pattern> AllPatterns() {
  std::vector<Pattern> patterns;
  for (const VirusRecord& record : VirusTable) {
    patterns.push_back({std::string(record.Name.view()), SignatureBytes(record)});
  }
  patterns.push_back({"veldon dspat", kDspat});
  patterns.push_back(
      {"defuser DiskSignature", {0x48, 0x89, 0xC4, 0x30, 0xE4, 0xCD, 0x13, 0x72, 0xFA}});
  return patterns;
}

// veldon does not search for dspat: it takes the sector's bytes 0-1, 54-56 and 83-86, in that
// order, and compares them with it.
bool VeldonSeesDspat(std::span<const std::uint8_t> sector) {
  const std::size_t offsets[] = {0, 1, 54, 55, 56, 83, 84, 85, 86};
  for (std::size_t i = 0; i < kDspat.size(); ++i) {
    if (sector[offsets[i]] != kDspat[i]) return false;
  }
  return true;
}

void ExpectClean(std::span<const std::uint8_t> bytes, const std::string& what) {
  for (const Pattern& p : AllPatterns()) {
    EXPECT_EQ(FindBytes(bytes, p.bytes), -1) << what << " holds the pattern of " << p.owner;
  }
  EXPECT_FALSE(VeldonSeesDspat(bytes)) << what << " holds dspat where veldon looks for it";
}

TEST(OwnRecords, VeldonsPatternIsLookedForWhereVeldonLooks) {
  pc::SectorBuffer sector{};
  EXPECT_FALSE(VeldonSeesDspat(sector));
  std::copy_n(kDspat.begin(), 2, sector.begin());
  std::copy_n(kDspat.begin() + 2, 3, sector.begin() + 54);
  std::copy_n(kDspat.begin() + 5, 4, sector.begin() + 83);
  EXPECT_TRUE(VeldonSeesDspat(sector));
}

TEST(OwnRecords, TemplatesHoldNoPattern) {
  ExpectClean(MasterBootTemplate, "MasterBootTemplate");
  ExpectClean(BootTemplateV3, "BootTemplateV3");
  ExpectClean(BootTemplateV4, "BootTemplateV4");
}

// Device parameters as DOS reports them for a medium: the BPB of its own boot sector.
DeviceParams ParamsFrom(const std::vector<std::uint8_t>& boot, std::uint8_t device_type) {
  DeviceParams params{};
  params[pc::kDeviceParamsType] = device_type;
  std::copy_n(boot.begin() + pc::layout::kBpbOffset, pc::kBpbSize,
              params.begin() + pc::kDeviceParamsBpb);
  return params;
}

TEST(OwnRecords, BuiltRecordsHoldNoPattern) {
  TempDir dir;
  struct Medium {
    std::string name;
    std::vector<std::uint8_t> boot;
    std::uint8_t type;
  };
  std::vector<Medium> media;
  for (const pc::layout::DisketteFormat& format : pc::layout::kDisketteFormats) {
    const std::string image =
        testsupport::MakeDiskette(dir, std::to_string(format.kilobytes) + ".img", format.kilobytes);
    media.push_back(
        {std::string(format.name), testsupport::ReadSector(image, 0), format.device_type});
  }
  for (unsigned mb : {16u, 64u}) {
    const std::string disk = testsupport::MakeFixedDisk(dir, std::to_string(mb) + ".img", mb);
    media.push_back({std::to_string(mb) + "M", testsupport::ReadSector(disk, kPartitionLba),
                     pc::kDeviceTypeFixedDisk});
    // The clean partition record of that disk, built from its real table.
    const pc::SectorBuffer mbr = BuildPartitionRecord(ToSector(testsupport::ReadSector(disk, 0)));
    ExpectClean(mbr, "partition record of the " + std::to_string(mb) + " MiB disk");
  }
  ExpectClean(BuildPartitionRecord(pc::SectorBuffer{}), "partition record of an empty table");

  for (const Medium& m : media) {
    for (bool version4 : {false, true}) {
      for (bool io_sys : {false, true}) {
        const pc::SectorBuffer record =
            BuildBootRecord(version4, ParamsFrom(m.boot, m.type), io_sys);
        ExpectClean(record, m.name + (version4 ? " V4" : " V3") + (io_sys ? " IO.SYS" : " IBMBIO"));
      }
    }
  }
}

}  // namespace
}  // namespace trawler::testing
