#!/usr/bin/env bash
# The touch API on the kernel's own input path: boots Debian's kernel under QEMU (as
# run-vm-test.sh does, with its kernel, modules and helpers) with evdev and uinput, where the
# Java touch check injects strokes through uinput controllers and checks the events it reads.
#
#   run-touch-vm-test.sh WORK_DIR JAVA CLASSPATH LIBRARY INJECTOR
#
# Exits 77 (skipped) where QEMU or the kernel cannot be had without root, as run-vm-test.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
injector=$5
# Its functions (the initramfs and its /init included), with this boot's work folder; the
# geometry tool is not used here.
# shellcheck source=run-vm-test.sh
source "$here/run-vm-test.sh" "$1" "$2" "$3" "$4" -
guest_modules+=(evdev uinput)

boot_touch() {
  local dir=$work/run/touch started=$SECONDS status
  local share=$dir/share
  rm -rf "$dir"
  mkdir -p "$share/home"
  printf '%s=%q\n' JAVA "$java" LIBRARY "$library" CLASSPATH "$classpath" INJECTOR "$injector" \
    SHARE "$share" EXTRA touch > "$share/case.env"
  timeout "$boot_timeout" qemu-system-x86_64 -accel tcg -machine pc -m 1024 -smp 2 \
    -nodefaults -vga std -display none -no-reboot -serial "file:$dir/console.log" \
    -kernel "$kernel/vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 vga=0x314" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$share,mount_tag=vmtest,security_model=none" \
    > "$dir/qemu.log" 2>&1 && status=0 || status=$?
  cat "$share/stdout.txt" 2> /dev/null || true
  if [[ $status -eq 0 && $(cat "$share/status" 2> /dev/null) == "java exit 0" ]]; then
    echo "touch: passed in $((SECONDS - started)) s"
    return 0
  fi
  local file
  for file in "$dir"/{console,qemu}.log "$share"/stderr.txt; do
    [[ -s $file ]] && { echo "--- $file"; tail -n 40 "$file"; }
  done
  echo "touch: FAILED (QEMU status $status, guest: $(cat "$share/status" 2> /dev/null || echo "no status"))"
  return 1
}

install_packages
mkdir -p "$cache"
fetch_kernel
build_initramfs
boot_touch
