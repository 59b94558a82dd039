#!/usr/bin/env bash
# Builds kernel modules that Debian's amd64 kernel lacks, out of tree, for the kernel the VM
# tests boot: the DRM panel driver ili9341 with drm_mipi_dbi and drm_dma_helper, fbtft with
# fb_ili9341, spi-gpio and vkms, from the matching linux-source package, against the matching
# headers. Everything is fetched with apt-get download and unpacked with dpkg-deb: nothing is
# installed into the host. Extra module sources (a folder with a Kbuild or Makefile each) are
# built after them, against the same headers and with their exported symbols.
#
#   build-modules.sh WORK_DIR [MODULE_SOURCE_DIR...]
#
# Results, in WORK_DIR/modules/:
#   NAME.ko      (debug symbols stripped) vkms, drm_mipi_dbi, drm_dma_helper, ili9341, fbtft, fb_ili9341, spi-gpio, and
#                each module of the extra folders; their modinfo "depends" names modules of
#                this folder or of Debian's linux-image package
#   kernel       "PACKAGE VERSION RELEASE" of the kernel they are built for, e.g.
#                "linux-image-6.1.0-61-amd64 6.1.197-1 6.1.0-61-amd64"
# The kernel is the one linux-image-amd64 depends on (as run-vm-test.sh picks it), or
# FB_KERNEL_PACKAGE. Everything is cached in WORK_DIR: a second run with the same kernel only
# rebuilds extra folders whose sources changed (a few seconds). Exits 77, naming what is
# missing, where it cannot run without root (no compiler, no package lists, no archive).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
shift
extra_dirs=()
for dir in "$@"; do extra_dirs+=("$(cd "$dir" && pwd)"); done
out=$work/modules
jobs=${FB_JOBS:-4}

# The kernel's modules this script builds, each with the source files it takes and the kbuild
# lines that make it. Paths are relative to the top of the kernel's source tree.
kernel_modules=(vkms drm_mipi_dbi drm_dma_helper ili9341 fbtft fb_ili9341 spi-gpio)
source_paths=(
  drivers/gpu/drm/vkms
  drivers/gpu/drm/drm_mipi_dbi.c drivers/gpu/drm/tiny/ili9341.c
  drivers/gpu/drm/drm_gem_dma_helper.c drivers/gpu/drm/drm_fb_dma_helper.c
  drivers/staging/fbtft
  drivers/spi/spi-gpio.c drivers/spi/spi-bitbang-txrx.h
)
write_kbuild() {
  local src=$1
  printf '%s\n' 'obj-m += drivers/gpu/drm/vkms/ drivers/gpu/drm/ drivers/staging/fbtft/ drivers/spi/' > "$src/Kbuild"
  # vkms's own Makefile, with its option on.
  printf '%s\n' 'CONFIG_DRM_VKMS := m' 'include $(src)/Makefile' > "$src/drivers/gpu/drm/vkms/Kbuild"
  printf '%s\n' 'obj-m += drm_mipi_dbi.o drm_dma_helper.o tiny/' \
    'drm_dma_helper-y := drm_gem_dma_helper.o drm_fb_dma_helper.o' > "$src/drivers/gpu/drm/Kbuild"
  printf '%s\n' 'obj-m += ili9341.o' > "$src/drivers/gpu/drm/tiny/Kbuild"
  printf '%s\n' 'obj-m += fbtft.o fb_ili9341.o' \
    'fbtft-y += fbtft-core.o fbtft-sysfs.o fbtft-bus.o fbtft-io.o' > "$src/drivers/staging/fbtft/Kbuild"
  printf '%s\n' 'obj-m += spi-gpio.o' > "$src/drivers/spi/Kbuild"
}

# Without root nothing can be installed or fetched: what is missing is named and the caller
# skips. As root (CI) the same lack is a failure.
cannot() {
  if [[ $(id -u) -eq 0 ]]; then
    echo "build-modules: FAILED: $*" >&2
    exit 1
  fi
  echo "build-modules: SKIPPED: $*" >&2
  exit 77
}

# The compiler Debian built the kernel with, and what the kbuild programs link.
build_tools=(gcc-12 make xz-utils binutils libelf1 libssl3)
install_tools() {
  "$here/../../scripts/install-deps.sh" --only "${build_tools[@]}" > /dev/null ||
    cannot "building modules needs ${build_tools[*]} (apt-get install --no-install-recommends ${build_tools[*]})"
}

kernel_package() {
  [[ -n ${FB_KERNEL_PACKAGE:-} ]] && { echo "$FB_KERNEL_PACKAGE"; return; }
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

package_version() {
  apt-cache show "$1" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }'
}

# The package, its version and its release, as the "kernel" file records them.
pick_kernel() {
  local package version
  package=$(kernel_package)
  if [[ -z $package && $(id -u) -eq 0 ]]; then
    apt-get update -qq
    package=$(kernel_package)
  fi
  [[ -n $package ]] || cannot "no linux-image-amd64 in the package lists (run apt-get update as root)"
  version=$(package_version "$package")
  [[ -n $version ]] || cannot "no version of $package in the package lists"
  echo "$package $version ${package#linux-image-}"
}

# The kernel's modules are up to date when built for this kernel by this script.
kernel_modules_cached() {
  local name
  [[ -f $out/kernel && $(cat "$out/kernel") == "$1" && $out/kernel -nt ${BASH_SOURCE[0]} ]] || return 1
  for name in "${kernel_modules[@]}"; do
    [[ -f $out/$name.ko ]] || return 1
  done
}

# Headers, kbuild programs and the few source files, unpacked under WORK_DIR/root and
# WORK_DIR/src; the source archive itself (140 MB) is dropped once its files are out.
fetch_sources() {
  local version=$1 release=$2 debs=$work/debs root=$work/root src=$work/src
  local common=linux-headers-${release%-*}-common
  rm -rf "$debs" "$root" "$src"
  mkdir -p "$debs" "$root" "$src"
  (cd "$debs" && apt-get download "linux-source-6.1=$version" "linux-headers-$release=$version" \
    "$common=$version" "linux-kbuild-6.1=$version" > /dev/null 2>&1) ||
    cannot "cannot download linux-source-6.1, linux-headers-$release, $common and linux-kbuild-6.1 $version"
  local deb
  for deb in "$debs"/linux-headers-*.deb "$debs"/linux-kbuild-*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  # The headers' Makefile includes the common part by its installed path.
  echo "include $root/usr/src/$common/Makefile" > "$root/usr/src/linux-headers-$release/Makefile"
  dpkg-deb --fsys-tarfile "$debs"/linux-source-*.deb | tar -x -C "$debs" ./usr/src/linux-source-6.1.tar.xz
  tar -xJf "$debs/usr/src/linux-source-6.1.tar.xz" -C "$src" --strip-components=1 \
    "${source_paths[@]/#/linux-source-6.1/}"
  rm -rf "$debs"
}

# The headers have no vmlinux, so kbuild says for each module that it makes no BTF for it.
kbuild() {
  local release=$1 dir=$2
  shift 2
  make -s -C "$work/root/usr/src/linux-headers-$release" M="$dir" -j"$jobs" "$@" modules 2>&1 |
    { grep -v '^Skipping BTF generation' || true; }
}

build_kernel_modules() {
  local kernel=$1 release=${1##* } name
  fetch_sources "$(echo "$kernel" | cut -d' ' -f2)" "$release"
  write_kbuild "$work/src"
  kbuild "$release" "$work/src"
  rm -rf "$out"
  mkdir -p "$out"
  for name in "${kernel_modules[@]}"; do
    find "$work/src" -name "$name.ko" -exec strip --strip-debug -o "$out/$name.ko" {} \;
    [[ -f $out/$name.ko ]] || { echo "build-modules: no $name.ko was built" >&2; exit 1; }
  done
  echo "$kernel" > "$out/kernel"
}

# Each extra folder is copied (only what changed) and built beside the kernel's modules.
build_extra() {
  local release=$1 dir copy
  for dir in "${extra_dirs[@]}"; do
    copy=$work/extra/$(basename "$dir")
    mkdir -p "$copy"
    cp -r -u "$dir"/. "$copy"/
    kbuild "$release" "$copy" KBUILD_EXTRA_SYMBOLS="$work/src/Module.symvers"
    find "$copy" -maxdepth 1 -name '*.ko' -exec sh -c 'strip --strip-debug -o "$1/$(basename "$2")" "$2"' - "$out" {} \;
  done
}

install_tools
kernel=$(pick_kernel)
release=${kernel##* }
if ! kernel_modules_cached "$kernel"; then
  started=$SECONDS
  build_kernel_modules "$kernel"
  echo "build-modules: built ${kernel_modules[*]} for $release in $((SECONDS - started)) s"
fi
build_extra "$release"
