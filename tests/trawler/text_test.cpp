// Upper-casing in code page 857 and the first-occurrence byte search.
#include "trawler/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace trawler {
namespace {

// The national letters that change, as the Turkish code page pairs them.
const std::map<std::uint8_t, std::uint8_t> kNationalChanges = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x85, 0x41}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0x45}, {0x89, 0x45}, {0x8A, 0x45}, {0x8B, 0x49}, {0x8C, 0x49},
    {0x8D, 0x49}, {0x91, 0x92}, {0x93, 0x4F}, {0x94, 0x99}, {0x95, 0x4F}, {0x96, 0x55},
    {0x97, 0x55}, {0x9F, 0x9E}, {0xA0, 0x41}, {0xA1, 0x49}, {0xA2, 0x4F}, {0xA3, 0x55},
    {0xA4, 0xA5}, {0xA7, 0xA6},
};

TEST(UpCaseCharTest, EveryCodeOfThePage) {
  for (int code = 0; code < 256; ++code) {
    const auto ch = static_cast<std::uint8_t>(code);
    std::uint8_t expected = ch;
    if (ch == 'i')
      expected = 0x98;
    else if (ch >= 'a' && ch <= 'z')
      expected = static_cast<std::uint8_t>(ch - 0x20);
    else if (auto it = kNationalChanges.find(ch); it != kNationalChanges.end())
      expected = it->second;
    EXPECT_EQ(UpCaseChar(ch), expected) << "code " << std::hex << code;
  }
}

TEST(UpCaseCharTest, TurkishIAndDotlessI) {
  EXPECT_EQ(UpCaseChar('i'), 0x98);
  EXPECT_EQ(UpCaseChar(0x8D), 'I');
  EXPECT_EQ(UpCaseChar('I'), 'I');
  // Answers to the questions are tested after upper-casing.
  EXPECT_EQ(UpCaseChar('y'), 'Y');
  EXPECT_EQ(UpCaseChar('n'), 'N');
  EXPECT_EQ(UpCaseChar('c'), 'C');
  EXPECT_EQ(UpCaseChar('r'), 'R');
}

TEST(UpCaseStringTest, KeepsLengthAndMapsEachCharacter) {
  EXPECT_TRUE(UpCaseString(String255()).empty());
  const String255 up = UpCaseString(String255("c:\\dos\x81i"));
  EXPECT_EQ(up.view(), "C:\\DOS\x9A\x98");
  // Bytes beyond the room of the type never come in: 255 characters stay 255.
  const String255 full(std::string(300, 'a'));
  EXPECT_EQ(full.size(), 255u);
  EXPECT_EQ(UpCaseString(full).view(), std::string(255, 'A'));
}

struct FindCase {
  const char* name;
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> pattern;
  int expected;
};

class FindBytesTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindBytesTest, FirstOccurrence) {
  const FindCase& c = GetParam();
  EXPECT_EQ(FindBytes(c.block, c.pattern), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FindBytesTest,
    ::testing::Values(FindCase{"EmptyPatternIsNoMatch", {1, 2, 3}, {}, -1},
                      FindCase{"EmptyBlock", {}, {1}, -1},
                      FindCase{"EqualLengthEqual", {1, 2, 3}, {1, 2, 3}, 0},
                      FindCase{"EqualLengthDiffers", {1, 2, 3}, {1, 2, 4}, -1},
                      FindCase{"PatternLongerThanBlock", {1, 2}, {1, 2, 3}, -1},
                      FindCase{"MatchEndsOnLastByte", {9, 9, 9, 7, 8}, {7, 8}, 3},
                      FindCase{
                          "OverlappingCandidates", {0x41, 0x41, 0x41, 0x42}, {0x41, 0x41, 0x42}, 1},
                      FindCase{"LowestOfSeveral", {5, 6, 0, 5, 6, 5, 6}, {5, 6}, 0},
                      FindCase{"FirstByteOnlyIsNoMatch", {5, 0, 5, 0}, {5, 6}, -1},
                      FindCase{"PartialAtTheEnd", {0, 0, 5}, {5, 6}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A pattern that would run past the end of the block is never compared beyond it: the span ends
// where the sector ends, and the sanitizer build would see a read past it.
TEST(FindBytesTest, ReadsNothingPastTheBlock) {
  std::vector<std::uint8_t> storage = {1, 2, 3, 4, 5, 6};
  std::span<const std::uint8_t> block(storage.data(), 4);
  const std::array<std::uint8_t, 3> pattern = {4, 5, 6};
  EXPECT_EQ(FindBytes(block, pattern), -1);
}

}  // namespace
}  // namespace trawler
