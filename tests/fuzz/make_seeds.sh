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
