#!/usr/bin/env bash
# End-to-end check on real Linux framebuffer drivers. Boots Debian's kernel under QEMU once per
# driver; in the guest the Java check pushes frames to /dev/fb0 through the library, and here
# the emulated screen, taken through the QEMU monitor once it shows them (or after a bounded
# wait), is compared with those frames. The card boot does the same through the DRM card,
# /dev/dri/card0, and measures the driver's copies there against /dev/fb0's (CardCheck).
#
#   run-vm-test.sh WORK_DIR JAVA CLASSPATH LIBRARY GEOMETRY_TOOL
#
# WORK_DIR keeps the kernel and the initramfs between runs (cache/) and the results of each
# boot (run/CASE/: console log, the check's output, the screendumps and how many were taken).
# Installs QEMU and busybox when run as root; without root and without them it exits 77, which
# ctest reports as skipped.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd) java=$2 classpath=$3 library=$4 geometry_tool=$5
cache=$work/cache
kernel=$cache/kernel
# A boot, from power on to power off, takes about 15 s under software emulation, the one that
# measures flushes about 30 s; five stopped boots (a hung one is booted once more) still end
# before the ctest timeout.
boot_timeout=100
# How long the screen may take to show a frame: the DRM cirrus driver copies its shadow buffer
# about 50 ms after the frame was written, the others show it at once.
settle_timeout=10

# Without root nothing can be installed: what is missing is named and the test is skipped.
# As root (CI) the test must run, so the same lack is a failure.
skip_unless_root() {
  if [[ $(id -u) -eq 0 ]]; then
    echo "FAILED: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}
# The value of a table cell, where "-" stands for none.
cell() { [[ $1 == - ]] || echo "$1"; }

install_packages() {
  if ! "$here/../../scripts/install-deps.sh" --only qemu-system-x86 busybox-static; then
    skip_unless_root "the VM test needs qemu-system-x86 and busybox-static (apt-get install --no-install-recommends qemu-system-x86 busybox-static)"
  fi
}

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

# Prints the module files that NAME needs, each after the ones it depends on, and copies them
# into the cache. INDEX lists every module file of the unpacked kernel package.
module_order() {
  local name=$1 index=$2 file dep
  file=$(grep -m1 -E "/${name//_/[-_]}\.ko$" "$index") || { echo "no module $name" >&2; return 1; }
  for dep in $(tr '\0' '\n' < "$file" | grep -a '^depends=' | cut -d= -f2 | tr ',' ' '); do
    module_order "$dep" "$index"
  done
  cp "$file" "$kernel/modules/"
  basename "$file"
}

# The modules the guest loads: its 9p shares, then the driver of each case.
guest_modules=(virtio_pci 9pnet_virtio 9p cirrusfb bochs cirrus)

kernel_cached() {
  local module
  [[ -f $kernel/vmlinuz ]] || return 1
  for module in "${guest_modules[@]}"; do
    [[ -f $kernel/modules/$module.list ]] || return 1
  done
}

# Debian's current kernel, only downloaded and unpacked: nothing is installed into the host.
# Keeps vmlinuz and the modules the guest loads, each with its list of dependencies.
fetch_kernel() {
  kernel_cached && return
  local package unpacked=$cache/unpacked module
  package=$(kernel_package)
  if [[ -z $package && $(id -u) -eq 0 ]]; then
    apt-get update -qq
    package=$(kernel_package)
  fi
  [[ -n $package ]] || skip_unless_root "no linux-image-amd64 in the package lists (run apt-get update as root)"
  echo "fetching $package"
  rm -rf "$unpacked" "$kernel"
  mkdir -p "$unpacked" "$kernel/modules"
  (cd "$unpacked" && apt-get download "$package" > /dev/null 2>&1) ||
    skip_unless_root "cannot download $package from the package archive"
  dpkg-deb --fsys-tarfile "$unpacked"/*.deb | tar -x -C "$unpacked"
  find "$unpacked" -name '*.ko' > "$unpacked/modules.index"
  for module in "${guest_modules[@]}"; do
    module_order "$module" "$unpacked/modules.index" | awk '!seen[$0]++' > "$kernel/modules/$module.list"
  done
  cp "$unpacked"/boot/vmlinuz-* "$kernel/vmlinuz.part"
  mv "$kernel/vmlinuz.part" "$kernel/vmlinuz"
  rm -rf "$unpacked"
}

build_initramfs() {
  local initramfs=$cache/initramfs.cpio.gz root=$cache/initramfs
  [[ $initramfs -nt $here/guest-init.sh && $initramfs -nt $kernel/vmlinuz ]] && return
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,host}
  # The static busybox runs without any library in the initramfs.
  cp "$(command -v busybox)" "$root/bin/busybox"
  install -m 755 "$here/guest-init.sh" "$root/init"
  cp -r "$kernel/modules" "$root/modules"
  (cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2> /dev/null) | gzip -1 > "$initramfs.part"
  mv "$initramfs.part" "$initramfs"
}

# Reads the monitor's output up to its next prompt: once the prompt is back, the command is done.
monitor_reply() {
  local reply='' chunk
  while [[ $reply != *'(qemu)' ]]; do
    IFS= read -r -d ')' -t 20 -u "$from_monitor" chunk || { echo "no answer from the QEMU monitor" >&2; return 1; }
    reply+="$chunk)"
  done
}

monitor() {
  printf '%s\n' "$1" >&"$to_monitor"
  monitor_reply
}

# Whether the picture FILE shows what the screendump NAME must, as the judge started beside
# QEMU (ScreenCheck shows) tells: 0 yes, 1 no, 2 no answer.
screen_shows() {
  local answer
  printf '%s %s\n' "$1" "$2" >&"$to_judge"
  IFS= read -r -t 30 -u "$from_judge" answer || return 2
  [[ $answer == yes ]]
}

# Takes the screendump NAME.png. A driver that copies a shadow buffer to the screen by deferred
# I/O shows a frame only a little after it was written, so screendumps are taken until one shows
# what it must, for settle_timeout at most; the last one is kept, and verify judges it again.
# screendumps.txt counts them, a line "NAME COUNT" each.
take_screendump() {
  local share=$1 name=$2 tries=0 deadline=$((SECONDS + settle_timeout)) shown
  while :; do
    tries=$((tries + 1))
    monitor "screendump $share/$name.png.part -f png" || return 1
    screen_shows "$name" "$share/$name.png.part" && shown=0 || shown=$?
    [[ $shown -eq 1 && $SECONDS -lt $deadline ]] || break
    sleep 0.02
  done
  echo "$name $tries" >> "$share/screendumps.txt"
  mv "$share/$name.png.part" "$share/$name.png"
}

# Answers each NAME.request that the guest leaves in its share with the screendump NAME.png,
# until QEMU ends.
serve_screendumps() {
  local share=$1 qemu=$2 request
  monitor_reply
  while kill -0 "$qemu" 2> /dev/null; do
    for request in "$share"/*.request; do
      [[ -e $request ]] || continue
      take_screendump "$share" "$(basename "$request" .request)"
      rm "$request"
    done
    sleep 0.05
  done
}

show_logs() {
  local dir=$1 file
  for file in "$dir"/{console,qemu,judge}.log "$dir"/share/{geometry,screendumps,stdout,stderr,unflushed-stdout,unflushed-stderr,capture-stderr,doctor,doctor-stderr,card-stdout,card-refused,card-flip}.txt; do
    [[ -s $file ]] && { echo "--- $file"; tail -n 30 "$file"; }
  done
  return 0
}

# One boot: NAME, QEMU display, kernel options, module to load with its options, virtual width
# to set, expected depth, expected rows (packed or padded), what else the boot measures ("small"
# the cost of an open at 320x240 too, "flushes" when the driver sends each frame), and what the
# command line's doctor must call the driver: a word of its description and whether the screen
# shows the mapped memory (direct) or a copy sent by deferred I/O.
run_case() {
  local name=$1 display=$2 kernel_options module virtual_width depth=$6 rows=$7 extra doctor=$9
  kernel_options=$(cell "$3") module=$(cell "$4") virtual_width=$(cell "$5") extra=$(cell "$8")
  local dir=$work/run/$name started=$SECONDS qemu judge status
  local share=$dir/share
  rm -rf "$dir"
  mkdir -p "$share"
  {
    printf '%s=%q\n' MODULE "$module" VIRTUAL_WIDTH "$virtual_width" \
      GEOMETRY_TOOL "$geometry_tool" JAVA "$java" LIBRARY "$library" \
      CLASSPATH "$classpath" DEPTH "$depth" ROWS "$rows" EXTRA "$extra" SHARE "$share"
  } > "$share/case.env"
  mkfifo "$dir"/{monitor,judge}.{in,out}
  exec {to_monitor}<> "$dir/monitor.in" {from_monitor}<> "$dir/monitor.out"
  exec {to_judge}<> "$dir/judge.in" {from_judge}<> "$dir/judge.out"
  "$java" -Djava.awt.headless=true -XX:TieredStopAtLevel=1 -cp "$classpath" \
    org.zarvo.pi.framebuffer.vm.ScreenCheck shows "$share" "$depth" \
    < "$dir/judge.in" > "$dir/judge.out" 2> "$dir/judge.log" \
    {to_monitor}>&- {from_monitor}>&- {to_judge}>&- {from_judge}>&- &
  judge=$!

  timeout "$boot_timeout" qemu-system-x86_64 -accel tcg -machine pc -m 1024 -smp 2 \
    -nodefaults -vga "$display" -display none -no-reboot \
    -serial "file:$dir/console.log" -monitor "pipe:$dir/monitor" \
    -kernel "$kernel/vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 $kernel_options" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$share,mount_tag=vmtest,security_model=none" \
    > "$dir/qemu.log" 2>&1 &
  qemu=$!
  serve_screendumps "$share" "$qemu" || true
  wait "$qemu" && status=0 || status=$?
  exec {to_monitor}>&- {from_monitor}>&- {to_judge}>&-
  wait "$judge" || true
  exec {from_judge}>&-

  if [[ $status -eq 124 && ! -e $share/stdout.txt ]]; then
    show_logs "$dir"
    echo "$name: the guest was stopped after ${boot_timeout} s, before the check began"
    return 2
  elif [[ $status -eq 124 ]]; then
    echo "$name: the guest was stopped after ${boot_timeout} s"
  elif [[ $status -ne 0 ]]; then
    echo "$name: QEMU ended with status $status"
  elif [[ $(cat "$share/status" 2> /dev/null) != "java exit 0" ]]; then
    echo "$name: the guest ended with: $(cat "$share/status" 2> /dev/null || echo "no status")"
  elif "$java" -Djava.awt.headless=true -cp "$classpath" org.zarvo.pi.framebuffer.vm.ScreenCheck \
    verify "$share" "$depth" "${extra:--}" "$doctor"; then
    echo "$name: passed in $((SECONDS - started)) s (screendumps taken: $(paste -s -d , "$share/screendumps.txt" | sed 's/,/, /g'))"
    return 0
  fi
  show_logs "$dir"
  echo "$name: FAILED after $((SECONDS - started)) s"
  return 1
}

# A guest that hangs before the check begins says nothing about the library: under software
# emulation on a loaded host its boot can stall (RCU stalls and soft lockups in its console log).
# Such a boot is tried once more; a hang once the check runs is a failure at once. The second
# boot is named with its result, and added to the file FB_RETRY_RECORD names (scripts/test.sh
# counts it), so that a retry never passes unseen.
run_case_with_one_more_boot() {
  local status=0 retried
  run_case "$@" || status=$?
  [[ $status -eq 2 ]] || return "$status"
  echo "$1: booting it once more"
  status=0
  run_case "$@" || status=$?
  retried="VM boot $1: stopped after ${boot_timeout} s before its check began (a stalled emulated boot),"
  case $status in
    0) retried+=" passed on its second boot" ;;
    2) retried+=" and again on its second boot" ;;
    *) retried+=" failed on its second boot" ;;
  esac
  echo "retried: $retried"
  [[ -z ${FB_RETRY_RECORD:-} ]] || echo "$retried" >>"$FB_RETRY_RECORD"
  return "$status"
}

# Sourced (tests/scripts/retry-count-test.sh), this file gives its functions and runs nothing.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

install_packages
mkdir -p "$cache"
fetch_kernel
build_initramfs

failed=0
# bochs-drm's fbdev emulation keeps a shadow buffer (its driver prefers one for fbdev), as cirrus's.
#                           name      QEMU display  kernel options  module and its options             virtual width  depth  rows    also     doctor
run_case_with_one_more_boot vesafb    std           vga=0x314       -                                  -              16     packed  -        vesafb/direct   || failed=1
run_case_with_one_more_boot cirrusfb  cirrus        -               "cirrusfb mode_option=800x600-16"  832            16     padded  small    cirrusfb/direct || failed=1
run_case_with_one_more_boot bochs     std           -               bochs                              -              32     packed  card-format DRM/deferred || failed=1
run_case_with_one_more_boot cirrus    cirrus        -               cirrus                             -              16     packed  flushes  DRM/deferred    || failed=1
run_case_with_one_more_boot card      cirrus        -               cirrus                             -              16     packed  card     DRM/deferred    || failed=1
exit "$failed"
