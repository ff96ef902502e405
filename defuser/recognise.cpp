// defuser's R9 test of a boot block: the virus's code mark, and where it keeps the displaced bytes.
#include "defuser/recognise.h"

#include <algorithm>

#include "defuser/defuser.h"

namespace defuser {

static_assert(kR9MarkOffset == kDiskSignatureOffset);

std::optional<R9HiddenAddress> R9Mark(std::span<const std::uint8_t> block) {
  if (block.size() < pc::kSectorSize || !std::equal(DiskSignature.begin(), DiskSignature.end(),
                                                    block.begin() + kDiskSignatureOffset)) {
    return std::nullopt;
  }
  return R9HiddenAddress{block[kHiddenSectorOffset], block[kHiddenCylinderOffset],
                         block[kHiddenHeadOffset]};
}

}  // namespace defuser
