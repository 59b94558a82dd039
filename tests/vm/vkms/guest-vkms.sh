# Sourced by the initramfs's /init (guest-init.sh) for the vkms boot: loads vkms (built beside the
# kernel, VKMS_MODULE, a host path seen through the host's root), fills the console's framebuffer
# with noise so that its CRC tells it from any frame of the check, and runs the vkms check.
mount -t debugfs debugfs /host/sys/kernel/debug || finish "no debugfs"
load_module drm_kms_helper
load_module drm_shmem_helper
insmod "/host$VKMS_MODULE" || finish "cannot load vkms.ko"
[ -e /dev/dri/card0 ] || finish "no /dev/dri/card0"
[ -e /dev/fb0 ] || finish "no /dev/fb0 (vkms's fbdev emulation)"
# The console would keep drawing its cursor into the console's frame.
for console in /sys/class/vtconsole/vtcon*; do
  grep -q 'frame buffer' "$console/name" && echo 0 > "$console/bind"
done
dd if=/dev/urandom of=/dev/fb0 bs=4096 2> /dev/null
# The fbdev emulation copies what was written to the console's framebuffer after 50 ms.
sleep 1
say "running the vkms check on $(cat /sys/class/drm/card0-Virtual-1/modes | head -n 1) ($(cat /proc/cmdline))"
run_java org.zarvo.pi.framebuffer.vm.VkmsCheck guest /dev/dri/card0 "$SHARE" "$VKMS_SHIM" \
  > /share/stdout.txt 2> /share/stderr.txt
status=$?
dmesg > /share/dmesg.txt
finish "java exit $status"
