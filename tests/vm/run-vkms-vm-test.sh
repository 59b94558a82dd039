#!/usr/bin/env bash
# Page flips on a KMS card with vertical blanks: builds vkms beside Debian's kernel
# (build-modules.sh) and boots the kernel under QEMU once, with video=Virtual-1:640x480 (the mode
# the console runs, and the one the library must take). In the guest the vkms check reads the
# CRTC's CRC stream (one checksum per composed frame) while a JVM of its own, with late-flip-event
# preloaded (one wait for a flip's event made to run out, the card's calls counted), opens the card,
# pushes frames and closes it, and the check holds a second descriptor of the card. Here the stream
# is compared with the CRCs of the frames pushed (VkmsCheck verify).
#
#   run-vkms-vm-test.sh WORK_DIR JAVA CLASSPATH LIBRARY SHIM
#
# Exits 77 (skipped) where QEMU, the kernel or the module cannot be had without root, as
# run-vm-test.sh.
set -euo pipefail

# The module is built for Debian's amd64 kernel with its own compiler.
if [[ $(uname -m) != x86_64 ]]; then
  echo "SKIPPED: the vkms VM test builds a module for the amd64 kernel; this machine is $(uname -m)"
  exit 77
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shim=$5
# Its functions (the kernel, the initramfs and its /init), with this boot's work folder; the
# geometry tool is not used here.
# shellcheck source=run-vm-test.sh
source "$here/run-vm-test.sh" "$1" "$2" "$3" "$4" -
guest_modules+=(drm_kms_helper drm_shmem_helper)
vkms_boot_timeout=150

boot_vkms() {
  local dir=$work/run/vkms started=$SECONDS status
  local share=$dir/share
  rm -rf "$dir"
  mkdir -p "$share"
  printf '%s=%q\n' JAVA "$java" LIBRARY "$library" CLASSPATH "$classpath" SHARE "$share" EXTRA vkms \
    VKMS_GUEST "$here/vkms/guest-vkms.sh" VKMS_MODULE "$modules/vkms.ko" VKMS_SHIM "$shim" > "$share/case.env"
  timeout "$vkms_boot_timeout" qemu-system-x86_64 -accel tcg -machine pc -m 1024 -smp 2 \
    -nodefaults -vga none -display none -no-reboot -serial "file:$dir/console.log" \
    -kernel "$kernel/vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 video=Virtual-1:640x480" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$share,mount_tag=vmtest,security_model=none" \
    > "$dir/qemu.log" 2>&1 && status=0 || status=$?
  cat "$share/stdout.txt" 2> /dev/null || true
  if [[ $status -eq 0 && $(cat "$share/status" 2> /dev/null) == "java exit 0" ]] &&
    "$java" -Djava.awt.headless=true -cp "$classpath" org.zarvo.pi.framebuffer.vm.VkmsCheck verify "$share"; then
    echo "vkms: passed in $((SECONDS - started)) s"
    return 0
  fi
  local file
  for file in "$dir"/{console,qemu}.log "$share"/{stderr,flip-stderr,calls,marks,dmesg}.txt; do
    [[ -s $file ]] && { echo "--- $file"; tail -n 40 "$file"; }
  done
  echo "vkms: FAILED (QEMU status $status, guest: $(cat "$share/status" 2> /dev/null || echo "no status"))"
  return 1
}

install_packages
mkdir -p "$cache"
started=$SECONDS
status=0
"$here/build-modules.sh" "$work/modules" || status=$?
[[ $status -eq 0 ]] || exit "$status"
modules=$work/modules/modules
echo "vkms: module ready in $((SECONDS - started)) s"
fetch_kernel
build_initramfs
boot_vkms
