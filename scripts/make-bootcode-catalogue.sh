#!/usr/bin/env bash
# Prints the catalogue of known boot programs (bootcode/catalogue.txt): each tool makes its records
# here, on images of several sizes and with several options, and every record of one program must
# give the one hash under its family, or the script stops (a field that the family does not mask
# has changed). The project's own records come from the boot programs assembled in a build tree.
#
#   scripts/make-bootcode-catalogue.sh BUILD_DIR > bootcode/catalogue.txt
#   scripts/make-bootcode-catalogue.sh --templates BUILD_DIR   only the project's own lines
#
# BUILD_DIR is a build tree of this project (bootcode-hash and trawler's boot programs). The tools
# are Debian's: dosfstools, mtools, syslinux and syslinux-common, mbr, grub-pc-bin, ntfs-3g, fdisk
# (scripts/install-deps.sh).
set -euo pipefail
# The functions run in command substitutions: a failure there stops the script too.
shopt -s inherit_errexit
export LC_ALL=C

templates_only=false
if [ "${1:-}" = "--templates" ]; then
  templates_only=true
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--templates] BUILD_DIR" >&2
  exit 2
fi
build=$1
hash_tool="$build/bootcode/bootcode-hash"
boot_programs="$build/trawler/boot"
for needed in "$hash_tool" "$boot_programs/master_boot.bin" "$boot_programs/boot_v3.bin" \
              "$boot_programs/boot_v4.bin"; do
  [ -e "$needed" ] || { echo "$0: $needed is missing: build $build first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# sector IMAGE: the path of a new file holding the first sector of IMAGE.
sector() {
  local file
  file=$(mktemp "$work/sector.XXXXXX")
  dd if="$1" of="$file" bs=512 count=1 status=none
  echo "$file"
}

# entry FAMILY NAME SECTOR...: the catalogue line of one program, once every sector has given it.
entry() {
  local family=$1 name=$2 first="" hash
  shift 2
  for file in "$@"; do
    hash=$("$hash_tool" "$family" "$file")
    if [ -z "$first" ]; then
      first=$hash
    elif [ "$hash" != "$first" ]; then
      echo "$0: $name: the records differ under the family $family ($hash, $first)" >&2
      exit 1
    fi
  done
  printf '%s\t%s\t%s\n' "$first" "$family" "$name"
}

# padded FILE: a sector holding FILE (a program shorter than a sector) and zeros after it.
padded() {
  local file
  file=$(mktemp "$work/sector.XXXXXX")
  head -c 512 /dev/zero >"$file"
  dd if="$1" of="$file" conv=notrunc status=none
  echo "$file"
}

templates() {
  echo "# trawler (this project): its master boot record and its two boot records"
  entry mbr "trawler master boot record" "$(padded "$boot_programs/master_boot.bin")"
  entry trawler-v3 "trawler boot record for DOS before 4.00" "$boot_programs/boot_v3.bin"
  entry trawler-v4 "trawler boot record for DOS 4.00 and later" "$boot_programs/boot_v4.bin"
}

if $templates_only; then
  templates
  exit 0
fi

diskettes=(160 180 320 360 720 1200 1440 2880)

# fat IMAGE KB MKFS_OPTIONS...: a new image of KB KB formatted by mkfs.fat.
fat() {
  local image=$work/$1 kb=$2
  shift 2
  rm -f "$image"
  mkfs.fat -C "$@" "$image" "$kb" >"$work/mkfs.out" 2>&1 ||
    { cat "$work/mkfs.out" >&2; exit 1; }
  echo "$image"
}

# partitioned IMAGE: a new disk of 8 MiB with one active FAT16 partition in sfdisk's table.
partitioned() {
  local image=$work/$1
  rm -f "$image"
  truncate -s 8M "$image"
  printf 'label: dos\nstart=2048, type=6, bootable\n' | sfdisk -q "$image"
  echo "$image"
}

cat <<'EOF'
# The catalogue of known boot programs: SHA-256 of the code, family, name (README "Naming boot
# programs"). Made by scripts/make-bootcode-catalogue.sh from the tools themselves: run it again
# rather than editing this file; entries of one's own go in a file of one's own.
EOF

fat probe.img 1440 >/dev/null
mkfs_fat=$(awk 'NR == 1 { print $2 }' "$work/mkfs.out")
echo
echo "# dosfstools: mkfs.fat $mkfs_fat, FAT12 and FAT32 on every diskette size, FAT16 on disks, --mbr"
fat12=() fat32=()
for kb in "${diskettes[@]}"; do
  fat12+=("$(sector "$(fat fat12.img "$kb" -F 12)")")
  fat32+=("$(sector "$(fat fat32.img "$kb" -F 32)")")
done
fat12+=("$(sector "$(fat fat12.img 1440 -F 12 --mbr=y)")")
for kb in 16384 32768; do fat12+=("$(sector "$(fat fat16.img "$kb" -F 16)")"); done
fat12+=("$(sector "$(fat fat16.img 32768 -F 16 --mbr=y)")")
fat32+=("$(sector "$(fat fat32.img 65536 -F 32)")" "$(sector "$(fat fat32.img 65536 -F 32 --mbr=y)")")
entry fat-table "mkfs.fat $mkfs_fat FAT12/16 boot code" "${fat12[@]}"
entry fat32-table "mkfs.fat $mkfs_fat FAT32 boot code" "${fat32[@]}"

mformat_version=$(mformat --version | awk 'NR == 1 { print $NF }')
echo
echo "# mtools: mformat $mformat_version on every diskette size"
records=()
for kb in "${diskettes[@]}"; do
  rm -f "$work/mformat.img"
  mformat -C -i "$work/mformat.img" -f "$kb" ::
  records+=("$(sector "$work/mformat.img")")
done
entry fat-table "mformat $mformat_version boot code" "${records[@]}"

syslinux_version=$(syslinux --version 2>&1 | awk 'NR == 1 { print $2 }')
echo
echo "# syslinux $syslinux_version: --install on FAT diskettes and a FAT16 disk; the MBRs of syslinux-common"
records=()
for kb in 720 1440 2880; do
  image=$(fat syslinux.img "$kb")
  syslinux --install "$image"
  records+=("$(sector "$image")")
done
image=$(fat syslinux.img 16384 -F 16)
syslinux --install "$image"
records+=("$(sector "$image")")
entry syslinux "syslinux $syslinux_version FAT boot record" "${records[@]}"
# --raid puts INT 18h (on to the next boot device) where the record would wait for a key: other
# code, the same program.
image=$(fat syslinux.img 1440)
syslinux --install --raid "$image"
entry syslinux "syslinux $syslinux_version FAT boot record" "$(sector "$image")"
mbr_files=/usr/lib/syslinux/mbr
# As syslinux's documentation puts them on a disk: the program's bytes over sector 0.
image=$(partitioned syslinux-mbr.img)
dd if="$mbr_files/mbr.bin" of="$image" bs=440 count=1 conv=notrunc status=none
entry mbr "syslinux $syslinux_version MBR" "$(sector "$image")"
records=()
for partition in '\001' '\003'; do
  image=$(partitioned syslinux-altmbr.img)
  dd if="$mbr_files/altmbr.bin" of="$image" bs=439 count=1 conv=notrunc status=none
  printf '%b' "$partition" | dd of="$image" bs=1 seek=439 conv=notrunc status=none
  records+=("$(sector "$image")")
done
entry syslinux-altmbr "syslinux $syslinux_version altmbr" "${records[@]}"
image=$(partitioned syslinux-gptmbr.img)
dd if="$mbr_files/gptmbr.bin" of="$image" bs=440 count=1 conv=notrunc status=none
entry mbr "syslinux $syslinux_version GPT MBR" "$(sector "$image")"

install_mbr_version=$(install-mbr -V | awk 'NR == 1 { print $2 }')
echo
echo "# mbr: install-mbr $install_mbr_version with its parameters at their defaults and set"
records=()
for options in "" "-t 36" "-i a -p 2" "-e 12F -d 0x81"; do
  image=$(partitioned install-mbr.img)
  # shellcheck disable=SC2086  # the options are words
  install-mbr $options "$image"
  records+=("$(sector "$image")")
done
entry install-mbr "install-mbr $install_mbr_version" "${records[@]}"
# --y2kbug installs the program with its fix of the BIOS clock: other code, the same program.
records=()
for options in "-y" "-y -t 36 -d 0x81"; do
  image=$(partitioned install-mbr.img)
  # shellcheck disable=SC2086
  install-mbr $options "$image"
  records+=("$(sector "$image")")
done
entry install-mbr "install-mbr $install_mbr_version" "${records[@]}"

grub_dir=/usr/lib/grub/i386-pc
grub_version=$("$grub_dir/grub-bios-setup" --version | awk 'NR == 1 { sub(/-.*/, "", $NF); print $NF }')
echo
echo "# grub-pc-bin: GRUB $grub_version's boot.img"
entry grub "GRUB $grub_version boot.img" "$grub_dir/boot.img"

mkntfs_version=$(mkntfs -V 2>&1 | awk '/^mkntfs/ { sub(/^v/, "", $2); print $2 }')
echo
echo "# ntfs-3g: mkntfs $mkntfs_version on two sizes"
records=()
for mb in 2 16; do
  rm -f "$work/ntfs.img"
  truncate -s "${mb}M" "$work/ntfs.img"
  mkntfs -q -F -f "$work/ntfs.img" >/dev/null 2>&1
  records+=("$(sector "$work/ntfs.img")")
done
entry ntfs "mkntfs $mkntfs_version boot code" "${records[@]}"

echo
templates
