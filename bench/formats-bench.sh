#!/usr/bin/env bash
# Times whole runs of the release trawler over one 1.44 MB diskette as a raw image and as the
# archive containers (ImageDisk, TeleDisk, CopyQM, CFI, gzip), made by dsktrans and gzip.
#
#   bench/formats-bench.sh [RUNS]     (default: 50)
#
# The release build goes to build/release, or to the folder that BUILD_DIR names. Two diskettes:
# a freshly formatted one (mostly one filler byte, so the containers are small), and a full one
# (every data sector random, the containers as large as the diskette). Prints the median wall
# time of a run per format, with peak memory (max RSS). Not a test: the numbers depend on the
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target trawler >/dev/null
trawler=$(cd "$build" && pwd)/trawler/trawler

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Median of the microsecond figures on stdin, printed in milliseconds.
median_ms() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f", m / 1000 }'
}

# Runs "$@" $runs times, one wall time in microseconds per line.
time_runs() {
  local i start end
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    echo $((end - start))
  done
}

# Peak resident memory of one run, in MiB.
max_rss_mib() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}

make_images() {
  local name=$1 fill=$2
  local raw="$work/$name.img"
  mkfs.fat -C --invariant -i 12345678 "$raw" 1440 >/dev/null
  if [ "$fill" = full ]; then
    # Every sector after the FAT and root directory random.
    head -c $((1474560 - 33 * 512)) /dev/urandom |
      dd of="$raw" bs=512 seek=33 conv=notrunc status=none
  fi
  dsktrans -itype raw -otype imd "$raw" "$work/$name.imd" >/dev/null 2>&1
  dsktrans -itype raw -otype tele "$raw" "$work/$name.td0" >/dev/null 2>&1
  dsktrans -itype raw -otype qm "$raw" "$work/$name.cqm" >/dev/null 2>&1
  dsktrans -itype raw -otype cfi "$raw" "$work/$name.cfi" >/dev/null 2>&1
  gzip -c "$raw" >"$work/$name.img.gz"
}

printf '%-8s %-8s %10s %10s %10s\n' diskette format bytes "run ms" "max MiB"
for kind in blank full; do
  make_images "$kind" "$kind"
  for ext in img imd td0 cqm cfi img.gz; do
    image="$work/$kind.$ext"
    scan=$(time_runs "$trawler" --fda "$image" A: | median_ms)
    rss=$(max_rss_mib "$trawler" --fda "$image" A:)
    printf '%-8s %-8s %10s %10s %10s\n' "$kind" "$ext" "$(stat -c %s "$image")" "$scan" "$rss"
  done
done
