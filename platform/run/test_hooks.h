// Seams for tests: what a test may do to a running machine that no user can. Only tests set them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/program.h"
#include "platform/internal_only.h"

namespace pc {

class ConsoleDevice;

struct TestHooks {
  // A DOS file operation ("create", "write", "commit", "rename", "close", "delete") for which
  // this returns a non-zero errno fails with it.
  std::function<int(std::string_view operation)> file_fault = {};
  // Called just before the program waits for each key, with the screen as it stands, so that a
  // test can change the machine (memory, a disk's write protection) while the "user" reads.
  std::function<void(const ConsoleDevice& console)> before_key_wait = {};
};

// RunScripted with these hooks in the machine.
RunResult RunScripted(const ProgramInfo& program, const std::vector<std::string>& args,
                      const TestHooks& hooks);

}  // namespace pc
