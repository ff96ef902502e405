// A Behaviour in plain fields, as a report carries it: the words, the addresses as text, the
// summaries of the calls and the printed text made safe.
#include "bootcode/profile_plain.h"

#include <gtest/gtest.h>

#include "tests/bootcode/profile_support.h"
#include "tests/support/images.h"

namespace profiletest {
namespace {

class Plain : public testing::Test {
 protected:
  bootcode::PlainBehaviour Run(const std::string& fixture) {
    const std::string image = testsupport::MakeDiskette(dir_, fixture + ".img", 1440);
    const ImageDisk disk(image, DisketteGeometry(image));
    return bootcode::ToPlain(bootcode::Profile(Fixture(fixture), disk.access(), 0x00));
  }
  testsupport::TempDir dir_;
};

TEST_F(Plain, ADiskReadInWordsAndFields) {
  const bootcode::PlainBehaviour p = Run("loads_sector2");
  EXPECT_EQ(p.end, "hand-over");
  EXPECT_EQ(p.end_at, "0000:7C00");
  EXPECT_EQ(p.end_text, "jumps to the sector it loaded there from LBA 1 at 0000:7C00");
  ASSERT_EQ(p.bios_calls.size(), 1u);
  const bootcode::PlainBiosCall& read = p.bios_calls[0];
  EXPECT_EQ(read.interrupt, 0x13);
  EXPECT_EQ(read.function, 0x02);
  EXPECT_TRUE(read.disk);
  EXPECT_EQ(read.address.buffer, "0000:7C00");
  // The far call's return address is the sector's place itself.
  EXPECT_EQ(read.caller, "0000:7C00");
  EXPECT_EQ(read.summary,
            "INT 13h AH=02h: read 1 sector at C/H/S 0/0/2 (LBA 1) of drive 00h, buffer 0000:7C00, "
            "from 0000:7C00: done");
}

TEST_F(Plain, VectorsCopiesAndWrites) {
  const bootcode::PlainBehaviour resident = Run("stays_resident");
  ASSERT_EQ(resident.vectors.size(), 1u);
  EXPECT_EQ(resident.vectors[0],
            (bootcode::PlainVector{0x13, "code", "F000:1013", resident.vectors[0].after,
                                   "taken-memory"}));
  EXPECT_EQ(resident.vectors[0].after.substr(0, 5), "9FC0:");
  ASSERT_EQ(resident.copies.size(), 1u);
  EXPECT_EQ(resident.copies[0], (bootcode::PlainCopy{"9FC0:0000", 0x9FC00, 3, false}));
  EXPECT_TRUE(resident.resident);

  const bootcode::PlainBehaviour writes = Run("writes_sector");
  ASSERT_EQ(writes.disk_writes.size(), 1u);
  EXPECT_EQ(writes.disk_writes[0].kind, "write");
  EXPECT_EQ(writes.disk_writes[0].address.lba, 2u);
  EXPECT_EQ(writes.disk_write_count, 1u);
}

TEST(PlainText, EscapesWhatIsNotPrintableAscii) {
  struct Case {
    std::string cp437;
    std::string escaped;
  };
  for (const Case& c : {Case{"Press a key\r\n", "Press a key\r\n"}, Case{"C:\\", "C:\\\\"},
                        Case{"\x01\xC9\xCD\xBB\t", "\\x01\\xC9\\xCD\\xBB\t"},
                        Case{std::string("a\0b", 3), "a\\x00b"}}) {
    EXPECT_EQ(bootcode::EscapedText(c.cp437), c.escaped);
  }
}

TEST(PlainNames, EveryEndHasItsWord) {
  using bootcode::End;
  const std::vector<std::pair<End, std::string>> names = {
      {End::kHandOver, "hand-over"}, {End::kLoadedCode, "loaded-code"},
      {End::kInt18, "int18"},        {End::kInt19, "int19"},
      {End::kReboot, "reboot"},      {End::kHalt, "halt"},
      {End::kKeyWait, "key-wait"},   {End::kRepeatedState, "repeated-state"},
      {End::kZeroCode, "zero-code"}, {End::kInvalidInstruction, "invalid-instruction"},
      {End::kBudget, "budget"},      {End::kEmulatorError, "emulator-error"},
      {End::kNotRun, "not-run"}};
  for (const auto& [end, name] : names) EXPECT_EQ(bootcode::EndName(end), name);
}

}  // namespace
}  // namespace profiletest
