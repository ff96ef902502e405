// The virus table, its explanatory texts, the signature decoding and the "/L" listing.
#include "trawler/virus_table.h"

#include <string>

#include "platform/api/console.h"

namespace trawler {

// Records are positional, so inserting or moving one renumbers the listing. In Stoned's Traits,
// "010000101", characters 1, 6 and 8 are set, which select TraitTexts 1 (resident), 6 (diskette
// boot record) and 8 (partition table). A literal longer than its field is cut without an error.
const std::array<VirusRecord, kVirusCount> VirusTable = {{
    {"Den Zuk Virus", "8EC0BEC67CBF007E", "010000100", "OB"},
    {"Disk Killer Virus", "C310E2F2C606F301FF90EB55", "010000110", "BOPDF"},
    {"Ghost Ver of DOS-62", "5E81C65A04B80102", "000100000", "BP"},
    {"Ghost Boot Virus", "90EA59EC00F09090", "010000110", "BO"},
    {"Israeli boot virus", "CD13B80202B90627BA0001", "010000100", "B"},
    {"Ohio Virus", "EB2990493412000100000000", "010000100", "B"},
    {"Pakistani Brain Virus", "8ED88ED0BC00F0FBA006", "010000100", "B"},
    {"Pakistani Brain/Ashar Virus", "208CC88ED88ED0", "010000100", "B"},
    {"Pentagon Virus", "EB349048414C2020", "000000100", "B"},
    {"Ping Pong Virus (old string)", "595B58071FEA", "010000100", "OB"},
    {"Ping Pong Virus - Ver B", "A1F581A3F57D8B36F981", "010000110", "OB"},
    {"Stoned Virus", "00535152065657", "010000101", "OBL"},
    {"Typo Boot Virus", "241355AA", "010000110", "OB"},
    {"Yale/Alameda Virus", "00CD13720DB801", "010000100", "B"},
    {"Root Directory Virus", "CD1372EAE9A6017698", "010000101", "OBL"},
}};

// A letter's position here is its index into DamageTexts, so both must change together: L is at 5
// and selects the file linkage text.
const PString<6> DamageLetters{"BOPDFL"};

const std::array<PString<50>, 6> DamageTexts = {{
    {"Corrupts or overwrites boot sector"},
    {"Affects system run-time operation"},
    {"Corrupts program or overlay files"},
    {"Corrupts data files"},
    {"Format or erase all/part of disk"},
    {"Directly or indirectly corrupts file linkage"},
}};

const std::array<PString<40>, 9> TraitTexts = {{
    {"Uses Self-Encryption"},
    {"Remains Resident"},
    {"Infects COMMAND.COM"},
    {"Infects COM files"},
    {"Infects EXE files"},
    {"Infects Overlay files"},
    {"Infects Floppy Diskette Boot Record"},
    {"Infects Fixed Disk Boot Record"},
    {"Infects Fixed Disk Partition Table"},
}};

namespace {

// The value of one hexadecimal digit, or -1 for any other character.
int HexDigit(std::uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// Width of the number field of a listing line: "   1 - ", "  15 - ".
constexpr int kListNumberWidth = 4;

}  // namespace

// Walks the digits in steps of two and appends one byte per step, so empty input gives an empty
// result.
String255 HexToBytes(const String255& hex) {
  String255 result;
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    // An odd last digit stands alone as the low half: "ABC" gives AB 0C.
    const std::size_t taken = (hex.size() - at >= 2) ? 2 : 1;
    int value = 0;
    for (std::size_t k = 0; k < taken; ++k) {
      const int digit = HexDigit(hex[at + k]);
      if (digit < 0) {
        // Drops a valid first digit too, so "4G" gives 00 and not 04; the byte is still appended,
        // which keeps later bytes at their offsets.
        value = 0;
        break;
      }
      // The first digit ends up as the high half: "C3" is 12 * 16 + 3 = 195.
      value = value * 16 + digit;
    }
    // At most 128 results from 255 digits: the room never runs out.
    result.push_back(static_cast<std::uint8_t>(value));
  }
  return result;
}

void ListViruses() {
  pc::WriteLine("LIST OF VIRUSES:");
  // Parentheses select the count-and-character constructor; braces would make a two-character
  // string.
  pc::WriteLine(std::string(kRuleLength, kRuleChar));
  for (std::size_t i = 0; i < VirusTable.size(); ++i) {
    // The index starts at 0 but the printed number at 1, matching the record numbers of the
    // reports.
    pc::WriteNumber(static_cast<long>(i + 1), kListNumberWidth);
    pc::WriteText(" - ");
    pc::WriteLine(VirusTable[i].Name.view());
  }
}

}  // namespace trawler
