// Tavik infections of real images, as the virus leaves them: shared by the veldon tests and the
// archive scanner's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "tests/support/images.h"
#include "veldon/veldon.h"

namespace veldon_test {

using Bytes = std::vector<std::uint8_t>;

struct Chs {
  unsigned cylinder = 0, head = 0, sector = 1;
};

struct DiskGeometry {
  unsigned heads = 2, sectors = 9;
  std::uint64_t Lba(const Chs& a) const {
    return (std::uint64_t{a.cylinder} * heads + a.head) * sectors + (a.sector - 1);
  }
};

// The register form of an address, as the virus stores it at bytes 78 (CL) and 79 (CH).
inline std::uint8_t ClOf(const Chs& a) {
  return static_cast<std::uint8_t>((a.sector & 0x3F) | ((a.cylinder >> 2) & 0xC0));
}
inline std::uint8_t ChOf(const Chs& a) {
  return static_cast<std::uint8_t>(a.cylinder & 0xFF);
}

// What an infection left: the sector as it was and as it is now.
struct Infection {
  Bytes original;
  Bytes infected;
  Bytes hidden;  // the two sectors of the hidden block
};

// Infects sector 0 of `image` the way Tavik does: its bytes 0-1 and 54-91 are kept at bytes 6-7
// and 8-45 of a two-sector block at `where` on `hidden_image` (BIOS drive `hidden_drive`), which
// carries the virus's marks at byte 103 (unless `marked` is false); the sector gets the virus's
// jump and code marks and the block's address in register form.
inline Infection Infect(const std::string& image, const std::string& hidden_image,
                        const DiskGeometry& hidden_geometry, const Chs& where,
                        std::uint8_t hidden_drive, bool marked = true) {
  Infection inf;
  inf.original = testsupport::ReadSector(image, 0);
  inf.hidden.assign(2 * pc::kSectorSize, 0);
  // The rest of the block is the virus's code; fill it so that nothing reads as zeros by chance.
  for (std::size_t i = 0; i < inf.hidden.size(); ++i) {
    inf.hidden[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  }
  std::copy_n(inf.original.begin(), 2, inf.hidden.begin() + 6);
  std::copy_n(inf.original.begin() + 54, 38, inf.hidden.begin() + 8);
  if (marked) std::copy(veldon::rspat.begin(), veldon::rspat.end(), inf.hidden.begin() + 103);
  const std::uint64_t lba = hidden_geometry.Lba(where);
  testsupport::WriteSector(hidden_image, lba, std::span(inf.hidden).first(pc::kSectorSize));
  testsupport::WriteSector(hidden_image, lba + 1, std::span(inf.hidden).subspan(pc::kSectorSize));

  inf.infected = inf.original;
  Bytes& s = inf.infected;
  // Bytes 54-91 are the virus's code now; none of them is left as it was.
  for (std::size_t i = 54; i <= 91; ++i) {
    s[i] = static_cast<std::uint8_t>(~inf.original[i]);
  }
  s[0] = 0xEB, s[1] = 0x34;
  s[54] = 0x31, s[55] = 0xC0, s[56] = 0x8E;
  s[83] = 0xCD, s[84] = 0x13, s[85] = 0x72, s[86] = 0xEA;
  s[78] = ClOf(where), s[79] = ChOf(where), s[81] = hidden_drive,
  s[82] = static_cast<std::uint8_t>(where.head);
  testsupport::WriteSector(image, 0, s);
  return inf;
}

}  // namespace veldon_test
