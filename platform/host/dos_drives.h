// DOS's view of the drives: letters, volumes and their parameters, over the machine's disks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/bios.h"

namespace pc::host {

struct Machine;

struct DosConfig {
  DosVersion version{6, 22};
  // --subst X:=Y: makes letter X a drive that DOS serves from Y (both upper case).
  std::vector<std::pair<char, char>> substitutions;
};

// Holds the drive letters DOS assigned at start-up and serves the DOS services of
// platform/bios.h. It never fails to build: a volume whose parameters cannot be determined keeps
// its letter.
class DosDrives {
 public:
  virtual ~DosDrives() = default;
  static std::unique_ptr<DosDrives> Create(Machine& machine, const DosConfig& config);
};

}  // namespace pc::host
