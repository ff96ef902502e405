// The record scan over disks that the field's tools build (sfdisk, mkfs.fat, mkfs.ext4): every
// record of each listed with its kind, a signature of each recogniser planted in each record in
// turn found there and nowhere else, and hostile tables bounded with a reason.
#include "scan-archive/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "defuser/defuser.h"
#include "platform/api/bios.h"
#include "platform/layout/gpt.h"
#include "platform/layout/partition_table.h"
#include "tests/scan_archive/disks.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "veldon/veldon.h"

namespace scan {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::TempDir;
using namespace scan_test;
constexpr std::size_t kSector = pc::kSectorSize;

// A hidden block off every record: cylinder 1, head 0, sector 5 of 16 x 63.
constexpr std::uint64_t kFixedHiddenLba = kCylinder + 4;

// An image in memory, served a sector at a time; `failing` is a sector whose read fails.
class MemorySource : public SectorSource {
 public:
  explicit MemorySource(const Bytes& bytes, std::uint64_t failing = UINT64_MAX)
      : bytes_(bytes), failing_(failing) {}
  std::uint64_t sector_count() const override { return bytes_.size() / kSector; }
  bool Read(std::uint64_t lba, std::span<std::uint8_t> out, std::string& why) override {
    ++reads;
    if (lba == failing_) {
      why = "Input/output error";
      return false;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(lba * kSector), kSector, out.begin());
    return true;
  }
  std::uint64_t reads = 0;

 private:
  const Bytes& bytes_;
  std::uint64_t failing_;
};

std::string TwoDigits(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

// "boot-record 2048 p1:06", "gpt-entry 2048 p1:0FC63DAF-...", "track0 7", "... not checked".
std::string Describe(const Record& r) {
  std::string text = std::string(KindName(r.kind)) + " " +
                     (r.lba ? std::to_string(*r.lba) : std::string("elsewhere"));
  if (r.partition) {
    text += " p" + std::to_string(r.partition->index) + ":" +
            (r.partition->type ? TwoDigits(*r.partition->type) : r.partition->type_guid);
  }
  if (!r.checked) text += " not checked";
  return text;
}

std::vector<std::string> Listing(const std::vector<Record>& records) {
  std::vector<std::string> lines;
  for (const Record& r : records) lines.push_back(Describe(r));
  return lines;
}

// The sectors of track 0 after the partition record, up to the first partition.
std::vector<std::string> Track0(std::uint64_t first_partition) {
  std::vector<std::string> lines;
  for (std::uint64_t lba = 1; lba < std::min<std::uint64_t>(63, first_partition); ++lba) {
    lines.push_back("track0 " + std::to_string(lba));
  }
  return lines;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kLinuxGuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kBasicDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

struct DiskCase {
  std::string name;
  std::function<std::string(const TempDir&)> build;  // the image's path
  bool fixed_disk = true;
  std::vector<std::string> listing;  // every record, in order
  // Sectors 1 up to this hold a GPT's header and entries, which a planted boot infection would
  // overwrite (no virus writes there): only signatures are planted in them.
  std::uint64_t gpt_end = 1;
  std::uint64_t hidden_lba = kFixedHiddenLba;
};

DiskCase DisketteCase(unsigned kb, std::uint64_t total) {
  // The last two sectors: cylinder 39, last head, last two sectors of the track.
  return {std::to_string(kb) + "K diskette of media byte F8h",
          [kb](const TempDir& dir) { return F8Diskette(dir, kb); },
          false,
          {"boot-record 0"},
          1,
          total - 2};
}

std::vector<DiskCase> Disks() {
  return {
      {"partition record with an extended chain of three logical partitions",
       [](const TempDir& dir) {
         const std::string path = NewDisk(dir, "extended.img");
         Sfdisk(path,
                "label: dos\\nstart=2048, size=8032, type=6\\nstart=10240, size=120800, "
                "type=5\\nstart=12288, size=4096, type=83\\nstart=18432, size=4096, "
                "type=1\\nstart=24576, size=4096, type=7\\n");
         testsupport::SetPartitionChs(path, 16, 63);
         return path;
       },
       true,
       Join({"partition-record 0", "boot-record 2048 p1:06", "extended-record 10240 p2:05",
             "boot-record 12288 p5:83", "extended-record 16384 p2:05", "boot-record 18432 p6:01",
             "extended-record 22528 p2:05", "boot-record 24576 p7:07"},
            Track0(2048))},
      {"GUID partition table",
       [](const TempDir& dir) {
         const std::string path = NewDisk(dir, "gpt.img");
         Sfdisk(path, std::string("label: gpt\\nstart=2048, size=8192, type=") + kLinuxGuid +
                          "\\nstart=10240, size=8192, type=" + kBasicDataGuid + "\\n");
         return path;
       },
       true,
       Join({"partition-record 0", std::string("gpt-entry 2048 p1:") + kLinuxGuid,
             std::string("gpt-entry 10240 p2:") + kBasicDataGuid},
            Track0(2048)),
       34},
      {"one FAT32 partition",
       [](const TempDir& dir) { return testsupport::MakeFixedDisk(dir, "fat32.img", 40, true); },
       true,
       Join({"partition-record 0", "boot-record 63 p1:0C", "backup-boot-record 69 p1:0C"},
            Track0(63))},
      {"one Linux partition",
       [](const TempDir& dir) {
         const std::string path = NewDisk(dir, "linux.img");
         Sfdisk(path, "label: dos\\nstart=2048, size=128992, type=83\\n");
         testsupport::SetPartitionChs(path, 16, 63);
         MkfsExt4(path, 2048);
         return path;
       },
       true, Join({"partition-record 0", "boot-record 2048 p1:83"}, Track0(2048))},
      {"FAT16, ext4 and FAT32", [](const TempDir& dir) { return MixedDisk(dir, "mixed.img"); },
       true,
       Join({"partition-record 0", "boot-record 2048 p1:06", "boot-record 18432 p2:83",
             "boot-record 36864 p3:0C", "backup-boot-record 36870 p3:0C"},
            Track0(2048))},
      DisketteCase(160, 320),
      DisketteCase(180, 360),
      DisketteCase(320, 640),
  };
}

// The records' LBAs in the listing, parsed back.
std::uint64_t LbaOfLine(const std::string& line) {
  const std::size_t space = line.find(' ');
  return std::stoull(line.substr(space + 1));
}

// What a planting leaves: the finding expected in one record, and the records it adds.
struct Planted {
  std::string finding;  // "VIRUS by RECOGNISER at OFFSET", " hidden at LBA" when it points
  std::vector<std::string> added;
};

std::vector<std::string> FindingsOf(const Record& r) {
  std::vector<std::string> found;
  for (const RecordFinding& f : r.findings) {
    found.push_back(f.virus + " by " + f.recogniser + " at " + std::to_string(f.offset) +
                    (f.hidden_lba ? " hidden at " + std::to_string(*f.hidden_lba) : ""));
  }
  return found;
}

// Tavik's marks in sector `lba`, its hidden block (marked with the virus's code unless `coded`
// is false) at `hidden` of a disk of `heads` x `sectors`, on BIOS drive `drive`.
void PlantTavik(Bytes& image, std::uint64_t lba, std::uint64_t hidden, unsigned heads,
                unsigned sectors, std::uint8_t drive, bool coded = true) {
  const std::uint64_t cylinder = hidden / (heads * sectors);
  const auto head = static_cast<std::uint8_t>(hidden / sectors % heads);
  const auto sector = static_cast<std::uint8_t>(hidden % sectors + 1);
  Put(image, lba, veldon::kJumpOffset, {0xEB, 0x34});
  Put(image, lba, veldon::kCodeOffset, {0x31, 0xC0, 0x8E});
  Put(image, lba, veldon::kCallOffset, {0xCD, 0x13, 0x72, 0xEA});
  Put(image, lba, veldon::kHiddenCl,
      {static_cast<std::uint8_t>(sector | ((cylinder >> 2) & 0xC0)),
       static_cast<std::uint8_t>(cylinder & 0xFF)});
  Put(image, lba, veldon::kHiddenDl, {drive, head});
  if (coded) Put(image, hidden, veldon::rspatb, Bytes(veldon::rspat.begin(), veldon::rspat.end()));
}

class Records : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Records, EveryRecordOfEachDiskIsListedAndCheckedWithNothingFound) {
  for (const DiskCase& disk : Disks()) {
    const Bytes image = testsupport::ReadFile(disk.build(dir));
    MemorySource source(image);
    const std::vector<Record> records = ScanRecords(source, disk.fixed_disk).records;
    EXPECT_EQ(Listing(records), disk.listing) << disk.name;
    for (const Record& r : records) {
      EXPECT_TRUE(r.findings.empty()) << disk.name << ": " << Describe(r);
      EXPECT_EQ(r.bios_drive, disk.fixed_disk ? 0x80 : 0x00) << disk.name;
    }
  }
}

// Each recogniser's mark in each record in turn: found with that record's kind and LBA, and in
// no other record; the marks that point to a hidden block list it as a record of its own.
TEST_F(Records, AMarkPlantedInEachRecordIsFoundThereAlone) {
  using trawler::testing::kPlantOffset;
  using trawler::testing::SignatureBytes;
  int signature = 0;
  for (const DiskCase& disk : Disks()) {
    Bytes image = testsupport::ReadFile(disk.build(dir));
    const unsigned heads = disk.fixed_disk ? 16 : (image.size() / kSector == 640 ? 2 : 1);
    const unsigned sectors = disk.fixed_disk ? 63 : (image.size() / kSector == 360 ? 9 : 8);
    const std::uint8_t drive = disk.fixed_disk ? 0x80 : 0x00;
    const std::string hidden = std::to_string(disk.hidden_lba);
    for (std::size_t at = 0; at < disk.listing.size(); ++at) {
      const std::uint64_t lba = LbaOfLine(disk.listing[at]);
      signature = signature % static_cast<int>(trawler::kVirusCount) + 1;
      const std::string name(trawler::VirusTable[signature - 1].Name.view());
      struct Plant {
        std::string what;
        std::function<void(Bytes&)> plant;
        Planted expected;
      };
      std::vector<Plant> plants{
          {name,
           [&](Bytes& image) { Put(image, lba, kPlantOffset, SignatureBytes(signature)); },
           {name + " by trawler at " + std::to_string(kPlantOffset), {}}},
      };
      if (lba == 0 || lba >= disk.gpt_end) {
        plants.push_back(
            {"Tavik",
             [&](Bytes& image) { PlantTavik(image, lba, disk.hidden_lba, heads, sectors, drive); },
             {"Tavik by veldon at 0 hidden at " + hidden,
              {"hidden-block " + hidden, "hidden-block " + std::to_string(disk.hidden_lba + 1)}}});
        plants.push_back(
            {"R9",
             [&](Bytes& image) { PlantR9(image, lba, disk.hidden_lba, heads, sectors); },
             {"R9 by defuser at 62 hidden at " + hidden, {"hidden-block " + hidden}}});
      }
      for (const Plant& p : plants) {
        // Planted in place, and the sectors it touches put back afterwards: a copy of the whole
        // disk for each planting was most of the test's time.
        std::vector<std::pair<std::uint64_t, Bytes>> kept;
        for (const std::uint64_t touched : {lba, disk.hidden_lba, disk.hidden_lba + 1}) {
          const auto from = image.begin() + static_cast<std::ptrdiff_t>(touched * kSector);
          kept.emplace_back(touched, Bytes(from, from + kSector));
        }
        p.plant(image);
        MemorySource source(image);
        const std::vector<Record> records = ScanRecords(source, disk.fixed_disk).records;
        const std::string where = disk.name + ", " + p.what + " in " + disk.listing[at];
        EXPECT_EQ(Listing(records), Join(disk.listing, p.expected.added)) << where;
        for (std::size_t k = 0; k < records.size(); ++k) {
          const std::vector<std::string> want =
              k == at ? std::vector<std::string>{p.expected.finding} : std::vector<std::string>{};
          EXPECT_EQ(FindingsOf(records[k]), want) << where << ": " << Describe(records[k]);
        }
        for (const auto& [touched, sector] : kept) Put(image, touched, 0, sector);
      }
    }
  }
}

TEST_F(Records, TheHiddenBlockIsScannedAndTavikNeedsItsCode) {
  const Bytes clean = testsupport::ReadFile(testsupport::MakeFixedDisk(dir, "fat16.img", 16));
  const std::string hidden = std::to_string(kFixedHiddenLba);
  const std::string second = std::to_string(kFixedHiddenLba + 1);
  const std::string stoned(trawler::VirusTable[11].Name.view());
  struct Case {
    std::string what;
    std::function<void(Bytes&)> plant;
    std::vector<std::string> mbr_findings;
    std::vector<std::string> added;
    std::vector<std::string> hidden_findings;
  };
  const std::vector<Case> cases{
      {"a signature in the hidden block",
       [](Bytes& image) {
         PlantTavik(image, 0, kFixedHiddenLba, 16, 63, 0x80);
         Put(image, kFixedHiddenLba + 1, 300, trawler::testing::SignatureBytes(12));
       },
       {"Tavik by veldon at 0 hidden at " + hidden},
       {"hidden-block " + hidden, "hidden-block " + second},
       {stoned + " by trawler at 300"}},
      {"Tavik's marks without its code in the block: veldon's test does not hold",
       [](Bytes& image) { PlantTavik(image, 0, kFixedHiddenLba, 16, 63, 0x80, false); },
       {},
       {"hidden-block " + hidden, "hidden-block " + second},
       {}},
      {"a hidden block on another drive",
       [](Bytes& image) { PlantTavik(image, 0, kFixedHiddenLba, 16, 63, 0x81); },
       {},
       {"hidden-block elsewhere not checked"},
       {}},
      {"a hidden block at no address of the disk",
       [](Bytes& image) {
         PlantR9(image, 0, kFixedHiddenLba, 16, 63);
         Put(image, 0, defuser::kHiddenHeadOffset, {40});
       },
       {"R9 by defuser at 62"},
       {"hidden-block elsewhere not checked"},
       {}},
  };
  for (const Case& c : cases) {
    Bytes image = clean;
    c.plant(image);
    MemorySource source(image);
    const std::vector<Record> records = ScanRecords(source, true).records;
    const std::vector<std::string> base = Join({"partition-record 0", "boot-record 63 p1:06"},
                                               Track0(testsupport::kFixedDiskPartitionStart));
    ASSERT_EQ(Listing(records), Join(base, c.added)) << c.what;
    EXPECT_EQ(FindingsOf(records[0]), c.mbr_findings) << c.what;
    if (records.back().checked) {
      EXPECT_EQ(FindingsOf(records.back()), c.hidden_findings) << c.what;
    } else {
      EXPECT_EQ(records.back().bios_drive,
                c.what.find("another") != std::string::npos ? 0x81 : 0x80);
      EXPECT_FALSE(records.back().why_not.empty()) << c.what;
    }
  }
}

// Hostile tables: each scan ends soon, reads only the image, and says what it did not follow.
TEST_F(Records, HostileTablesAreBoundedWithAReason) {
  const std::string extended_path = Disks()[0].build(dir);
  const std::string gpt_path = Disks()[1].build(dir);
  const Bytes extended = testsupport::ReadFile(extended_path);
  const Bytes gpt = testsupport::ReadFile(gpt_path);
  namespace layout = pc::layout;
  const auto entry = [](std::size_t index, std::size_t field) {
    return layout::kPartitionTable + index * layout::kPartitionEntrySize + field;
  };
  const auto put32 = [](Bytes& image, std::uint64_t lba, std::size_t at, std::uint32_t value) {
    pc::Put32(std::span(image).subspan(lba * kSector, kSector), at, value);
  };
  const auto put64 = [&](Bytes& image, std::uint64_t lba, std::size_t at, std::uint64_t value) {
    put32(image, lba, at, static_cast<std::uint32_t>(value));
    put32(image, lba, at + 4, static_cast<std::uint32_t>(value >> 32));
  };
  struct Case {
    std::string what;
    const Bytes* base;
    std::function<void(Bytes&)> damage;
    std::string unchecked;  // the part of a not-checked record's reason
    std::uint64_t failing = UINT64_MAX;
  };
  const std::vector<Case> cases{
      {"the last extended record links back to the first", &extended,
       [&](Bytes& image) {
         image[22528 * kSector + entry(1, layout::kPartitionType)] = 0x05;
         put32(image, 22528, entry(1, layout::kPartitionStartLba), 0);
         put32(image, 22528, entry(1, layout::kPartitionSectorCount), 6144);
       },
       "links back to sector 10240, already read: the chain loops"},
      {"an extended record links to itself", &extended,
       [&](Bytes& image) { put32(image, 16384, entry(1, layout::kPartitionStartLba), 6144); },
       "links back to sector 16384"},
      {"a chain of more logical partitions than any disk has", &extended,
       [&](Bytes& image) {
         // Extended records one after another from sector 10240, each linking to the next.
         for (std::uint64_t k = 0; k < 300; ++k) {
           const std::uint64_t lba = 10240 + k;
           std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(lba * kSector), kSector, 0);
           image[lba * kSector + 510] = 0x55;
           image[lba * kSector + 511] = 0xAA;
           image[lba * kSector + entry(1, layout::kPartitionType)] = 0x05;
           put32(image, lba, entry(1, layout::kPartitionStartLba),
                 static_cast<std::uint32_t>(k + 1));
           put32(image, lba, entry(1, layout::kPartitionSectorCount), 1);
         }
       },
       "goes on past 256 logical partitions"},
      {"a partition past the end of the image", &extended,
       [&](Bytes& image) { put32(image, 0, entry(0, layout::kPartitionStartLba), 0xFFFFFF00u); },
       "past the end of the image, which holds 131040 sectors"},
      {"a GPT claiming 2^31 entries", &gpt,
       [&](Bytes& image) { put32(image, 1, layout::kGptEntryCount, 0x80000000u); },
       "the GPT claims 2147483648 entries"},
      {"a GPT whose table runs past the end", &gpt,
       [&](Bytes& image) { put64(image, 1, layout::kGptEntriesLba, kDiskSectors - 4); },
       "whose table runs past the end of the image"},
      {"a GPT whose table lies before its header", &gpt,
       [&](Bytes& image) { put64(image, 1, layout::kGptEntriesLba, 0); },
       "which is not in the image after the header"},
      {"a GPT of entries of no GPT's size", &gpt,
       [&](Bytes& image) { put32(image, 1, layout::kGptEntrySizeField, 100); }, "100 bytes each"},
      {"a protective record without a GPT", &gpt, [&](Bytes& image) { image[1 * kSector] = 'X'; },
       "sector 1 holds no GPT header"},
      {"a record that cannot be read", &extended, [](Bytes&) {}, "Input/output error", 16384},
  };
  for (const Case& c : cases) {
    Bytes image = *c.base;
    c.damage(image);
    MemorySource source(image, c.failing);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<Record> records = ScanRecords(source, true).records;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
    EXPECT_LT(source.reads, 20000u) << c.what;
    const auto unchecked = std::find_if(records.begin(), records.end(), [&](const Record& r) {
      return !r.checked && r.why_not.find(c.unchecked) != std::string::npos;
    });
    EXPECT_NE(unchecked, records.end()) << c.what << "\n"
                                        << testing::PrintToString(Listing(records));
  }
}

}  // namespace
}  // namespace scan
