// bootcode-hash: the hash of a sector's code under one family, the way the catalogue keys it;
// scripts/make-bootcode-catalogue.sh makes the catalogue's lines with it.
//   bootcode-hash FAMILY FILE   the SHA-256 of the code of FILE's first sector
//   bootcode-hash --families    the families, one a line
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bootcode/catalogue.h"

namespace {

int Usage() {
  std::fputs("usage: bootcode-hash FAMILY FILE | bootcode-hash --families\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--families") {
    for (const bootcode::Family& family : bootcode::Families()) {
      std::printf("%.*s\n", static_cast<int>(family.name.size()), family.name.data());
    }
    return 0;
  }
  if (args.size() != 2) return Usage();
  const bootcode::Family* family = bootcode::FindFamily(args[0]);
  if (family == nullptr) {
    std::fprintf(stderr, "bootcode-hash: no such family: %s\n", args[0].c_str());
    return 2;
  }
  std::ifstream in(args[1], std::ios::binary);
  std::array<char, pc::layout::kSectorSize> bytes{};
  in.read(bytes.data(), bytes.size());
  if (!in) {
    std::fprintf(stderr, "bootcode-hash: %s: no whole sector to read\n", args[1].c_str());
    return 1;
  }
  std::array<std::uint8_t, pc::layout::kSectorSize> sector{};
  std::copy(bytes.begin(), bytes.end(), sector.begin());
  std::printf("%s\n", bootcode::DigestHex(bootcode::CodeHash(*family, sector)).c_str());
  return 0;
}
