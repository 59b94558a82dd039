#!/bin/busybox sh
# /init of the touch boot's initramfs: loads evdev and uinput, and runs the Java touch check
# inside the host's own root (shared read-only over 9p) against the uinput controllers that
# touch-inject makes, on vesafb's /dev/fb0. Inputs and results travel through a second,
# writable 9p share.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "guest: $*" > /dev/console; }
finish() { echo "$1" > /share/status; sync; poweroff -f; }

# A module after the ones it needs, in the order the host listed them; ones already in the
# kernel are skipped.
load_module() {
  while read -r file; do
    name=${file%.ko}
    [ -d "/sys/module/$name" ] && continue
    insmod "/modules/$file" || say "cannot load $file"
  done < "/modules/$1.list"
}

load_module virtio_pci
load_module 9pnet_virtio
load_module 9p
share_options=trans=virtio,version=9p2000.L,msize=262144
mkdir -p /share
mount -t 9p -o "$share_options" vmtest /share || { say "no test share"; poweroff -f; }
. /share/case.env

mount -t 9p -o "$share_options,ro,cache=loose" hostroot /host || finish "no host root"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
mount -o bind /share "/host$SHARE" || finish "cannot mount the share at $SHARE"

load_module evdev
load_module uinput
[ -e /dev/uinput ] || finish "no /dev/uinput"
[ -e /dev/fb0 ] || finish "no /dev/fb0"
for console in /sys/class/vtconsole/vtcon*; do
  grep -q 'frame buffer' "$console/name" && echo 0 > "$console/bind"
done

say "running the touch check on $(cat /sys/class/graphics/fb0/name)"
chroot /host "$JAVA" -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData \
  -Djava.awt.headless=true -Dorg.zarvo.pi.framebuffer.library="$LIBRARY" -cp "$CLASSPATH" \
  org.zarvo.pi.framebuffer.vm.TouchCheck "$INJECTOR" "$SHARE/home" > /share/stdout.txt 2> /share/stderr.txt
finish "java exit $?"
