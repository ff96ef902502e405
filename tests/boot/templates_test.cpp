// The bytes of trawler's three boot templates: every fixed field where the record layouts place
// it. That they hold no virus signature is tested with the virus table (tests/trawler).
#include "trawler/boot/templates.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace boottest {
namespace {

namespace layout = trawler::boot;

// Copies by the string's length, so NUL bytes inside the text are kept. The callers append '\0'
// explicitly because a literal's own terminator does not become part of a std::string.
std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}
std::vector<std::uint8_t> Zeros(std::size_t n) {
  return std::vector<std::uint8_t>(n, 0);
}

// One run of bytes expected at a decimal offset. The image is a view that owns nothing, so it must
// refer to data that outlives the tests, as the templates do.
struct Field {
  const char* what;
  std::span<const std::uint8_t> image;
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

void PrintTo(const Field& f, std::ostream* os) {
  *os << f.what << " at " << f.offset;
}

class TemplateField : public testing::TestWithParam<Field> {};

TEST_P(TemplateField, HoldsItsBytes) {
  const Field& f = GetParam();
  // Must come before the copy: the iterators below would run past the end if the field did not
  // fit. The signature, 2 bytes at 510, needs an image of at least 512 bytes.
  ASSERT_LE(f.offset + f.bytes.size(), f.image.size());
  std::vector<std::uint8_t> actual(
      f.image.begin() + static_cast<std::ptrdiff_t>(f.offset),
      f.image.begin() + static_cast<std::ptrdiff_t>(f.offset + f.bytes.size()));
  EXPECT_EQ(actual, f.bytes);
}

const std::span<const std::uint8_t> kMbr(trawler::MasterBootTemplate);
const std::span<const std::uint8_t> kV3(trawler::BootTemplateV3);
const std::span<const std::uint8_t> kV4(trawler::BootTemplateV4);
const std::string kCrLf = "\r\n";

// The V3 bytes from offset 36 up to the code at 54, which makes 18. The indices are written as
// record offset minus 36: offset 47 is index 11 and holds 18, offset 52 is index 16 and holds 1,
// and the others are zero.
std::vector<std::uint8_t> V3Workspace() {
  std::vector<std::uint8_t> w = Zeros(18);
  w[47 - 36] = 18;
  w[52 - 36] = 1;
  return w;
}

// The fields adjoin, so a message changed in length would shift its successors: 139 plus 23
// characters and a NUL is 163, 163 plus 31 is 194, 194 plus 25 is 219, and the zero fill runs from
// there to 239.
INSTANTIATE_TEST_SUITE_P(
    MasterBootTemplate, TemplateField,
    testing::Values(Field{"invalid table message", kMbr, 139,
                          Bytes(std::string("Invalid partition table") + '\0')},
                    Field{"load error message", kMbr, 163,
                          Bytes(std::string("Error loading operating system") + '\0')},
                    Field{"missing system message", kMbr, 194,
                          Bytes(std::string("Missing operating system") + '\0')},
                    Field{"zero fill", kMbr, 219, Zeros(21)}));

// A short jump counts from the byte after its two-byte instruction, so EBh 34h lands at 2 + 52 =
// 54, right behind the workspace. From 375 the fields follow without a gap: 73 bytes of message to
// 448, 22 to 470, two 11-byte names to 492, and 18 zeros up to the signature at 510.
INSTANTIATE_TEST_SUITE_P(
    BootTemplateV3, TemplateField,
    testing::Values(Field{"jump to 54", kV3, 0, {0xEB, 0x34, 0x90}},
                    Field{"OEM name", kV3, 3, Bytes("W.Z.    ")}, Field{"BPB", kV3, 11, Zeros(25)},
                    Field{"workspace", kV3, 36, V3Workspace()},
                    Field{"first message", kV3, 375,
                          Bytes(kCrLf + "Non-System disk or disk error" + kCrLf +
                                "Replace and strike any key when ready" + kCrLf + '\0')},
                    Field{"second message", kV3, 448,
                          Bytes(kCrLf + "Disk Boot failure" + kCrLf + '\0')},
                    Field{"system file names", kV3, 470, Bytes("IBMBIO  COMIBMDOS  COM")},
                    Field{"zero fill and drive", kV3, 492, Zeros(18)},
                    Field{"signature", kV3, 510, {0x55, 0xAA}}));

// Here the jump goes to 2 + 60 = 62, because the header is longer: 7 bytes from 36, the label's 11
// from 43 and the type's 8 from 54 end exactly there. The message's 72 bytes lead from 403 to 475,
// the names to 497 and 13 zeros to 510. Names and labels are padded with blanks to their full
// width.
INSTANTIATE_TEST_SUITE_P(
    BootTemplateV4, TemplateField,
    testing::Values(Field{"jump to 62", kV4, 0, {0xEB, 0x3C, 0x90}},
                    Field{"OEM name", kV4, 3, Bytes("IBM  4.0")}, Field{"BPB", kV4, 11, Zeros(25)},
                    Field{"drive, reserved, extended signature, serial number",
                          kV4,
                          36,
                          {0x80, 0x00, 0x29, 0x2C, 0x62, 0x10, 0x16}},
                    Field{"volume label", kV4, 43, Bytes("DOS400     ")},
                    Field{"file system type", kV4, 54, Bytes("FAT16   ")},
                    Field{"message", kV4, 403,
                          Bytes(kCrLf + "Non-System disk or disk error" + kCrLf +
                                "Replace and press any key when ready" + kCrLf + '\0')},
                    Field{"system file names", kV4, 475, Bytes("IBMBIO  COMIBMDOS  COM")},
                    Field{"zero fill", kV4, 497, Zeros(13)},
                    Field{"signature", kV4, 510, {0x55, 0xAA}}));

}  // namespace
}  // namespace boottest
