#!/usr/bin/env bash
# Times scan-archive over a generated archive (2,000 360K diskettes, a tenth of them carrying one
# of trawler's signatures, and fixed disks from 16 MiB to a sparse 8 GiB) beside `yara -r` with
# rules made of the same 15 signatures, and beside the three programs run directly in a GNU
# parallel loop, all on the same cores, in one run.
#
#   bench/scan-archive-bench.sh [DISKETTES] [JOBS] [ROUNDS]   (defaults: 2000, every core, 3)
#
# The release build goes to build/release, or to the folder that BUILD_DIR names. scan-archive
# runs the programs linked into it; PROGRAMS names a folder of trawler, veldon and defuser
# binaries for it to start instead (--programs), and for the direct loop; BATCH is its --batch;
# BASE_BUILD names another build whose scan-archive is timed in the same rounds. The programs'
# reports go where scan-archive keeps them (TMPDIR, else /dev/shm), in the direct loop too. The
# contestants (and yara over the diskettes alone) run in turn, ROUNDS times, each round in
# another order, and the median of each is shown (a busy machine moves single runs by a factor
# of two). Prints images per second of each and the ratios. Not a test: the numbers depend on
# the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
diskettes=${1:-2000}
jobs=${2:-$(nproc)}
rounds=${3:-3}

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target scan-archive trawler veldon defuser >/dev/null
build=$(cd "$build" && pwd)
scanner=$build/scan-archive/scan-archive
programs=${PROGRAMS:-$build}
prog() { if [[ -x $programs/$1 ]]; then echo "$programs/$1"; else echo "$programs/$1/$1"; fi; }
trawler=$(prog trawler) veldon=$(prog veldon) defuser=$(prog defuser)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$work/archive
mkdir -p "$archive/fd" "$archive/hd"

# -- the rules: trawler's own table, read from its source ----------------------------------------
mapfile -t signatures < <(sed -n 's/^ *{"[^"]*", "\([0-9A-F]*\)", .*/\1/p' trawler/virus_table.cpp)
((${#signatures[@]} == 15)) || { echo "expected 15 signatures, read ${#signatures[@]}" >&2; exit 1; }
for i in "${!signatures[@]}"; do
  printf 'rule signature_%d { strings: $s = { %s } condition: $s }\n' $((i + 1)) \
    "$(sed 's/../& /g' <<<"${signatures[i]}")"
done >"$work/rules.yar"

# -- the archive ---------------------------------------------------------------------------------
mkfs.fat -C --invariant -i 12345678 "$work/proto.img" 360 >/dev/null
for ((i = 0; i < diskettes; i++)); do
  cp --sparse=always "$work/proto.img" "$archive/fd/$i.img"
  if ((i % 10 == 0)); then
    printf "$(sed 's/../\\x&/g' <<<"${signatures[i / 10 % 15]}")" |
      dd of="$archive/fd/$i.img" bs=1 seek=200 conv=notrunc status=none
  fi
done
for size_mb in 16 512 2048 8192; do
  img=$archive/hd/disk-$size_mb.hdd
  truncate -s "${size_mb}M" "$img"
  sectors=$((size_mb * 2048))
  if ((sectors > 4192965)); then sectors=4192965; fi
  part=$((sectors / (255 * 63) * (255 * 63) - 63))
  printf 'label: dos\nstart=63, size=%d, type=6, bootable\n' "$part" |
    sfdisk --no-reread --no-tell-kernel -q "$img" >/dev/null
  mkfs.fat --invariant -i 12345678 -F 16 --offset 63 -h 63 -g 255/63 "$img" $((part / 2)) \
    >/dev/null 2>&1
done
images=$((diskettes + 4))

# -- the three programs directly, one image a job, as scan-archive runs them -----------------------
direct() {
  local image=$1 option=--fda drive=A: scratch
  [[ $image == *.hdd ]] && option=--hda drive=C:
  scratch=$(mktemp -d -p "$scratch_root")
  (cd "$scratch" &&
    "$trawler" --read-only --report t.json "$option" "$image" --keys NNNNNNNNNNNNNNNNNNNNNNNNNNNNNN "$drive"
    "$veldon" --read-only --report v.json "$option" "$image" --keys NN "$drive"
    "$defuser" --read-only --report d.json "$option" "$image" --keys NN "$drive") \
    </dev/null >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
export -f direct
scratch_root=${TMPDIR:-/dev/shm}
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root=/tmp
export trawler veldon defuser scratch_root

seconds() {  # command...: wall seconds of one run
  local start end
  start=${EPOCHREALTIME}
  "$@" >/dev/null 2>&1 || true
  end=${EPOCHREALTIME}
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

run_scan() {
  "$scanner" ${PROGRAMS:+--programs "$PROGRAMS"} ${BATCH:+--batch "$BATCH"} -j "$jobs" --no-progress -o "$work/report.jsonl" "$archive"
}
run_yara() { yara -r -p "$jobs" "$work/rules.yar" "$archive"; }
# What yara's time is without the fixed disks, whose every byte it reads (8 GiB of holes).
run_yara_fd() { yara -r -p "$jobs" "$work/rules.yar" "$archive/fd"; }
# Another build's scan-archive (BASE_BUILD), as it runs by default.
run_base() { "$base_scanner" -j "$jobs" --no-progress -o "$work/base.jsonl" "$archive"; }
run_direct() { find "$archive" -type f -print0 | parallel --will-cite -0 -j "$jobs" direct; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load=$(cut -d' ' -f1-3 /proc/loadavg)
sync
order=(scan yara direct yara_fd)
if [[ -n ${BASE_BUILD:-} ]]; then
  base_scanner=$(cd "$BASE_BUILD" && pwd)/scan-archive/scan-archive
  order+=(base)
fi
for which in "${order[@]}"; do : >"$work/$which.t"; done
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#order[@]}; k++)); do
    which=${order[(k + r) % ${#order[@]}]}
    seconds "run_$which" >>"$work/$which.t"
    echo >>"$work/$which.t"
  done
done
t_scan=$(median <"$work/scan.t")
t_yara=$(median <"$work/yara.t")
t_direct=$(median <"$work/direct.t")
t_yara_fd=$(median <"$work/yara_fd.t")

found=$(grep -c '"outcome":"infected"' "$work/report.jsonl" || true)
lines=$(wc -l <"$work/report.jsonl")
yara_found=$(yara -r -p "$jobs" "$work/rules.yar" "$archive" | awk '{ print $2 }' | sort -u | wc -l)
echo "median of $rounds rounds; load average before: $load, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "archive: $diskettes 360K diskettes ($((diskettes / 10)) with a signature) and fixed disks of 16 MiB, 512 MiB, 2 GiB, 8 GiB (sparse); $jobs jobs on $(nproc) cores"
echo "scan-archive: $lines lines, $found infected; yara: $yara_found files matched"
if [[ -n ${BASE_BUILD:-} ]]; then
  awk -v n="$images" -v b="$(median <"$work/base.t")" -v where="$BASE_BUILD" 'BEGIN {
    printf "%-40s %8.2f s %9.1f images/s\n", "scan-archive of " where, b, n / b }'
fi
awk -v n="$diskettes" -v y="$t_yara_fd" 'BEGIN {
  printf "%-40s %8.2f s %9.1f images/s\n", "yara -r over the diskettes alone", y, n / y }'
awk -v n="$images" -v s="$t_scan" -v y="$t_yara" -v d="$t_direct" 'BEGIN {
  printf "%-40s %8.2f s %9.1f images/s\n", "scan-archive", s, n / s
  printf "%-40s %8.2f s %9.1f images/s\n", "yara -r (same 15 signatures)", y, n / y
  printf "%-40s %8.2f s %9.1f images/s\n", "the three programs in a parallel loop", d, n / d
  printf "scan-archive / yara time: %.2f   scan-archive / direct loop time: %.2f (goal: at most 1.5)\n", s / y, s / d
}'
