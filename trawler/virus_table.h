// The 15 boot viruses that trawler knows: names, hexadecimal signatures, traits and damage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "trawler/text.h"

namespace trawler {

struct VirusRecord {
  PString<38> Name;        // shown in reports and in the listing
  PString<128> Signature;  // upper-case hexadecimal digits, two per byte, first byte first
  PString<9> Traits;       // character k is "1" when the virus has trait k of TraitTexts
  PString<6> Damage;       // letters of DamageLetters, in no fixed order
};

inline constexpr std::size_t kVirusCount = 15;
// Record 1 of the reports and the listing is VirusTable[0]; the order is the order of the search.
extern const std::array<VirusRecord, kVirusCount> VirusTable;

extern const PString<6> DamageLetters;
// Text k explains letter k of DamageLetters.
extern const std::array<PString<50>, 6> DamageTexts;
// Text k explains character k of a record's Traits.
extern const std::array<PString<40>, 9> TraitTexts;

// Two hexadecimal digits per byte (an odd last digit is a byte of its own); a pair holding any
// other character gives 0.
String255 HexToBytes(const String255& hex);

// The first offset of the signature of `record` in `sector`, or -1: the test of the scan, and of
// RecogniseSector (trawler/recognise.h).
int SignatureOffset(const VirusRecord& record, std::span<const std::uint8_t> sector);

// The "/L" listing: heading, rule and one numbered line per virus.
void ListViruses();

// The rule under the title and the listing heading: 64 horizontal lines of the PC code page.
inline constexpr std::size_t kRuleLength = 64;
inline constexpr char kRuleChar = '\xC4';

}  // namespace trawler
