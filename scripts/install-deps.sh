#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
set -euo pipefail
packages=(g++ cmake make libgtest-dev nasm qemu-system-x86 qemu-utils libunicorn-dev mtools
          dosfstools fdisk syslinux-common mbr e2fsprogs util-linux libssl-dev strace)
missing=()
# scan-archive: GNU parallel runs its checks, nlohmann's JSON reads the reports, zlib reads gzip,
# libyara applies the user's rules (--rules).
packages+=(parallel nlohmann-json3-dev zlib1g-dev libyara-dev)
# Archive formats: libdsk reads and writes the containers, dsktrans and gzip make test images.
packages+=(libdsk4-dev libdsk-utils zlib1g-dev gzip)
# scan-archive opens archives of images (zip, 7z, tar, tar.gz, tar.xz) with libarchive (whose zip
# reader needs zstd's static library in the release build); its tests make them with zip, 7z
# (p7zip-full), tar and xz.
packages+=(libarchive-dev libzstd-dev zip p7zip-full tar xz-utils)
# The manual pages: man-db and groff render them in the tests; bash runs the completion's.
packages+=(man-db groff-base bash)
# The catalogue of boot programs (bootcode/): the tools whose records it names, which its tests and
# scripts/make-bootcode-catalogue.sh run: syslinux --install, GRUB's boot.img, mkntfs.
packages+=(syslinux grub-pc-bin ntfs-3g)
# The live console's tests: tmux resizes the window a program draws in and types at it.
packages+=(tmux)
# scan-archive's HTML page: its test loads the page in headless Chromium (skipped without it).
packages+=(chromium)
# scan-archive's catalogues: their tests read the DFXML with xmllint and hold its names to the
# document fiwalk (of The Sleuth Kit) writes.
packages+=(libxml2-utils sleuthkit)
# The fuzz targets: clang's libFuzzer with its sanitizer runtimes.
packages+=(clang libfuzzer-14-dev libclang-rt-14-dev)
# Forensic images: libewf reads EWF sets (.E01) from segment files opened as libbfio handles,
# ewfacquire makes them in the tests.
packages+=(libewf-dev libbfio-dev ewf-tools)
# The decoder children of libdsk and libewf run under a seccomp filter made with libseccomp.
packages+=(libseccomp-dev)
# gzip images of a diskette's size inflate through libdeflate (ten times zlib's speed there).
packages+=(libdeflate-dev)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
