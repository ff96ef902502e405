#!/usr/bin/env bash
# Times whole runs of the release trawler over generated images (a thousand diskettes, fixed disks
# up to a sparse 8 GiB) beside a program that only opens each image and reads 1 KiB.
#
#   bench/trawler-bench.sh [DISKETTES] [RUNS PER FIXED DISK]     (defaults: 1000 and 50)
#
# The release build goes to build/release, or to the folder that BUILD_DIR names.
# Prints the median wall time per image of each loop and their ratio. Not a test: the numbers
# depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
diskettes=${1:-1000}
runs=${2:-50}

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target trawler >/dev/null
trawler=$(cd "$build" && pwd)/trawler/trawler
read1k=$(cd "$build" && pwd)/read1k
cc -O2 -Wall -Wextra -Werror -o "$read1k" bench/read1k.c

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Median of the microsecond figures on stdin, printed in milliseconds.
median_ms() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f", m / 1000 }'
}

# Runs "$@ IMAGE" for each image named on stdin, one wall time in microseconds per line.
time_each() {
  local image start end
  while read -r image; do
    start=${EPOCHREALTIME/./}
    "$@" "$image" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    echo $((end - start))
  done
}

report() {  # label, list file, trawler options before the image, drive
  local label=$1 list=$2 option=$3 drive=$4
  local t r first
  # A run that ends early would time nothing worth knowing: each set must scan clean.
  first=$(head -n 1 "$list")
  if ! run_trawler "$option" "$drive" "$first" | grep -q 'No "known" viruses are found.'; then
    echo "$label: trawler did not scan $first to the end" >&2
    exit 1
  fi
  t=$(time_each run_trawler "$option" "$drive" <"$list" | median_ms)
  r=$(time_each "$read1k" <"$list" | median_ms)
  awk -v l="$label" -v t="$t" -v r="$r" \
    'BEGIN { printf "%-28s trawler %8.3f ms   read1k %8.3f ms   ratio %5.1f\n", l, t, r, t / r }'
}

run_trawler() {  # option, drive, image
  "$trawler" "$1" "$3" --keys "" "$2" </dev/null
}

# -- a thousand diskettes: copies of formatted images of each standard size, kept sparse --------
mkdir -p "$work/fd"
sizes=(360 720 1200 1440 2880)
for kb in "${sizes[@]}"; do
  mkfs.fat -C --invariant -i 12345678 "$work/fd/proto-$kb.img" "$kb" >/dev/null
done
: >"$work/fd.list"
for ((i = 0; i < diskettes; i++)); do
  kb=${sizes[i % ${#sizes[@]}]}
  cp --sparse=always "$work/fd/proto-$kb.img" "$work/fd/$i.img"
  echo "$work/fd/$i.img" >>"$work/fd.list"
done
report "$diskettes diskettes" "$work/fd.list" --fda A:

# -- fixed disks from 16 MiB to a sparse 8 GiB ---------------------------------------------------
for size_mb in 16 512 2048 8192; do
  img=$work/hd-$size_mb.img
  truncate -s "${size_mb}M" "$img"
  sectors=$((size_mb * 2048))
  # DOS reads FAT16 volumes of up to 2 GiB: a bigger disk holds one such partition and free space,
  # as the disks of the time did.
  if ((sectors > 4192965)); then sectors=4192965; fi
  part=$((sectors / (255 * 63) * (255 * 63) - 63))
  printf 'label: dos\nstart=63, size=%d, type=6, bootable\n' "$part" |
    sfdisk --no-reread --no-tell-kernel -q "$img" >/dev/null
  mkfs.fat --invariant -i 12345678 -F 16 --offset 63 -h 63 -g 255/63 "$img" $((part / 2)) \
    >/dev/null 2>&1
  for ((i = 0; i < runs; i++)); do echo "$img"; done >"$work/hd-$size_mb.list"
  report "fixed disk $size_mb MiB (x$runs)" "$work/hd-$size_mb.list" --hda C:
done
