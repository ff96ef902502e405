#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every test, builds the
# release programs as the demo does (an optimised build warns of things a debug build does not),
# then fuzzes every reader of outside bytes for a bounded time (BOOTAV_FUZZ_SECONDS, 30 s; 0
# skips it). Every test has a time limit (BOOTAV_TEST_TIMEOUT, 480 s): a test that hangs fails
# with its name instead of holding up the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
began=$SECONDS
stage() { echo "test.sh: $1 done after $((SECONDS - began)) s ($jobs jobs)" >&2; }
scripts/install-deps.sh
stage "installing"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DBOOTAV_SANITIZE=ON -DBOOTAV_WERROR=ON >/dev/null
cmake --build build/test -j"$jobs"
stage "the sanitizer build"
ctest --test-dir build/test --output-on-failure -j"$jobs" --timeout "${BOOTAV_TEST_TIMEOUT:-480}" "$@"
stage "the tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF -DBOOTAV_WERROR=ON >/dev/null
cmake --build build/release -j"$jobs" >/dev/null
stage "the release build"
if [ "${BOOTAV_FUZZ_SECONDS:-30}" != 0 ]; then
  scripts/fuzz.sh --ci
  stage "fuzzing"
fi
