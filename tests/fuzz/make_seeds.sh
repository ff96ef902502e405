#!/usr/bin/env bash
# Remakes the seed corpus of the fuzz targets (tests/fuzz/corpus) from diskettes and fixed disks
# that mkfs.fat and sfdisk make, with the infections each program looks for planted by fuzz_seed.
#   tests/fuzz/make_seeds.sh BUILD_DIR     (a BOOTAV_FUZZ build, for build/fuzz/tests/fuzz/fuzz_seed)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkfs() { mkfs.fat --invariant -i 1234ABCD "$@" >/dev/null 2>&1; }
mkfs -C "$work/fd1440.img" 1440
mkfs -C "$work/fd360.img" 360
mkfs -C "$work/fd720.img" 720
mkfs -C -F 12 -g 1/8 -M 0xFE -r 64 -s 1 -f 2 -R 1 "$work/fd160.img" 160

# A 4 MiB disk with one FAT16 primary partition, and an 8 MiB one with an extended partition
# holding two logical drives.
truncate -s 4M "$work/hd4.img"
printf 'label: dos\nlabel-id: 0x0B007AF5\nstart=63, size=8001, type=6, bootable\n' | sfdisk -q "$work/hd4.img"
mkfs --offset 63 -h 63 -g 16/63 "$work/hd4.img" 4000
truncate -s 8M "$work/hd8.img"
printf 'label: dos\nlabel-id: 0x0B007AF5\nstart=63, size=6000, type=6, bootable\nstart=6063, size=10000, type=5\n' |
  sfdisk -q "$work/hd8.img"
printf 'start=6126, size=4000, type=1\nstart=10189, size=5800, type=6\n' |
  sfdisk -q -a "$work/hd8.img" 2>/dev/null || true
mkfs --offset 63 -h 63 -g 16/63 "$work/hd8.img" 3000
mkfs --offset 6126 -h 63 -g 16/63 -F 12 "$work/hd8.img" 2000
mkfs --offset 10189 -h 63 -g 16/63 "$work/hd8.img" 2900

rm -rf tests/fuzz/corpus
"$build/tests/fuzz/fuzz_seed" "$work" tests/fuzz/corpus

# scan_probe: a flags byte (bit 7: the size below is the file's; low bits pick the name), the size,
# then the bytes: heads and tails of real images, and a whole gzip-compressed diskette.
probe=tests/fuzz/corpus/scan_probe
mkdir -p "$probe"
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
for img in fd360 fd1440 hd4; do
  size=$(stat -c %s "$work/$img.img")
  { printf '\x80'; le32 "$size"; head -c 512 "$work/$img.img"; tail -c 512 "$work/$img.img"; } >"$probe/$img-ends"
done
{ printf '\x05'; le32 1474560; gzip -9 -n -c "$work/fd1440.img"; } >"$probe/fd1440-gzip"
truncate -s 64K "$work/small.img"
if command -v qemu-img >/dev/null; then
  qemu-img convert -f raw -O vpc -o subformat=fixed "$work/small.img" "$work/small.vhd"
  size=$(stat -c %s "$work/small.vhd")
  { printf '\x82'; le32 "$size"; head -c 512 "$work/small.vhd"; tail -c 512 "$work/small.vhd"; } >"$probe/vhd-ends"
  qemu-img convert -f raw -O vpc "$work/small.img" "$work/dynamic.vhd"
  { printf '\x02'; le32 0; cat "$work/dynamic.vhd"; } >"$probe/vhd-dynamic"
fi
echo "scan_probe seeds in $probe"

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }

# archive_image: a flags byte (the container; 04h keeps its header's checksum as it is), then the
# file: each container that dsktrans writes, of a 160K and a 360K diskette.
archive=tests/fuzz/corpus/archive_image
mkdir -p "$archive"
containers=(imd tele qm cfi)
for i in "${!containers[@]}"; do
  for img in fd160 fd360; do
    dsktrans -otype "${containers[$i]}" "$work/$img.img" "$work/$img.${containers[$i]}" >/dev/null 2>&1
    { printf "\\x0$((4 + i))"; cat "$work/$img.${containers[$i]}"; } >"$archive/$img-${containers[$i]}"
  done
done
echo "archive_image seeds in $archive"

# gzip_image: a flags byte (0: the file, 1: a deflate stream, 2: the image to compress, 3: in two
# members; 04h: a fixed disk), then the bytes.
gz=tests/fuzz/corpus/gzip_image
mkdir -p "$gz"
{ printf '\x00'; gzip -9 -n -c "$work/fd160.img"; } >"$gz/fd160-file"
{ printf '\x00'; gzip -9 -n -c "$work/fd160.imd"; } >"$gz/fd160-imagedisk-file"
{ printf '\x01'; gzip -9 -n -c "$work/fd160.img" | tail -c +11 | head -c -8; } >"$gz/fd160-deflate"
{ printf '\x02'; head -c 4096 "$work/fd360.img"; } >"$gz/fd360-start-one-member"
{ printf '\x07'; head -c 8192 "$work/hd4.img"; } >"$gz/hd4-start-two-members"
echo "gzip_image seeds in $gz"

# scan_resume: a flags byte (01h: the closing table, 02h: a CSV summary, 04h: no job list), the
# job list's length and the list (names ending in NUL), then the report.
resume=tests/fuzz/corpus/scan_resume
mkdir -p "$resume"
line() {
  printf '{"path":"%s",%s"size":368640,"medium":"diskette","format":"raw","memory":null,"outcome":"%s","findings":[%s],"error":%s,"errors":[%s],"notes":[],"reports":[]}\n' "$@"
}
infected='{"program":"trawler","virus":"Stoned","record":"boot","bios_drive":0,"dos_letter":"A:","lba":0,"chs":[0,0,1],"signature_offset":0,"address":null,"hidden":null}'
seed() { # NAME FLAGS JOBS... -- then the report on stdin
  local name=$1 flags=$2
  shift 2
  : >"$work/jobs"
  while [ "$1" != -- ]; do printf '%s\0' "$1" >>"$work/jobs"; shift; done
  { printf "\\x$flags"; le16 "$(stat -c %s "$work/jobs")"; cat "$work/jobs" -; } >"$resume/$name"
}
{ line a.img '' clean '' null ''; line 'b b.img' '' infected "$infected" null ''; } |
  seed all-done 03 a.img 'b b.img' --
{ line a.img '' clean '' null ''; printf '{"path":"b b.im'; } | seed one-left-and-a-cut-line 02 a.img 'b b.img' c.img --
{ line 'odd?name.img' '"path_hex":"6f6464e96e616d652e696d67",' error '' '"trawler A:: stopped at the time limit"' '"trawler A:: stopped at the time limit"'; } |
  seed a-name-not-utf8 03 "$(printf 'odd\xe9name.img')" --
{ line a.img '' clean '' null ''; } | seed no-job-list 04 a.img --
echo "scan_resume seeds in $resume"

# scan_merge: the image's facts (flags, path, error), then the runs, each a program, a drive, an
# exit code, a signal, its flags and the report's text: real reports of the three programs over
# a clean diskette, one with a finding, and runs that failed on the host.
merge=tests/fuzz/corpus/scan_merge
mkdir -p "$merge"
for p in trawler veldon defuser; do
  (cd "$work" && "$OLDPWD/$build/$p/$p" --read-only --report "$p.json" --fda fd360.img --keys NN -- A: >/dev/null 2>&1) || true
done
run() { # PROGRAM DRIVE EXIT SIGNAL FLAGS REPORT_FILE [FAILURE]
  printf "\\x$1\\x$2\\x$3\\x$4\\x$5"
  [ -n "${7:-}" ] && { printf "\\x$(printf %02x ${#7})"; printf '%s' "$7"; }
  le16 "$(stat -c %s "$6")"
  cat "$6"
}
facts() { # FLAGS PATH [ERROR]
  printf "\\x$1\\x$(printf %02x ${#2})"
  printf '%s' "$2"
  [ $((0x$1 & 1)) -ne 0 ] && printf '\x00\xa0\x05\x00'
  [ -n "${3:-}" ] && { printf "\\x$(printf %02x ${#3})"; printf '%s' "$3"; }
  return 0
}
{ facts 15 fd360.img; printf '\x03'; run 00 00 00 00 00 "$work/trawler.json"; run 01 00 00 00 00 "$work/veldon.json"; run 02 00 00 00 00 "$work/defuser.json"; } >"$merge/clean-diskette"
sed 's/"findings":\[\]/"findings":['"$infected"']/; s/"outcome":"clean"/"outcome":"infected"/' "$work/trawler.json" >"$work/infected.json"
{ facts 15 fd360.img; printf '\x02'; run 00 00 01 00 00 "$work/infected.json"; run 00 00 01 00 00 "$work/infected.json"; } >"$merge/the-same-finding-twice"
: >"$work/empty.json"
{ facts 59 'disk.img' 'its partition table does not fit the file'; printf '\x03'; run 00 01 ff 09 05 "$work/empty.json"; run 01 01 03 00 06 "$work/empty.json" 'cannot start veldon'; run 02 01 00 00 00 "$work/defuser.json"; } >"$merge/runs-that-failed"
echo "scan_merge seeds in $merge"
