#!/usr/bin/env bash
# Installs what is missing, builds the programs, makes the demo PC and runs the programs on it
# with scripted keys, printing each final screen. The images stay in demo/ to try by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build build/release -j"$(scripts/jobs.sh)" >/dev/null
bin=$PWD/build/release
scripts/make-demo-pc.sh demo
cd demo

run() {
  printf '\n$'; printf ' %q' "$@"; printf '\n'
  "$@" || echo "(exit code $?)"
}
# The scanner on the fixed disk: Y removes each find, C continues after the reboot question.
run "$bin/trawler/trawler" --hda hd.img --keys YCYC C:
run "$bin/trawler/trawler" --hda hd.img C:
run "$bin/trawler/trawler" --fda floppy.img --keys YC A:
# The Tavik cleaner on its diskette: Y cleans, any key after the result.
run "$bin/veldon/veldon" --fda tavik.img --keys 'Y ' A:
run "$bin/veldon/veldon" --fda tavik.img A:
# The R9 killer: disable the resident copy, kill the disk copy, write the rebuilt block.
run "$bin/defuser/defuser" --memory memory.img --fda r9.img --keys YYY A:
echo
echo "BOOT.VIR (the infected block as read) is in $PWD. Try it yourself, interactively:"
echo "  $bin/trawler/trawler --hda $PWD/hd.img C:"
