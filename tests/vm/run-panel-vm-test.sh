#!/usr/bin/env bash
# An ILI9341 SPI panel under its own Linux drivers: builds the DRM ili9341 driver (with
# drm_mipi_dbi) and fbtft's fb_ili9341 beside Debian's kernel (build-modules.sh), with our board
# module (panel/panel-rig.c: the SPI bus, the panel's GPIO lines and an emulated ILI9341), and
# boots the kernel under QEMU once; in the guest the panel check loads the board module with each
# driver and rotation in turn, pushes frames through the public API and compares the panel's
# memory with them.
#
#   run-panel-vm-test.sh WORK_DIR JAVA CLASSPATH LIBRARY [DRIVER:ROTATION...]
#
# Exits 77 (skipped) where QEMU, the kernel or the modules cannot be had without root, as
# run-vm-test.sh.
set -euo pipefail

# The modules are built for Debian's amd64 kernel with its own compiler.
if [[ $(uname -m) != x86_64 ]]; then
  echo "SKIPPED: the panel VM test builds modules for the amd64 kernel; this machine is $(uname -m)"
  exit 77
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cases=("${@:5}")
# Its functions (the kernel, the initramfs and its /init), with this boot's work folder; the
# geometry tool is not used here.
# shellcheck source=run-vm-test.sh
source "$here/run-vm-test.sh" "$1" "$2" "$3" "$4" -
guest_modules+=(drm_kms_helper)
# Eight driver and rotation cases in one boot, about 10 s each under software emulation.
panel_boot_timeout=300

boot_panel() {
  local dir=$work/run/panel started=$SECONDS status
  local share=$dir/share
  rm -rf "$dir"
  mkdir -p "$share"
  printf '%s=%q\n' JAVA "$java" LIBRARY "$library" CLASSPATH "$classpath" SHARE "$share" EXTRA panel \
    PANEL_GUEST "$here/panel/guest-panel.sh" PANEL_MODULES "$modules" BUSYBOX "$(command -v busybox)" \
    PANEL_CASES "${cases[*]}" > "$share/case.env"
  timeout "$panel_boot_timeout" qemu-system-x86_64 -accel tcg -machine pc -m 1024 -smp 2 \
    -nodefaults -vga none -display none -no-reboot -serial "file:$dir/console.log" \
    -kernel "$kernel/vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 fbcon=map:9" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$share,mount_tag=vmtest,security_model=none" \
    > "$dir/qemu.log" 2>&1 && status=0 || status=$?
  cat "$share/stdout.txt" 2> /dev/null || true
  if [[ $status -eq 0 && $(cat "$share/status" 2> /dev/null) == "java exit 0" ]]; then
    echo "panel: passed in $((SECONDS - started)) s"
    return 0
  fi
  local file
  for file in "$dir"/{console,qemu}.log "$share"/{stderr,dmesg}.txt; do
    [[ -s $file ]] && { echo "--- $file"; tail -n 40 "$file"; }
  done
  echo "panel: FAILED (QEMU status $status, guest: $(cat "$share/status" 2> /dev/null || echo "no status"))"
  return 1
}

install_packages
mkdir -p "$cache"
started=$SECONDS
status=0
"$here/build-modules.sh" "$work/modules" "$here/panel" || status=$?
[[ $status -eq 0 ]] || exit "$status"
modules=$work/modules/modules
echo "panel: modules ready in $((SECONDS - started)) s"
fetch_kernel
build_initramfs
boot_panel
