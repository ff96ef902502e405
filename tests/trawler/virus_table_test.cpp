// The virus table's contents and the decoding of its hexadecimal signatures.
#include "trawler/virus_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace trawler {
namespace {

// Writes two capital digits for each byte, high half first: ABh gives 10 and 11, hence "AB".
// Lower-case input to HexToBytes therefore comes back in capitals.
std::string Hex(const String255& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes.bytes()) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(HexToBytesTest, Cases) {
  EXPECT_TRUE(HexToBytes(String255()).empty());
  // The pair AB makes one byte; the lone C at the end becomes the low half of a byte of its own,
  // 0Ch.
  EXPECT_EQ(Hex(HexToBytes(String255("ABC"))), "AB0C");
  // One bad digit spoils its whole pair, on either side: the result is 00, not 01 here or 10 in
  // the next case.
  EXPECT_EQ(Hex(HexToBytes(String255("G1"))), "00");
  EXPECT_EQ(Hex(HexToBytes(String255("1G"))), "00");
  EXPECT_EQ(Hex(HexToBytes(String255("ab"))), "AB");
  // A blank is not skipped but takes a digit's place: the pairs are 0f, F0 and blank with z, which
  // give 0F, F0 and 00.
  EXPECT_EQ(Hex(HexToBytes(String255("0fF0 z"))), "0FF000");
  // 255 digits: 128 bytes, the last one the lone digit.
  const String255 many(std::string(255, '7'));
  const String255 bytes = HexToBytes(many);
  // 255 is 127 pairs and one digit over. The pairs fill indexes 0 to 126, and index 127 holds the
  // single 7.
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(bytes[0], 0x77);
  EXPECT_EQ(bytes[127], 0x07);
}

// What one record must hold, kept apart from the table as plain strings. The field bytes is the
// decoded length, half the number of digits: 16 digits make 8 bytes.
struct Row {
  const char* name;
  const char* signature;
  std::size_t bytes;
  const char* traits;
  const char* damage;
};

// The table as the field documents it.
constexpr Row kRows[kVirusCount] = {
    {"Den Zuk Virus", "8EC0BEC67CBF007E", 8, "010000100", "OB"},
    {"Disk Killer Virus", "C310E2F2C606F301FF90EB55", 12, "010000110", "BOPDF"},
    {"Ghost Ver of DOS-62", "5E81C65A04B80102", 8, "000100000", "BP"},
    {"Ghost Boot Virus", "90EA59EC00F09090", 8, "010000110", "BO"},
    {"Israeli boot virus", "CD13B80202B90627BA0001", 11, "010000100", "B"},
    {"Ohio Virus", "EB2990493412000100000000", 12, "010000100", "B"},
    {"Pakistani Brain Virus", "8ED88ED0BC00F0FBA006", 10, "010000100", "B"},
    {"Pakistani Brain/Ashar Virus", "208CC88ED88ED0", 7, "010000100", "B"},
    {"Pentagon Virus", "EB349048414C2020", 8, "000000100", "B"},
    {"Ping Pong Virus (old string)", "595B58071FEA", 6, "010000100", "OB"},
    {"Ping Pong Virus - Ver B", "A1F581A3F57D8B36F981", 10, "010000110", "OB"},
    {"Stoned Virus", "00535152065657", 7, "010000101", "OBL"},
    {"Typo Boot Virus", "241355AA", 4, "010000110", "OB"},
    {"Yale/Alameda Virus", "00CD13720DB801", 7, "010000100", "B"},
    {"Root Directory Virus", "CD1372EAE9A6017698", 9, "010000101", "OBL"},
};

TEST(VirusTableTest, RecordsInOrder) {
  for (std::size_t i = 0; i < kVirusCount; ++i) {
    // Failures count records from 1, so record 1 is index 0 in both tables.
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const VirusRecord& r = VirusTable[i];
    EXPECT_EQ(r.Name.view(), kRows[i].name);
    EXPECT_EQ(r.Signature.view(), kRows[i].signature);
    EXPECT_EQ(r.Traits.view(), kRows[i].traits);
    EXPECT_EQ(r.Damage.view(), kRows[i].damage);
    // With an odd count the last digit would decode to a byte of its own, as in ABC above, and the
    // signature would no longer say what it seems to.
    EXPECT_EQ(r.Signature.size() % 2, 0u);
    const String255 bytes = HexToBytes(String255(r.Signature.view()));
    EXPECT_EQ(bytes.size(), kRows[i].bytes);
    // Decoding loses nothing: the digits come back.
    EXPECT_EQ(Hex(bytes), kRows[i].signature);
    for (std::uint8_t t : r.Traits.bytes()) EXPECT_TRUE(t == '0' || t == '1');
    for (std::uint8_t d : r.Damage.bytes()) {
      // Each letter must be one that DamageLetters lists.
      EXPECT_NE(DamageLetters.view().find(static_cast<char>(d)), std::string_view::npos);
    }
    // A set drops repeats, so the sizes agree only when no letter occurs twice: OBL gives 3 and 3,
    // while OBO would give 2 and 3.
    std::set<std::uint8_t> letters(r.Damage.bytes().begin(), r.Damage.bytes().end());
    EXPECT_EQ(letters.size(), r.Damage.size()) << "a damage letter twice";
  }
}

TEST(VirusTableTest, ExplanatoryTexts) {
  EXPECT_EQ(DamageLetters.view(), "BOPDFL");
  const char* const damage[] = {
      "Corrupts or overwrites boot sector", "Affects system run-time operation",
      "Corrupts program or overlay files",  "Corrupts data files",
      "Format or erase all/part of disk",   "Directly or indirectly corrupts file linkage"};
  // The table's own size bounds the loop, so the expected list must grow along with the table. The
  // same holds for the traits below.
  for (std::size_t i = 0; i < DamageTexts.size(); ++i) EXPECT_EQ(DamageTexts[i].view(), damage[i]);
  const char* const traits[] = {"Uses Self-Encryption",
                                "Remains Resident",
                                "Infects COMMAND.COM",
                                "Infects COM files",
                                "Infects EXE files",
                                "Infects Overlay files",
                                "Infects Floppy Diskette Boot Record",
                                "Infects Fixed Disk Boot Record",
                                "Infects Fixed Disk Partition Table"};
  for (std::size_t i = 0; i < TraitTexts.size(); ++i) EXPECT_EQ(TraitTexts[i].view(), traits[i]);
  // Every text fits its room: nothing was cut off by the length byte.
  for (const auto& t : DamageTexts) EXPECT_LT(t.size(), t.room());
  // The comparison is strict because a text that fills its room exactly could not be told from one
  // that was cut to fit.
  for (const auto& t : TraitTexts) EXPECT_LT(t.size(), t.room());
}

}  // namespace
}  // namespace trawler
