// A stand-in for ssh that makes this machine the "second host": it notes the host it was asked
// for in `hosts` beside itself and runs the command here. A login on a real host always sets
// SHELL, and GNU parallel's remote wrapper execs $SHELL, so the stand-in sets it too: CI and
// cron start tests with no SHELL in the environment.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace scan {

inline void WriteSshStandIn(const std::string& path) {
  std::ofstream(path, std::ios::binary) << R"(#!/bin/bash
while [[ $# -gt 0 && $1 == -* ]]; do shift; done
printf '%s\n' "$1" >> "${0%/*}/hosts"
shift
[[ $1 == -- ]] && shift
export SHELL=/bin/bash
exec bash -c "$*"
)";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace scan
