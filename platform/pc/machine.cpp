// The machine the services of platform/api/ run on.
#include "platform/pc/machine.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace pc {
namespace {

Machine* current_machine = nullptr;

}  // namespace

Machine& Current() {
  if (current_machine == nullptr) {
    std::fputs("internal error: a PC service was called with no machine running\n", stderr);
    std::abort();
  }
  return *current_machine;
}

Machine* SetCurrent(Machine* machine) {
  Machine* previous = current_machine;
  current_machine = machine;
  return previous;
}

DiskMedium* Machine::Drive(std::uint8_t bios_drive) const {
  std::optional<std::size_t> slot = SlotOfBiosDrive(bios_drive);
  return slot ? drives[*slot].get() : nullptr;
}

void Machine::ForgetDiskReads() {
  for (const std::unique_ptr<DiskMedium>& drive : drives) {
    if (drive != nullptr) drive->ForgetReads();
  }
}

}  // namespace pc
