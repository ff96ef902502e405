// The platform's layouts held to what the field's tools write: each diskette format against
// mformat's own table, partition entries against sfdisk, C/H/S addresses against their bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/layout/boot_sector.h"
#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"
#include "tests/support/images.h"

namespace {

namespace layout = pc::layout;
using testsupport::TempDir;

class DisketteFormatTest : public testing::TestWithParam<layout::DisketteFormat> {};

// mformat lays out every standard size from a table of its own; its boot record, size and first
// FAT byte must be what this table says DOS gives the format.
TEST_P(DisketteFormatTest, AgreesWithMformat) {
  const layout::DisketteFormat& format = GetParam();
  TempDir dir;
  const std::string image = dir.File("diskette.img");
  testsupport::MustRun("mformat -C -i " + testsupport::Quote(image) + " -f " +
                       std::to_string(format.kilobytes) + " ::");
  const std::vector<std::uint8_t> data = testsupport::ReadFile(image);
  ASSERT_EQ(data.size(), format.bytes());
  EXPECT_EQ(layout::ReadBpb(data), layout::BpbOf(format));
  EXPECT_EQ(data[layout::kSectorSize * format.reserved_sectors], format.media);
  const layout::DisketteFormat* by_size = layout::DisketteFormatOfSize(format.bytes());
  ASSERT_NE(by_size, nullptr);
  EXPECT_EQ(by_size->name, format.name);
  EXPECT_EQ(layout::DisketteFormatOfSize(format.bytes() + layout::kSectorSize), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, DisketteFormatTest, testing::ValuesIn(layout::kDisketteFormats),
                         [](const testing::TestParamInfo<layout::DisketteFormat>& info) {
                           std::string name;
                           for (char c : info.param.name) name += c == '.' ? '_' : c;
                           return "F" + name;
                         });

struct MediaCase {
  std::uint8_t media;
  std::uint64_t image_sectors;
  const char* expected;  // null: DOS knows no format by this media byte
};

// Without a usable BPB DOS goes by the media byte; F9h names both 720K and 1.2M, F0h only 1.44M.
TEST(DisketteFormats, ByMediaByte) {
  const MediaCase cases[] = {
      {0xFE, 320, "160K"},   {0xFC, 360, "180K"},   {0xFF, 640, "320K"},   {0xFD, 720, "360K"},
      {0xF9, 1440, "720K"},  {0xF9, 2399, "720K"},  {0xF9, 2400, "1.2M"},  {0xF9, 100, "720K"},
      {0xF0, 2880, "1.44M"}, {0xF0, 5760, "1.44M"}, {0xF8, 2880, nullptr}, {0x00, 2880, nullptr},
  };
  for (const MediaCase& c : cases) {
    const layout::DisketteFormat* f = layout::DisketteFormatOfMedia(c.media, c.image_sectors);
    SCOPED_TRACE(testing::Message() << std::hex << int{c.media} << std::dec << " on "
                                    << c.image_sectors << " sectors");
    if (c.expected == nullptr) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->name, c.expected);
    }
  }
}

TEST(DisketteFormats, DefaultOfEachDriveType) {
  EXPECT_EQ(layout::DefaultFormatOf(layout::kDeviceType360K).name, "360K");
  EXPECT_EQ(layout::DefaultFormatOf(layout::kDeviceType1200K).name, "1.2M");
  EXPECT_EQ(layout::DefaultFormatOf(layout::kDeviceType720K).name, "720K");
  EXPECT_EQ(layout::DefaultFormatOf(layout::kDeviceType1440K).name, "1.44M");
  EXPECT_EQ(layout::DefaultFormatOf(layout::kDeviceType2880K).name, "2.88M");
  EXPECT_EQ(layout::DefaultFormatOf(0x42).name, "360K");
}

// sfdisk's table read back entry by entry: types, boot indicators, start and size.
TEST(PartitionTable, ReadsWhatSfdiskWrites) {
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MakeSparseFile(image, 64ull << 20);
  testsupport::MustRun(
      "printf 'label: dos\\nstart=63, size=20000, type=6\\nstart=20480, size=40000, type=5, "
      "bootable\\n' | sfdisk --no-reread --no-tell-kernel -q " +
      testsupport::Quote(image) + " >/dev/null");
  const std::vector<std::uint8_t> mbr = testsupport::ReadSector(image, 0);
  ASSERT_TRUE(layout::HasBootSignature(mbr));
  const layout::PartitionEntry first = layout::ReadPartitionEntry(mbr, 0);
  EXPECT_EQ(first.boot_indicator, layout::kBootIndicatorInactive);
  EXPECT_EQ(first.type, layout::kPartitionTypeFat16Large);
  EXPECT_TRUE(layout::IsFatPartition(first.type));
  EXPECT_EQ(first.start_lba, 63u);
  EXPECT_EQ(first.sectors, 20000u);
  const layout::PartitionEntry second = layout::ReadPartitionEntry(mbr, 1);
  EXPECT_EQ(second.boot_indicator, layout::kBootIndicatorActive);
  EXPECT_TRUE(layout::IsExtendedPartition(second.type));
  EXPECT_EQ(second.start_lba, 20480u);
  EXPECT_EQ(second.sectors, 40000u);
  EXPECT_EQ(layout::ReadPartitionEntry(mbr, 2).type, 0);
  EXPECT_EQ(layout::ReadPartitionEntry(mbr, 3).type, 0);
}

struct ChsCase {
  std::uint64_t lba;
  layout::ChsAddress address;
  std::uint8_t bytes[3];  // head; sector with cylinder bits 8-9; cylinder bits 0-7
};

// On 16 heads of 63 sectors; from cylinder 1024 on the customary last address of cylinder 1023.
TEST(ChsAddress, OfLogicalSectorsAndAsBytes) {
  const ChsCase cases[] = {
      {0, {0, 0, 1}, {0x00, 0x01, 0x00}},
      {62, {0, 0, 63}, {0x00, 0x3F, 0x00}},
      {63, {0, 1, 1}, {0x01, 0x01, 0x00}},
      {16 * 63, {1, 0, 1}, {0x00, 0x01, 0x01}},
      {256 * 16 * 63 + 5, {256, 0, 6}, {0x00, 0x46, 0x00}},
      {1024ull * 16 * 63 - 1, {1023, 15, 63}, {0x0F, 0xFF, 0xFF}},
      {1024ull * 16 * 63, {1023, 15, 63}, {0x0F, 0xFF, 0xFF}},
      {0xFFFFFFFFull, {1023, 15, 63}, {0x0F, 0xFF, 0xFF}},
  };
  for (const ChsCase& c : cases) {
    SCOPED_TRACE(c.lba);
    const layout::ChsAddress a = layout::ChsOfLba(c.lba, 16, 63);
    EXPECT_EQ(a, c.address);
    std::uint8_t bytes[3] = {};
    layout::WriteChs(bytes, 0, a);
    EXPECT_EQ(bytes[0], c.bytes[0]);
    EXPECT_EQ(bytes[1], c.bytes[1]);
    EXPECT_EQ(bytes[2], c.bytes[2]);
    EXPECT_EQ(layout::ReadChs(bytes, 0), a);
  }
}

}  // namespace
