// trawler's test of one sector, as its scan applies it to the partition and boot records: for
// whoever looks at records the program itself never reads (scan-archive's record scan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace trawler {

// One signature of the virus table found in a sector.
struct SignatureMatch {
  std::string_view virus;  // as the reports and the listing name it
  std::size_t offset;      // of the signature's first byte in the sector
};

// The viruses of the table whose signature lies in `sector`, in the order of the search, each at
// its first place.
std::vector<SignatureMatch> RecogniseSector(std::span<const std::uint8_t> sector);

}  // namespace trawler
