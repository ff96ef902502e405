#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every test, builds the
# release programs as the demo does (an optimised build warns of things a debug build does not),
# then fuzzes every reader of outside bytes for a bounded time (BOOTAV_FUZZ_SECONDS, 30 s; 0
# skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DBOOTAV_SANITIZE=ON >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)" "$@"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null
if [ "${BOOTAV_FUZZ_SECONDS:-30}" != 0 ]; then
  scripts/fuzz.sh --ci
fi
