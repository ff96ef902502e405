// The simulated PC of a test: built by BuildMachine from a config that names only what the test
// needs, and current (the one PC services run on) for the object's life.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/run/machine_run.h"

namespace testsupport {

// The images in a test's drives, each named as the option that attaches it; an empty path is an
// empty drive.
struct DriveImages {
  std::string fda = {}, fdb = {}, hda = {}, hdb = {};
};

// The drives of a config that hold these images:
//   TestPc pc({.drives = Drives({.fda = image}), .console = {.keys = "Y"}});
inline std::array<pc::DriveConfig, pc::kDriveSlotCount> Drives(const DriveImages& images) {
  std::array<pc::DriveConfig, pc::kDriveSlotCount> drives;
  drives[pc::kSlotA].image = images.fda;
  drives[pc::kSlotB].image = images.fdb;
  drives[pc::kSlotC].image = images.hda;
  drives[pc::kSlotD].image = images.hdb;
  return drives;
}

class TestPc {
 public:
  // A config that cannot be built fails the test and leaves an empty PC.
  explicit TestPc(const pc::MachineConfig& config = {}) {
    pc::HostError error;
    run_ = pc::BuildMachine(config, error);
    if (run_ == nullptr) {
      ADD_FAILURE() << "the machine cannot be built: " << error.text;
      run_ = pc::BuildMachine({}, error);
    }
    scope_.emplace(*run_);
  }

  pc::Machine& machine() { return run_->machine; }
  pc::Machine* operator->() { return &run_->machine; }
  // The run around the machine: its trace, its record, its journal.
  pc::MachineRun& run() { return *run_; }

  // Puts `Console(current console, args...)` in place of the console (one that watches it, say).
  template <typename Console, typename... Args>
  Console& WrapConsole(Args&&... args) {
    auto wrapper =
        std::make_unique<Console>(std::move(machine().console), std::forward<Args>(args)...);
    Console& console = *wrapper;
    machine().console = std::move(wrapper);
    return console;
  }

  // Runs a program's entry on this PC with `command_tail`; its exit code (0 when it returns).
  int Run(void (*entry)(), const std::string& command_tail) {
    machine().command_tail = command_tail;
    try {
      entry();
    } catch (const pc::ProgramEnd& end) {
      return end.exit_code;
    }
    return 0;
  }

 private:
  std::unique_ptr<pc::MachineRun> run_;
  std::optional<pc::MachineScope> scope_;
};

}  // namespace testsupport
