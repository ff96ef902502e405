#!/usr/bin/env bash
# scan-archive beside yara, clamscan and the floor over the same archives, on 1, 2 and every
# core (taskset), each contestant in turn in each round (the order turned every round), the
# minimum and the median of the rounds kept:
#   - diskettes: DISKETTES mkfs.fat diskettes of the five PC sizes, a tenth with one of trawler's
#     15 signatures planted in the boot sector;
#   - fixed disks: FIXED sparse disks of each size from 32 MiB to 2 TiB, one FAT16 partition each
#     (yara reads every byte, holes too: it gets the 32 MiB ones, FIXED_LARGE disks of 512 MiB,
#     two of 8 GiB, none of 2 TiB; clamscan, slower still, only the last two; scan-archive's
#     hashes read every byte too, up to --hash-limit: past 32 MiB it runs with --hash none);
#   - containers: CONTAINERS 1.44 MB diskettes (a tenth infected) raw, as ImageDisk, TeleDisk
#     (dsktrans), gzip and EWF (ewfacquire), for scan-archive alone: what a container costs beside
#     the raw image;
#   - memory: the peak RSS of a whole run over MANY diskettes (the largest process, as wait4
#     tells it, and the sum over the run's processes, sampled).
#
#   bench/archive-bench.sh [ROUNDS]      (default 3)
#
# PREPARE_ONLY=1 (with WORK) makes the archives and stops. When scan-archive has `--hash`, it is
# timed both as it runs by default (its hashes of every file) and with `--hash none` ("nohash").
#
# yara gets rules of the 15 signatures, clamscan the same as a .ndb database; the floor is
# `xargs -P N` of bench/read1k.c, which opens each image and reads its first KiB. yara runs with
# -p N, clamscan and the floor as N processes (xargs -P N) over batches of the list. The table
# goes to standard output and to OUT (default bench/results/archive-bench.txt), with the machine
# and its load (uptime) before and after each part. WORK names the folder for the archives
# (default: a new one in /tmp, removed at the end); BUILD_DIR the release build (build/release).
# Not a test: the numbers depend on the machine and on what else it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
diskettes=${DISKETTES:-10000}
fixed=${FIXED:-1000}
fixed_large=${FIXED_LARGE:-15}
containers=${CONTAINERS:-1000}
many=${MANY:-100000}
out=${OUT:-bench/results/archive-bench.txt}
cores=$(nproc)

for tool in yara clamscan dsktrans ewfacquire mkfs.fat sfdisk python3; do
  command -v "$tool" >/dev/null || {
    echo "archive-bench: $tool is needed (Debian: yara, clamav, libdsk-utils, ewf-tools, dosfstools, fdisk)" >&2
    exit 1
  }
done

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTAV_TESTS=OFF >/dev/null
cmake --build "$build" -j"$((cores < 8 ? cores : 8))" --target scan-archive >/dev/null
scanner=$(cd "$build" && pwd)/scan-archive/scan-archive

if [[ -n ${WORK:-} ]]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cc -O2 -Wall -Wextra -Werror -o "$work/read1k" bench/read1k.c

# -- the signatures: trawler's own table, as yara rules and as a ClamAV database --------------------
mapfile -t names < <(sed -n 's/^ *{"\([^"]*\)", "[0-9A-F]*", .*/\1/p' trawler/virus_table.cpp)
mapfile -t signatures < <(sed -n 's/^ *{"[^"]*", "\([0-9A-F]*\)", .*/\1/p' trawler/virus_table.cpp)
((${#signatures[@]} == 15)) || { echo "expected 15 signatures, read ${#signatures[@]}" >&2; exit 1; }
for i in "${!signatures[@]}"; do
  printf 'rule signature_%d { strings: $s = { %s } condition: $s }\n' $((i + 1)) \
    "$(sed 's/../& /g' <<<"${signatures[i]}")"
done >"$work/rules.yar"
for i in "${!signatures[@]}"; do
  printf '%s:0:*:%s\n' "$(tr -c 'A-Za-z0-9\n' _ <<<"${names[i]}")" "${signatures[i],,}"
done >"$work/boot.ndb"

# -- the archives -----------------------------------------------------------------------------------
# Copies of a prototype, sparse (only the blocks that are not zeros are written), in folders of a
# thousand, with a signature planted at byte 200 of every INFECT-EVERY-th.
copies() {  # prototype folder count infect-every(0: none)
  python3 - "$@" "${signatures[@]}" <<'EOF'
import os, sys
proto, folder, count, every = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sigs = [bytes.fromhex(s) for s in sys.argv[5:]]
data = bytearray(open(proto, "rb").read())
ext = os.path.splitext(proto)[1]
for i in range(count):
    sub = os.path.join(folder, str(i // 1000))
    os.makedirs(sub, exist_ok=True)
    image = bytearray(data)
    if every and i % every == 0:
        sig = sigs[i // every % len(sigs)]
        image[200:200 + len(sig)] = sig
    with open(os.path.join(sub, "%d%s" % (i, ext)), "wb") as f:
        for at in range(0, len(image), 4096):
            block = image[at:at + 4096]
            if block.count(0) != len(block):
                f.seek(at)
                f.write(block)
        f.truncate(len(image))
EOF
}

if [[ ! -d $work/diskettes ]]; then
  sizes=(360 720 1200 1440 2880)
  for kb in "${sizes[@]}"; do
    mkfs.fat -C --invariant -i 12345678 "$work/proto-$kb.img" "$kb" >/dev/null
    copies "$work/proto-$kb.img" "$work/diskettes/$kb" $((diskettes / ${#sizes[@]})) 10
  done
fi

disk_sizes=(32M 512M 8G 2T)
if [[ ! -d $work/fixed ]]; then
  for size in "${disk_sizes[@]}"; do
    mkdir -p "$work/fixed/$size"
    proto=$work/fixed/$size/0.hdd
    # 2 TiB less a sector: the most a DOS partition table describes.
    if [[ $size == 2T ]]; then truncate -s 2199023255040 "$proto"; else truncate -s "$size" "$proto"; fi
    sectors=$(($(stat -c %s "$proto") / 512))
    # One FAT16 partition of at most 2 GiB at the start, as DOS made them.
    if ((sectors > 4192965)); then sectors=4192965; fi
    part=$((sectors / (255 * 63) * (255 * 63) - 63))
    printf 'label: dos\nstart=63, size=%d, type=6, bootable\n' "$part" |
      sfdisk --no-reread --no-tell-kernel -q "$proto" >/dev/null
    mkfs.fat --invariant -i 12345678 -F 16 --offset 63 -h 63 -g 255/63 "$proto" $((part / 2)) \
      >/dev/null 2>&1
    for ((i = 1; i < fixed; i++)); do cp --sparse=always "$proto" "$work/fixed/$size/$i.hdd"; done
  done
  # What the readers of every byte get of 512 MiB: fewer disks.
  mkdir -p "$work/fixed/512M-few"
  for ((i = 0; i < fixed_large; i++)); do
    cp --sparse=always "$work/fixed/512M/0.hdd" "$work/fixed/512M-few/$i.hdd"
  done
  # What the readers of every byte get: two disks of 8 GiB.
  mkdir -p "$work/fixed/8G-two"
  cp --sparse=always "$work/fixed/8G/0.hdd" "$work/fixed/8G-two/0.hdd"
  cp --sparse=always "$work/fixed/8G/0.hdd" "$work/fixed/8G-two/1.hdd"
fi

if [[ ! -d $work/containers ]]; then
  mkfs.fat -C --invariant -i 12345678 "$work/proto-c.img" 1440 >/dev/null
  copies "$work/proto-c.img" "$work/containers/raw" "$containers" 10
  for format in imd td0 gz e01; do mkdir -p "$work/containers/$format"; done
  # Each raw diskette as a container: the clean one and the infected ones converted once each.
  find "$work/containers/raw" -type f | while read -r raw; do
    base=${raw#"$work/containers/raw/"}
    base=${base%.img}
    key=$(cmp -s "$raw" "$work/proto-c.img" && echo clean || sha1sum <"$raw" | cut -c1-16)
    if [[ ! -e $work/proto-$key.imd ]]; then
      dsktrans -itype raw -otype imd "$raw" "$work/proto-$key.imd" >/dev/null 2>&1
      dsktrans -itype raw -otype tele "$raw" "$work/proto-$key.td0" >/dev/null 2>&1
      gzip -c "$raw" >"$work/proto-$key.img.gz"
      ewfacquire -u -q -t "$work/proto-$key.set" "$raw" >/dev/null 2>&1
      mv "$work/proto-$key.set.E01" "$work/proto-$key.E01"
    fi
    for format in imd td0; do
      mkdir -p "$(dirname "$work/containers/$format/$base")"
      cp "$work/proto-$key.$format" "$work/containers/$format/$base.$format"
    done
    mkdir -p "$(dirname "$work/containers/gz/$base")"
    cp "$work/proto-$key.img.gz" "$work/containers/gz/$base.img.gz"
    mkdir -p "$(dirname "$work/containers/e01/$base")"
    cp "$work/proto-$key.E01" "$work/containers/e01/$base.E01"
  done
fi

if [[ ! -d $work/many ]]; then
  copies "$work/proto-360.img" "$work/many" "$many" 10
fi
[[ -n ${PREPARE_ONLY:-} ]] && exit 0

# -- timing -----------------------------------------------------------------------------------------
cpus_of() { if (($1 == 1)); then echo 0; else echo "0-$(($1 - 1))"; fi; }

# The contestants: CORES FOLDER; each writes nothing of its own to standard output.
run_scan() { taskset -c "$(cpus_of "$1")" "$scanner" --no-progress -o "$work/report.jsonl" "$2"; }
run_nohash() {
  taskset -c "$(cpus_of "$1")" "$scanner" --no-progress --hash none -o "$work/report.jsonl" "$2"
}
# scan-archive without its hashes, where it makes them.
scans=(scan)
"$scanner" --help 2>&1 | grep -q -- '--hash' && scans+=(nohash)
run_yara() { taskset -c "$(cpus_of "$1")" yara -r -p "$1" "$work/rules.yar" "$2"; }
run_clamscan() {
  find "$2" -type f -print0 |
    taskset -c "$(cpus_of "$1")" xargs -0 -P "$1" -n 1000 clamscan --no-summary -d "$work/boot.ndb"
}
run_floor() {
  find "$2" -type f -print0 | taskset -c "$(cpus_of "$1")" xargs -0 -P "$1" -n 1000 "$work/read1k"
}

seconds() {  # command...: the wall seconds of one run (a found virus is no failure)
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}
stats() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s\n", v[1], m }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Times the contestants over FOLDER (IMAGES images) on CORES cores, ROUNDS rounds in turn, and
# prints a row per contestant: workload, cores, contestant, min and median seconds, images/s of
# the median, and the median's ratio to yara's (how many times as fast).
compare() {  # workload folder images cores rounds contestant...
  local workload=$1 folder=$2 images=$3 n=$4 r=$5
  shift 5
  local -a who=("$@")
  local k round
  for k in "${who[@]}"; do : >"$work/$k.t"; done
  for ((round = 0; round < r; round++)); do
    for ((k = 0; k < ${#who[@]}; k++)); do
      local c=${who[(k + round) % ${#who[@]}]}
      seconds "run_$c" "$n" "$folder" >>"$work/$c.t"
    done
  done
  local yara_median=
  [[ -s $work/yara.t ]] && yara_median=$(stats <"$work/yara.t" | cut -d' ' -f2)
  for k in "${who[@]}"; do
    read -r min median < <(stats <"$work/$k.t")
    awk -v w="$workload" -v n="$n" -v c="$k" -v min="$min" -v med="$median" -v images="$images" \
      -v y="$yara_median" 'BEGIN {
        ratio = (y != "" && c != "yara") ? sprintf("x%.2f", y / med) : ""
        printf "%-22s %5d  %-9s %9.3f %9.3f %11.1f  %s\n", w, n, c, min, med, images / med, ratio }'
  done
  : >"$work/yara.t"
}

heading() {
  printf '\n%-22s %5s  %-9s %9s %9s %11s  %s\n' workload cores who "min s" "median s" "images/s" \
    "yara's time / its"
}

core_counts=(1 2 "$cores")
{
  echo "# bench/archive-bench.sh $rounds on $(uname -srm), $cores cores," \
    "$(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1), $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "# uptime: $(uptime)"
  echo "# $diskettes diskettes (360K to 2.88M, a tenth infected), $fixed fixed disks of each size ($fixed_large of 512 MiB for the peers)," \
    "$containers diskettes per container format, $many for the memory"

  heading
  for n in "${core_counts[@]}"; do
    compare "diskettes" "$work/diskettes" "$diskettes" "$n" "$rounds" "${scans[@]}" yara clamscan floor
    echo "# load: $(load)"
  done
  lines=$(wc -l <"$work/report.jsonl")
  infected=$(grep -c '"outcome":"infected"' "$work/report.jsonl" || true)
  echo "# scan-archive's last report: $lines lines, $infected infected;" \
    "yara: $(yara -r -p "$cores" "$work/rules.yar" "$work/diskettes" | awk '{ print $2 }' | sort -u | wc -l) files matched"

  heading
  for size in "${disk_sizes[@]}"; do
    for n in "${core_counts[@]}"; do
      case $size in
        32M) compare "fixed $size" "$work/fixed/$size" "$fixed" "$n" "$rounds" "${scans[@]}" yara floor ;;
        # Hashed, a disk of 8 GiB (the default --hash-limit) is read whole, as yara reads it.
        *) compare "fixed $size" "$work/fixed/$size" "$fixed" "$n" "$rounds" "${scans[-1]}" floor ;;
      esac
    done
  done
  for n in "${core_counts[@]}"; do
    compare "fixed 512M, fewer" "$work/fixed/512M-few" "$fixed_large" "$n" "$rounds" "${scans[@]}" yara clamscan
  done
  for n in "${core_counts[@]}"; do
    compare "fixed 8G, two disks" "$work/fixed/8G-two" 2 "$n" 1 yara clamscan
  done
  echo "# yara and clamscan over 2 TiB disks: not run (every byte read, holes too)"
  echo "# load: $(load)"

  heading
  for n in 1 "$cores"; do
    declare -A raw_median=() ratios=()
    for format in raw imd td0 gz e01; do
      rows=$(compare "containers $format" "$work/containers/$format" "$containers" "$n" "$rounds" "${scans[@]}")
      echo "$rows"
      # Each contestant's median beside its own over the raw diskettes.
      while read -r _ _ _ who _ median _; do
        [[ $format == raw ]] && raw_median[$who]=$median
        ratios[$who]+=$(awk -v f="$format" -v m="$median" -v r="${raw_median[$who]}" 'BEGIN { printf " %s %.1f", f, m / r }')
      done <<<"$rows"
    done
    for who in "${scans[@]}"; do echo "# containers on $n cores, $who, time / raw's:${ratios[$who]}"; done
  done
  echo "# load: $(load)"

  echo
  echo "# the memory of whole runs over $many diskettes (peak RSS in KiB)"
  for n in 1 "$cores"; do
    sum=0
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/rss" taskset -c "$(cpus_of "$n")" "$scanner" --no-progress \
      -o "$work/many.jsonl" "$work/many" >/dev/null 2>&1 &
    timer=$!
    while kill -0 "$timer" 2>/dev/null; do
      # Every process of the run: the descendants of the timer's.
      # Proportional set sizes: a page that several share counts once in all.
      now=$(ps -e -o pid=,ppid= | awk -v root="$timer" '
        { parent[$1] = $2 }
        END { for (p in parent) { q = p; while (q in parent && q != root) q = parent[q];
                                  if (q == root && p != root) print p } }' |
        while read -r pid; do
          sed -n 's/^Pss: *\([0-9]*\) kB/\1/p' "/proc/$pid/smaps_rollup" 2>/dev/null || true
        done |
        awk '{ total += $1 } END { print total + 0 }')
      ((now > sum)) && sum=$now
      sleep 0.2
    done
    wait "$timer" || true
    end=$EPOCHREALTIME
    awk -v n="$n" -v m="$(tail -n 1 "$work/rss")" -v s="$sum" -v images="$many" -v a="$start" -v b="$end" \
      'BEGIN { printf "%5d cores: largest process %d KiB (RSS), all its processes at once %d KiB (PSS), %.1f images/s\n", n, m, s, images / (b - a) }'
  done
  echo "# uptime at the end: $(uptime)"
} | tee "$out"
