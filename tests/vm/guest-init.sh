#!/bin/busybox sh
# /init of the test's initramfs. Brings up the framebuffer driver that the host asked for,
# detaches the console from it, runs the Java check on /dev/fb0 inside the host's own root
# (shared read-only over 9p) and powers off. Inputs and results travel through a second,
# writable 9p share; the host reads case.env from it and takes the screendumps. The touch boot
# (EXTRA=touch) loads evdev and uinput instead and runs the touch check on vesafb's /dev/fb0.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "guest: $*" > /dev/console; }
finish() { echo "$1" > /share/status; sync; poweroff -f; }

# A module after the ones it needs, in the order the host listed them; ones already in the
# kernel are skipped. Options apply to the named module only.
load_module() {
  top=$1
  shift
  while read -r file; do
    name=${file%.ko}
    [ -d "/sys/module/$name" ] && continue
    if [ "$name" = "$top" ]; then insmod "/modules/$file" "$@"; else insmod "/modules/$file"; fi ||
      say "cannot load $file"
  done < "/modules/$top.list"
}

load_module virtio_pci
load_module 9pnet_virtio
load_module 9p
share_options=trans=virtio,version=9p2000.L,msize=262144
mkdir -p /share
mount -t 9p -o "$share_options" vmtest /share || { say "no test share"; poweroff -f; }
. /share/case.env

# The host's root is only read during the run, so its pages may be cached.
mount -t 9p -o "$share_options,ro,cache=loose" hostroot /host || finish "no host root"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
# The loader maps a private copy of the library, written to java.io.tmpdir.
mount -t tmpfs -o mode=1777 tmpfs /host/tmp
# The share appears at its own path on the host, so every host path stays valid in the guest.
mount -o bind /share "/host$SHARE" || finish "cannot mount the share at $SHARE"

# A Java program of the checks in the host's root: MAIN_CLASS ARGUMENTS.
run_java() {
  chroot /host "$JAVA" -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData \
    -Djava.awt.headless=true -Dorg.zarvo.pi.framebuffer.library="$LIBRARY" -cp "$CLASSPATH" "$@"
}
check() { run_java org.zarvo.pi.framebuffer.vm.ScreenCheck "$@"; }

# The panel boot: the SPI panel drivers on an emulated panel (tests/vm/panel/guest-panel.sh).
# shellcheck disable=SC1090  # the host names the script
[ "$EXTRA" = panel ] && . "/host$PANEL_GUEST"
# The vkms boot: page flips on a CRTC with vertical blanks (tests/vm/vkms/guest-vkms.sh).
# shellcheck disable=SC1090  # the host names the script
[ "$EXTRA" = vkms ] && . "/host$VKMS_GUEST"

# shellcheck disable=SC2086  # the module's options are separate words
[ -n "$MODULE" ] && load_module $MODULE
[ -e /dev/fb0 ] || finish "no /dev/fb0"

# The console would keep drawing its text and cursor into the picture.
for console in /sys/class/vtconsole/vtcon*; do
  grep -q 'frame buffer' "$console/name" && echo 0 > "$console/bind"
done
if [ -n "$VIRTUAL_WIDTH" ]; then
  chroot /host "$GEOMETRY_TOOL" /dev/fb0 "$VIRTUAL_WIDTH" > /share/geometry.txt 2>&1 ||
    finish "cannot widen the virtual resolution"
fi
# Black everywhere, so the picture holds only what the check drew.
dd if=/dev/zero of=/dev/fb0 bs=65536 2> /dev/null

# The touch boot: strokes injected through uinput controllers (the host's touch-inject), read
# back through the library.
if [ "$EXTRA" = touch ]; then
  load_module evdev
  load_module uinput
  [ -e /dev/uinput ] || finish "no /dev/uinput"
  say "running the touch check on $(cat /sys/class/graphics/fb0/name)"
  run_java org.zarvo.pi.framebuffer.vm.TouchCheck "$INJECTOR" "$SHARE/home" > /share/stdout.txt 2> /share/stderr.txt
  finish "java exit $?"
fi

# The driver's flush work and the check's own marks, on one clock for both CPUs.
if [ "$EXTRA" = flushes ]; then
  tracing=/host/sys/kernel/tracing
  mount -t tracefs tracefs "$tracing" || finish "no tracefs"
  echo global > "$tracing/trace_clock"
  echo 4096 > "$tracing/buffer_size_kb"
  echo 1 > "$tracing/events/workqueue/workqueue_execute_start/enable"
  echo 1 > "$tracing/events/workqueue/workqueue_execute_end/enable"
fi

# The card boot: the driver's copy of each clip (drm_fb_memcpy's fifth argument, a struct
# drm_rect) beside the check's marks.
if [ "$EXTRA" = card ]; then
  tracing=/host/sys/kernel/tracing
  mount -t tracefs tracefs "$tracing" || finish "no tracefs"
  echo global > "$tracing/trace_clock"
  echo 4096 > "$tracing/buffer_size_kb"
  echo 'p:fbblit drm_fb_memcpy x1=+0(%r8):s32 y1=+4(%r8):s32 x2=+8(%r8):s32 y2=+12(%r8):s32' \
    > "$tracing/kprobe_events" || finish "no kprobe on drm_fb_memcpy"
  echo 1 > "$tracing/events/kprobes/fbblit/enable"
fi

if [ "$EXTRA" = card ]; then
  [ -e /dev/dri/card0 ] || finish "no /dev/dri/card0"
  say "running the card check on /dev/dri/card0"
  check card-push /dev/dri/card0 "$SHARE" > /share/stdout.txt 2> /share/stderr.txt
  status=$?
  echo 0 > "$tracing/tracing_on"
  cat "$tracing/trace" > /share/trace.txt
  finish "java exit $status"
fi
say "running the check on $(cat /sys/class/graphics/fb0/name)"
check push /dev/fb0 "$DEPTH" "$ROWS" "$SHARE" "${EXTRA:--}" "$GEOMETRY_TOOL" > /share/stdout.txt 2> /share/stderr.txt
status=$?
if [ "$EXTRA" = card-format ] && [ "$status" -eq 0 ]; then
  # The same driver's card, whose planes take no RGB565: the open is refused.
  check card-format /dev/dri/card0 > /share/card-stdout.txt 2>&1
  status=$?
fi
if [ "$EXTRA" = flushes ] && [ "$status" -eq 0 ]; then
  # The same measurement again with the library's flush request switched off, for comparison.
  PIFRAMEBUFFER_NO_FLUSH=1 check flushes /dev/fb0 unflushed > /share/unflushed-stdout.txt 2> /share/unflushed-stderr.txt
  status=$?
  echo 0 > "$tracing/tracing_on"
  cat "$tracing/trace" > /share/trace.txt
fi
finish "java exit $status"
