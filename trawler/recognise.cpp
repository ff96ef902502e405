// trawler's test of one sector: the scan's own signature search, over every record of the table.
#include "trawler/recognise.h"

#include "trawler/virus_table.h"

namespace trawler {

int SignatureOffset(const VirusRecord& record, std::span<const std::uint8_t> sector) {
  const String255 pattern = HexToBytes(String255(record.Signature.view()));
  return FindBytes(sector, pattern.bytes());
}

std::vector<SignatureMatch> RecogniseSector(std::span<const std::uint8_t> sector) {
  std::vector<SignatureMatch> found;
  for (const VirusRecord& record : VirusTable) {
    const int at = SignatureOffset(record, sector);
    if (at >= 0) found.push_back({record.Name.view(), static_cast<std::size_t>(at)});
  }
  return found;
}

}  // namespace trawler
