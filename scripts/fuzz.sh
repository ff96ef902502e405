#!/usr/bin/env bash
# Fuzzes every target of tests/fuzz with libFuzzer (a clang build in build/fuzz), all side by side.
#   scripts/fuzz.sh --ci        each target for $BOOTAV_FUZZ_SECONDS (30) from the committed corpus;
#                               a crash fails the run and its input is printed (what test.sh runs)
#   scripts/fuzz.sh [SECONDS]   a long run (default 3600 s per target), the cores shared out among
#                               the targets; new inputs are merged into build/fuzz/corpus, findings
#                               kept in build/fuzz/findings (timeouts that do not repeat in
#                               findings/TARGET/stalls), logs in build/fuzz/logs; executions,
#                               coverage, crashes and stalls printed
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=long
seconds=${1:-3600}
if [ "${1:-}" = --ci ]; then
  mode=ci
  seconds=${BOOTAV_FUZZ_SECONDS:-30}
fi
case $seconds in '' | *[!0-9]*) echo "fuzz.sh: expected --ci or a number of seconds, got '$seconds'" >&2; exit 2 ;; esac

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DBOOTAV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j"$(scripts/jobs.sh)" >/dev/null

# The whole runs first: they are the slowest and get the spare cores.
targets=(trawler defuser veldon dos_drives command_line disk_image memory_image keys_cp437 scan_probe
         undo_journal archive_image gzip_image scan_resume scan_merge)
declare -A dict=([trawler]=disks [defuser]=disks [veldon]=disks [dos_drives]=disks
                 [disk_image]=disks [memory_image]=disks [command_line]=keys [keys_cp437]=keys
                 [scan_probe]=disks [undo_journal]=undo [archive_image]=disks [gzip_image]=disks
                 [scan_resume]=report [scan_merge]=report)
base=/dev/shm
[ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/bootav-fuzz-run.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cores=$(scripts/jobs.sh)
n=${#targets[@]}
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  jobs=1
  if [ "$mode" = long ]; then
    jobs=$((cores / n + (i < cores % n ? 1 : 0)))
    [ "$jobs" -ge 1 ] || jobs=1
    corpus=$root/build/fuzz/corpus/$t
    findings=$root/build/fuzz/findings/$t
  else
    corpus=$work/$t/corpus
    findings=$work/$t/findings
  fi
  mkdir -p "$corpus" "$findings" "$work/$t/tmp"
  [ "$mode" = ci ] && cp "$root/tests/fuzz/corpus/$t/"* "$corpus/"
  (
    cd "$work/$t"
    # Each target keeps its files in its own scratch folder.
    TMPDIR=$work/$t/tmp exec "$root/build/fuzz/tests/fuzz/${t}_fuzz" \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=16384 \
      -print_final_stats=1 -dict="$root/tests/fuzz/${dict[$t]}.dict" \
      -artifact_prefix="$findings/" -jobs="$jobs" -workers="$jobs" \
      "$corpus" "$root/tests/fuzz/corpus/$t" >"$work/$t/run.log" 2>&1
  ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()

total=0
printf '%-14s %12s %8s %8s %8s %8s\n' target executions edges features crashes stalls
for t in "${targets[@]}"; do
  if [ "$mode" = long ]; then findings=$root/build/fuzz/findings/$t; else findings=$work/$t/findings; fi
  logs=("$work/$t"/fuzz-*.log "$work/$t/run.log")
  if [ "$mode" = long ]; then
    mkdir -p "$root/build/fuzz/logs/$t"
    cp "${logs[@]}" "$root/build/fuzz/logs/$t/" 2>/dev/null || true
  fi
  execs=$(cat "${logs[@]}" 2>/dev/null | sed -n 's/^stat::number_of_executed_units: //p' | awk '{s+=$1} END {print s+0}')
  cov=$(cat "${logs[@]}" 2>/dev/null | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | sort -n | tail -1)
  if [ "$mode" = long ]; then
    # Keep the smallest set of inputs that covers everything found, and measure it.
    merged=$work/$t/merged
    mkdir -p "$merged"
    TMPDIR=$work/$t/tmp "$root/build/fuzz/tests/fuzz/${t}_fuzz" -merge=1 -max_len=16384 -timeout=25 \
      "$merged" "$root/build/fuzz/corpus/$t" "$root/tests/fuzz/corpus/$t" >"$work/$t/merge.log" 2>&1 || true
    rm -rf "$root/build/fuzz/corpus/$t" && mv "$merged" "$root/build/fuzz/corpus/$t"
    cov=$(TMPDIR=$work/$t/tmp "$root/build/fuzz/tests/fuzz/${t}_fuzz" -runs=0 -max_len=16384 \
      "$root/build/fuzz/corpus/$t" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | tail -1)
  fi
  # A timeout that a second run of the input does not repeat was the machine stalling (a loaded
  # host can stop every process for longer than the limit): it is kept apart, not counted.
  mkdir -p "$findings/stalls"
  for f in "$findings"/timeout-* "$findings"/slow-unit-*; do
    [ -f "$f" ] || continue
    if TMPDIR=$work/$t/tmp timeout 120 "$root/build/fuzz/tests/fuzz/${t}_fuzz" -timeout=25 \
      -rss_limit_mb=4096 "$f" >/dev/null 2>&1; then
      mv "$f" "$findings/stalls/"
    fi
  done
  stalls=$(find "$findings/stalls" -type f | wc -l)
  crashes=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  total=$((total + execs))
  printf '%-14s %12s %8s %8s %8s %8s\n' "$t" "$execs" "${cov% *}" "${cov#* }" "$crashes" "$stalls"
  if [ "$crashes" -gt 0 ]; then
    status=1
    for f in "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-*; do
      [ -f "$f" ] || continue
      echo "---- $t: $f ($(stat -c %s "$f") bytes), base64:"
      base64 -w0 "$f"
      echo
    done
    grep -h -B2 -A25 -E '==[0-9]+==ERROR|fuzz invariant broken|runtime error' "${logs[@]}" 2>/dev/null |
      head -80 || true
  fi
done
printf '%-14s %12s\n' all "$total"
exit $status
