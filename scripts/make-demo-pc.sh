#!/usr/bin/env bash
# Makes the demo PC's disks and memory in a folder: real formats from mkfs.fat and sfdisk, with
# synthetic infections planted the way each virus leaves its marks (signature bytes and hidden
# sectors only; no virus code is involved).
#
#   hd.img       16 MiB fixed disk, one active FAT16 partition; a "Stoned" signature in its
#                partition record and a "Pakistani Brain" signature in the partition's boot record
#   floppy.img   1.44 MB diskette carrying "Ping Pong" in its boot sector
#   tavik.img    360 KB diskette infected by Tavik (hidden block at cylinder 39, head 1, sector 8)
#   r9.img       360 KB diskette infected by R9 (hidden sector at cylinder 39, head 1, sector 7)
#   memory.img   1 MiB of conventional memory with 639 KB reported and R9 resident at 9FC0:0000
set -euo pipefail
out=${1:?usage: make-demo-pc.sh FOLDER}
mkdir -p "$out"
cd "$out"

# poke FILE OFFSET HEXBYTES: writes the bytes at the offset.
poke() {
  local file=$1 offset=$2 hex=$3 bytes=""
  for ((i = 0; i < ${#hex}; i += 2)); do bytes+="\\x${hex:i:2}"; done
  printf "$bytes" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}
# copy FILE FROM TO COUNT: copies bytes within the file.
copy() {
  dd if="$1" bs=1 skip="$2" count="$4" status=none | dd of="$1" bs=1 seek="$3" conv=notrunc status=none
}

rm -f hd.img floppy.img tavik.img r9.img memory.img

# Fixed disk: 32 cylinders of 16 heads x 63 sectors.
truncate -s $((32 * 16 * 63 * 512)) hd.img
printf 'label: dos\nstart=63, size=%d, type=6, bootable\n' $((32 * 16 * 63 - 63)) |
  sfdisk --no-reread --no-tell-kernel -q hd.img >/dev/null
# sfdisk writes C/H/S of a geometry of its own guessing; tell 16 x 63, as the BPB will, so that a
# BIOS (QEMU's too) infers the geometry that the boot records use.
poke hd.img 447 010100                          # start: head 1, sector 1, cylinder 0
poke hd.img 451 0F3F1F                          # end: head 15, sector 63, cylinder 31
mkfs.fat --invariant -i 1DE0F00D -F 16 --offset 63 -h 63 -g 16/63 hd.img $(((32 * 16 * 63 - 63) / 2)) >/dev/null
poke hd.img 64 00535152065657                   # Stoned, in the partition record's code
poke hd.img $((63 * 512 + 100)) 8ED88ED0BC00F0FBA006  # Pakistani Brain, in the boot record

mkfs.fat -C --invariant -i 1DE0F00D floppy.img 1440 >/dev/null
poke floppy.img 200 595B58071FEA                # Ping Pong (old string)

# Tavik: the sector's bytes 0-1 and 54-91 go to bytes 6-7 and 8-45 of a two-sector hidden block,
# which carries the virus's own marks at byte 103; the sector gets the virus's jump and code marks
# and the block's address in register form (CL, CH at 78-79; DL, DH at 81-82).
mkfs.fat -C --invariant -i 1DE0F00D tavik.img 360 >/dev/null
hidden=$(((39 * 2 + 1) * 9 + 7))                 # C 39, H 1, S 8 -> LBA 718
copy tavik.img 0 $((hidden * 512 + 6)) 2
copy tavik.img 54 $((hidden * 512 + 8)) 38
poke tavik.img $((hidden * 512 + 103)) 8E064E00BBD6002681 
poke tavik.img $((hidden * 512 + 112)) 3F76987449E88D
poke tavik.img 0 EB34
poke tavik.img 54 31C08E
poke tavik.img 78 0827                           # CL = sector 8, CH = cylinder 39
poke tavik.img 81 0001                           # DL = drive 00h, DH = head 1
poke tavik.img 83 CD1372EA

# R9: bytes 0-1 and 54-91 of the clean block are kept at 6-7 and 8-45 of the hidden sector; the
# block carries the virus's code mark at 62 and the hidden sector's address at 78, 79 and 82.
mkfs.fat -C --invariant -i 1DE0F00D r9.img 360 >/dev/null
hidden=$(((39 * 2 + 1) * 9 + 6))                 # C 39, H 1, S 7 -> LBA 717
copy r9.img 0 $((hidden * 512 + 6)) 2
copy r9.img 54 $((hidden * 512 + 8)) 38
poke r9.img 0 EB3C
poke r9.img 62 4889C430E4CD1372FA
poke r9.img 78 0727                              # sector 7, cylinder 39
poke r9.img 82 01                                # head 1

# Memory: the BIOS reports 639 KB (the virus took the top kilobyte), and the resident copy's
# entry code lies at 9FC0:00D8.
truncate -s 1M memory.img
poke memory.img $((0x413)) 7F02
poke memory.img $((0x9FC00 + 0xD8)) 1E2E8E1EBC00F706
echo "demo PC made in $out: hd.img floppy.img tavik.img r9.img memory.img"
