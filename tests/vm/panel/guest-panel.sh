# Sourced by the initramfs's /init (guest-init.sh) for the panel boot: loads the panel drivers
# built beside the kernel (PANEL_MODULES, a host folder seen through the host's root) and runs
# the panel check, which loads our board module with each driver and rotation in turn.
mount -t debugfs debugfs /host/sys/kernel/debug || finish "no debugfs"
load_module drm_kms_helper
for module in drm_mipi_dbi drm_dma_helper ili9341 fbtft fb_ili9341; do
  insmod "/host$PANEL_MODULES/$module.ko" || finish "cannot load $module.ko"
done
say "running the panel check"
run_java org.zarvo.pi.framebuffer.vm.PanelCheck "$PANEL_MODULES/panel-rig.ko" "$BUSYBOX" $PANEL_CASES \
  > /share/stdout.txt 2> /share/stderr.txt
status=$?
dmesg > /share/dmesg.txt
# A driver misusing the board (a sleeping GPIO call from atomic context, say) warns in the log.
if [ "$status" -eq 0 ] && grep -q -E 'WARNING:|BUG:' /share/dmesg.txt; then
  say "the kernel warned during the panel check"
  status=warned
fi
finish "java exit $status"
