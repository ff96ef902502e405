// veldon's Tavik test: the marks of the infected sector and the code in its hidden block.
#include "veldon/recognise.h"

#include <algorithm>

#include "veldon/veldon.h"

namespace veldon {

static_assert(kTavikOffset == kJumpOffset && kTavikHiddenSectors == xal);

std::optional<TavikHiddenAddress> TavikMarks(std::span<const std::uint8_t> sector) {
  if (sector.size() < pc::kSectorSize) return std::nullopt;
  std::array<std::uint8_t, dspatl> token{};
  auto at = token.begin();
  at = std::copy_n(sector.begin() + kJumpOffset, kJumpLength, at);
  at = std::copy_n(sector.begin() + kCodeOffset, kCodeMarkLength, at);
  std::copy_n(sector.begin() + kCallOffset, kCallMarkLength, at);
  if (token != dspat) return std::nullopt;
  return TavikHiddenAddress{sector[kHiddenCl], sector[kHiddenCh], sector[kHiddenDh],
                            sector[kHiddenDl]};
}

bool TavikCodeInHiddenBlock(std::span<const std::uint8_t> block) {
  return block.size() >= rspatb + rspatl &&
         std::equal(rspat.begin(), rspat.end(), block.begin() + rspatb);
}

}  // namespace veldon
