#!/usr/bin/env bash
# What a whole scripted run of each program costs, beside a C program that opens the image and
# reads 1 KiB (the floor) and, when installed, YARA and ClamAV over the same images.
#
#   bench/run-cost.sh [ROUNDS] [DISKETTES]      (defaults: 201 rounds, 1000 diskettes)
#
# BASE_BUILD=DIR also times the programs of another release build (another checkout's
# build/release, say) in the same rounds, labelled "name@base", for a before-and-after on one
# machine at one time. Where valgrind is installed, each program's instructions on each image are
# counted too (callgrind): unlike the times, the counts do not change with the machine's load.
#
# Every set is timed with bench/alternate.c: each round runs every command once, in turn, so the
# machine's other work falls on all of them alike. Prints per command the median wall time, its
# ratio to the floor, the peak RSS and the median page faults (from wait4's rusage). The release
# build goes to build/release, or to the folder that BUILD_DIR names. Not a test: the numbers
# depend on the machine; bench/results/ keeps runs with the machine they ran on.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-201}
diskettes=${2:-1000}

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target trawler veldon defuser >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Timed as installed (copied), not where the linker wrote them: a program as ld left it starts
# about 0.4 ms slower than a copy of the same bytes (here, kernel 7.3 on ext4, also after its
# pages were dropped from the cache), which is no cost a user who installs it pays.
installed() {  # build folder, target folder
  mkdir -p "$2"
  for p in trawler veldon defuser; do install -m 755 "$1/$p/$p" "$2/$p"; done
}
installed "$build" "$work/bin"
if [ -n "${BASE_BUILD:-}" ]; then installed "$BASE_BUILD" "$work/base"; fi
bin=$work/bin
cc -O2 -Wall -Wextra -Werror -o "$work/read1k.linked" bench/read1k.c
install -m 755 "$work/read1k.linked" "$bin/read1k"
cc -O2 -Wall -Wextra -Werror -o "$bin/alternate" bench/alternate.c

# YARA and ClamAV rules made from trawler's virus table, so that the peers look for what it does.
signatures() {
  sed -n 's/^ *{"\([^"]*\)", "\([0-9A-F]*\)", .*/\1\t\2/p' trawler/virus_table.cpp
}
have_yara=0
if command -v yarac >/dev/null && command -v yara >/dev/null; then
  {
    n=0
    while IFS=$'\t' read -r name hex; do
      n=$((n + 1))
      printf 'rule sig%d { meta: name = "%s" strings: $s = { %s } condition: $s }\n' "$n" "$name" \
        "$(sed 's/../& /g' <<<"$hex")"
    done < <(signatures)
  } >"$work/boot.yar"
  yarac "$work/boot.yar" "$work/boot.yarc"
  have_yara=1
fi
have_valgrind=0
if command -v valgrind >/dev/null; then have_valgrind=1; fi
have_clam=0
if command -v clamscan >/dev/null; then
  signatures | awk -F'\t' '{ printf "%s:0:*:%s\n", $1, tolower($2) }' >"$work/boot.ndb"
  have_clam=1
fi

# The command tables for alternate: label, program, arguments ("{}" is the image).
tab=$'\t'
programs() {  # drive option, drive letter
  echo "floor${tab}$bin/read1k${tab}{}"
  echo "trawler${tab}$bin/trawler${tab}$1${tab}{}${tab}--keys${tab}NNNNNNNNNNNNNNN${tab}$2"
  echo "veldon${tab}$bin/veldon${tab}$1${tab}{}${tab}--keys${tab}{Esc}${tab}$2"
  echo "defuser${tab}$bin/defuser${tab}$1${tab}{}${tab}--keys${tab}NNN${tab}$2"
  if [ -n "${BASE_BUILD:-}" ]; then
    local base=$work/base
    echo "trawler@base${tab}$base/trawler${tab}$1${tab}{}${tab}--keys${tab}NNNNNNNNNNNNNNN${tab}$2"
    echo "veldon@base${tab}$base/veldon${tab}$1${tab}{}${tab}--keys${tab}{Esc}${tab}$2"
    echo "defuser@base${tab}$base/defuser${tab}$1${tab}{}${tab}--keys${tab}NNN${tab}$2"
  fi
}
peers() {
  echo "floor${tab}$bin/read1k${tab}{}"
  if ((have_yara)); then echo "yara${tab}$(command -v yara)${tab}-C${tab}$work/boot.yarc${tab}{}"; fi
  if ((have_clam)); then
    echo "clamav${tab}$(command -v clamscan)${tab}--no-summary${tab}-d${tab}$work/boot.ndb${tab}{}"
  fi
}

# Prints alternate's figures with the ratio to the floor (its first line).
show() {  # label, alternate's output
  awk -F'\t' -v l="$1" '
    NR == 1 { floor = $2 }
    { printf "%-26s %-12s %9.3f ms  x%5.2f  rss %7d KiB  faults %6d\n", l, $1, $2, $2 / floor, $3, $4 }
  ' "$2"
}

# Instructions of one run of each command on the list's first image (user space, as callgrind
# counts them), with the ratio to the floor's.
instructions() {  # label, image list
  local image label program floor=0 n
  image=$(head -n 1 "$2")
  while IFS=$'\t' read -r -a command; do
    label=${command[0]}
    program=("${command[@]:1}")
    program=("${program[@]//\{\}/$image}")
    n=$(cd "$work" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "${program[@]}" \
      2>&1 >/dev/null </dev/null | sed -n 's/.*Collected : //p')
    if ((floor == 0)); then floor=$n; fi
    printf '%-26s %-12s %9d instructions  x%5.2f\n' "$1" "$label" "$n" \
      "$(awk -v n="$n" -v f="$floor" 'BEGIN { print n / f }')"
  done <"$work/commands"
}

report() {  # label, image list, rounds, drive option, drive letter, peer rounds
  programs "$4" "$5" >"$work/commands"
  "$bin/alternate" "$3" "$2" "$work/commands" >"$work/out"
  show "$1" "$work/out"
  if ((have_valgrind)); then instructions "$1" "$2"; fi
  # The peers read whole images: on a large disk a few rounds tell enough.
  if ((have_yara || have_clam)); then
    peers >"$work/commands"
    "$bin/alternate" "${6:-$3}" "$2" "$work/commands" >"$work/peers"
    show "$1" "$work/peers" | tail -n +2  # ratios to the floor of their own rounds
  fi
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(uname -srm), $(nproc) cores," \
  "$(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"

mkfs.fat -C --invariant -i 12345678 "$work/360.img" 360 >/dev/null
mkfs.fat -C --invariant -i 12345678 "$work/1440.img" 1440 >/dev/null
echo "$work/360.img" >"$work/360.list"
echo "$work/1440.img" >"$work/1440.list"
report "360K diskette" "$work/360.list" "$rounds" --fda A:
report "1.44M diskette" "$work/1440.list" "$rounds" --fda A:

# Fixed disks: one FAT16 partition (DOS reads up to 2 GiB; the 8 GiB disk is mostly free space).
for size_mb in 32 8192; do
  img=$work/hd-$size_mb.img
  truncate -s "${size_mb}M" "$img"
  sectors=$((size_mb * 2048))
  if ((sectors > 4192965)); then sectors=4192965; fi
  part=$((sectors / (16 * 63) * (16 * 63) - 63))
  printf 'label: dos\nstart=63, size=%d, type=6, bootable\n' "$part" |
    sfdisk --no-reread --no-tell-kernel -q "$img" >/dev/null
  mkfs.fat --invariant -i 12345678 -F 16 --offset 63 -h 63 -g 16/63 "$img" $((part / 2)) \
    >/dev/null 2>&1
  echo "$img" >"$work/hd-$size_mb.list"
  peer_rounds=$rounds
  if ((size_mb > 64)); then peer_rounds=3; fi
  report "fixed disk $size_mb MiB" "$work/hd-$size_mb.list" "$rounds" --hda C: "$peer_rounds"
done

# A folder of diskettes, one process per image and program.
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
report "$diskettes diskettes" "$work/fd.list" 1 --fda A:
echo "# load average at the end: $(cut -d " " -f 1-3 /proc/loadavg)"
