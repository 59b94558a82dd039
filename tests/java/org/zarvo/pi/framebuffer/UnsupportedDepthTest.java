package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A device of a depth other than 16, as an HDMI framebuffer at 32 bpp: a dummy record given that
 * depth stands in for it, and goes through the real natives.
 */
class UnsupportedDepthTest {

    private static final int W = 3331;
    private static final int H = 7;

    @BeforeAll
    static void loadLibrary() throws Exception {
        FrameBuffer.open("dummy_1x1").close();
    }

    /** A real record of the given depth, under the name of a node, as open would wrap it. */
    private static FrameBuffer deviceOfDepth(int depth) {
        long handle = NativeEntryPointsTest.openDevice("dummy_" + W + "x" + H);
        NativeRecord.setDepth(handle, W, H, depth);
        return new FrameBuffer("/dev/fb7", handle);
    }

    @Test
    void framesForADeviceOfAnotherDepthThrowAnExceptionThatSaysHowToSetSixteenBits() {
        for (int depth : new int[] {1, 8, 15, 24, 32}) {
            FrameBuffer fb = deviceOfDepth(depth);
            assertEquals(depth, fb.getBitsPerPixel());
            assertEquals(W, fb.getWidth());
            assertFalse(fb.isDrawable(), "depth " + depth);
            assertFalse(fb.isDummy());
            int[] frame = new int[W * H];
            Arrays.fill(frame, 0x00FFFFFF);
            BufferedImage image = new BufferedImage(W, H, BufferedImage.TYPE_INT_RGB);
            // The depth comes before the arguments: nothing this device is given could be drawn.
            List<Runnable> updates = Arrays.asList(() -> fb.update(frame), () -> fb.update(image),
                    () -> fb.update(new int[W * H + 1]), () -> fb.update((int[]) null),
                    () -> fb.update(new BufferedImage(1, 1, BufferedImage.TYPE_BYTE_GRAY)));
            for (Runnable update : updates) {
                UnsupportedDepthException e = assertThrows(UnsupportedDepthException.class, update::run);
                // No /dev/fb7 here, so no driver known: fbset, if the driver takes it.
                assertEquals("/dev/fb7 is set to " + depth + " bits per pixel, and this library draws 16-bit "
                        + "(5-6-5) pixels only: set it with sudo fbset -fb /dev/fb7 -depth 16 if its driver accepts "
                        + "the change (it lasts until the next boot; package fbset), or else choose the driver's own "
                        + "16-bit setting", e.getMessage());
                assertEquals("/dev/fb7", e.getDeviceName());
                assertEquals(depth, e.getBitsPerPixel());
            }
            // Back at depth 0 the record takes the frame as its first: none of the refused ones reached it.
            NativeRecord.setDepth(fb.nativeHandle(), W, H, 0);
            assertTrue(NativeEntryPointsTest.update(fb.nativeHandle(), frame));
            fb.close();
            assertThrows(IllegalStateException.class, () -> fb.update(frame), "closed comes first");
            assertThrows(IllegalStateException.class, fb::isDrawable);
        }
    }

    @TempDir
    Path root;

    /**
     * The fix fits the driver and the system: the command line's video= under DRM (whose format
     * cannot change while it runs: never fbset there), fbtft's device tree, the firmware's
     * framebuffer_depth, and the boot files where this system keeps them.
     */
    @Test
    void theFixIsTheOneForTheDeviceDriverOnThisSystem() {
        String fixedAtBoot = "its format is chosen at boot and cannot change while it runs (fbset is refused): ";
        String firmwareCmdline = "the kernel command line in ROOT/boot/firmware/cmdline.txt (its one line)";
        // driver, depth, kernel command line, boot folder, the message after the depth
        String[][] cases = {
            {"vc4drmfb", "32", "console=tty1 video=HDMI-A-1:1920x1080M-32@60 quiet", "/boot/firmware/",
                "; its driver vc4drmfb is the Pi's display output under the vc4 KMS driver (DRM fbdev emulation): "
                    + fixedAtBoot + "the kernel command line in effect asks for it with video=HDMI-A-1:1920x1080M-32@60; "
                    + "write video=HDMI-A-1:1920x1080M-16@60 instead in " + firmwareCmdline + " and reboot (without a "
                    + "depth there vc4 gives 16 bits)"},
            {"vc4drmfb", "32", "console=tty1", "/boot/",
                "; its driver vc4drmfb is the Pi's display output under the vc4 KMS driver (DRM fbdev emulation): "
                    + fixedAtBoot + "vc4 chose it; ask for 16 bits by adding video=HDMI-A-1:640x480-16 to the kernel "
                    + "command line in ROOT/boot/cmdline.txt (its one line) and reboot"},
            {"vc4drmfb", "32", "video=HDMI-A-1:1280x720@50,rotate=90 video=Composite-1:720x576@50ie", "/boot/firmware/",
                "; its driver vc4drmfb is the Pi's display output under the vc4 KMS driver (DRM fbdev emulation): "
                    + fixedAtBoot + "vc4 chose it; the kernel command line in effect has "
                    + "video=HDMI-A-1:1280x720@50,rotate=90; write video=HDMI-A-1:1280x720-16@50,rotate=90 instead in "
                    + firmwareCmdline + " and reboot"},
            {"panel-mipi-dbid", "32", "console=tty1", "/boot/firmware/",
                "; its driver panel-mipi-dbid is a small panel's DRM driver (fbdev emulation over a shadow buffer): "
                    + fixedAtBoot + "the panel's DRM driver chose it; ask for 16 bits by adding video=SPI-1:640x480-16 "
                    + "to " + firmwareCmdline + " and reboot"},
            {"fb_ili9341", "24", "", "/boot/firmware/",
                "; its driver fb_ili9341 is an fbtft panel driver (staging, SPI or parallel panels): fbtft fixes the "
                    + "depth when the driver loads and fbset cannot change it: the panel's device tree gives it, so add "
                    + "bpp=16 to the panel's dtoverlay line in ROOT/boot/firmware/config.txt where the overlay has that "
                    + "parameter (else the bpp = <16> property of its device tree node), and reboot"},
            {"BCM2708 FB", "32", "", "/boot/",
                "; its driver BCM2708 FB is the Pi firmware's framebuffer (no KMS driver loaded): set it with sudo "
                    + "fbset -fb ROOT/dev/fb0 -depth 16 (the firmware framebuffer accepts it; it lasts until the next "
                    + "boot), or for every boot put framebuffer_depth=16 in ROOT/boot/config.txt and reboot"},
            {"EFI VGA", "32", "", "",
                "; its driver EFI VGA is the framebuffer the firmware or boot loader set up (efifb): efifb keeps the "
                    + "mode UEFI set before Linux started (32 bits on nearly every machine) and cannot change it: a "
                    + "16-bit framebuffer needs the display's own driver"},
            {"bochsdrmfb", "32", "", "",
                "; its driver bochsdrmfb is an emulated graphics card's DRM driver (fbdev emulation): bochs-drm offers "
                    + "32 bits per pixel only; start QEMU with -vga cirrus for a 16-bit framebuffer (cirrus or "
                    + "cirrusfb)"},
            {"cirrusdrmfb", "24", "", "",
                "; its driver cirrusdrmfb is an emulated graphics card's DRM driver (fbdev emulation): " + fixedAtBoot
                    + "DRM chose it; ask for 16 bits by adding video=VGA-1:640x480-16 to the kernel command line (the "
                    + "boot loader's setting, for GRUB GRUB_CMDLINE_LINUX in /etc/default/grub, then sudo "
                    + "update-grub) and reboot"},
        };
        for (int i = 0; i < cases.length; i++) {
            String[] c = cases[i];
            FakeSystem system = new FakeSystem(root.resolve("case" + i));
            system.framebuffer(0, c[0], 640, 480, Integer.parseInt(c[1])).cmdline(c[2]);
            if (!c[3].isEmpty()) system.file(c[3] + "cmdline.txt", "console=tty1\n").file(c[3] + "config.txt", "\n");
            String node = system.path("/dev/fb0").toString();
            String message = new UnsupportedDepthException(node, Integer.parseInt(c[1]),
                    FrameBufferInfo.list(system.root)).getMessage();
            assertEquals(node + " is set to " + c[1] + " bits per pixel, and this library draws 16-bit (5-6-5) pixels "
                    + "only" + c[4].replace("ROOT", system.root.toString()), message, c[0]);
        }
    }

    /**
     * HDMI beside a DRM panel, both at 32 bpp: each is told of the video= of its own connector (or
     * of one that names none, which the kernel gives every connector), never of the other's. The
     * card of each framebuffer is the one sysfs puts under the same device.
     */
    @Test
    void eachFramebufferOfHdmiAndAPanelIsToldOfItsOwnConnectorsVideoEntry() throws Exception {
        String fixedAtBoot = "its format is chosen at boot and cannot change while it runs (fbset is refused): ";
        String in = " instead in the kernel command line in ROOT/boot/firmware/cmdline.txt (its one line) and reboot";
        String hdmiChose = fixedAtBoot + "vc4 chose it; ask for 16 bits by adding video=HDMI-A-1:1920x1080-16 to the "
                + "kernel command line in ROOT/boot/firmware/cmdline.txt (its one line) and reboot";
        String panelChose = fixedAtBoot + "the panel's DRM driver chose it; ask for 16 bits by adding "
                + "video=SPI-1:320x240-16 to the kernel command line in ROOT/boot/firmware/cmdline.txt (its one line) "
                + "and reboot";
        // panel driver, kernel command line, the HDMI framebuffer's fix, the panel's fix
        String[][] cases = {
            {"panel-mipi-dbid", "console=tty1 video=HDMI-A-1:1920x1080M-32@60",
                fixedAtBoot + "the kernel command line in effect asks for it with video=HDMI-A-1:1920x1080M-32@60; write "
                    + "video=HDMI-A-1:1920x1080M-16@60" + in + " (without a depth there vc4 gives 16 bits)", panelChose},
            {"ili9341drmfb", "video=SPI-1:320x240-32 console=tty1", hdmiChose,
                fixedAtBoot + "the kernel command line in effect asks for it with video=SPI-1:320x240-32; write "
                    + "video=SPI-1:320x240-16" + in},
            {"panel-mipi-dbid", "video=SPI-1:320x240-32 video=HDMI-A-1:1920x1080M-32@60",
                fixedAtBoot + "the kernel command line in effect asks for it with video=HDMI-A-1:1920x1080M-32@60; write "
                    + "video=HDMI-A-1:1920x1080M-16@60" + in + " (without a depth there vc4 gives 16 bits)",
                fixedAtBoot + "the kernel command line in effect asks for it with video=SPI-1:320x240-32; write "
                    + "video=SPI-1:320x240-16" + in},
            {"ili9341drmfb", "video=HDMI-A-1:1280x720@50", fixedAtBoot + "vc4 chose it; the kernel command line in "
                    + "effect has video=HDMI-A-1:1280x720@50; write video=HDMI-A-1:1280x720-16@50" + in, panelChose},
            {"panel-mipi-dbid", "video=1920x1080-32",
                fixedAtBoot + "the kernel command line in effect asks for it with video=1920x1080-32; write "
                    + "video=1920x1080-16" + in + " (without a depth there vc4 gives 16 bits)",
                fixedAtBoot + "the kernel command line in effect asks for it with video=1920x1080-32; write "
                    + "video=1920x1080-16" + in},
        };
        for (int i = 0; i < cases.length; i++) {
            String[] c = cases[i];
            FakeSystem system = new FakeSystem(root.resolve("pi" + i));
            system.framebuffer(0, "vc4drmfb", 1920, 1080, 32).framebuffer(1, c[0], 320, 240, 32).cmdline(c[1])
                    .file("/boot/firmware/cmdline.txt", "console=tty1\n").file("/boot/firmware/config.txt", "\n")
                    .drmCard(0, 0, "gpu", "HDMI-A-1").drmCard(1, 1, "spi0.0", "SPI-1");
            List<FrameBufferInfo> devices = FrameBufferInfo.list(system.root);
            for (int fb = 0; fb < 2; fb++) {
                String fix = c[2 + fb].replace("ROOT", system.root.toString());
                FrameBufferInfo info = devices.get(fb);
                assertEquals(fix, info.getDepthFix(), c[1] + ", " + info);
                String message = new UnsupportedDepthException(info.getPath(), 32, devices).getMessage();
                assertTrue(message.endsWith(": " + fix), message);
            }
        }
    }

    /**
     * Run in a child JVM whose standard error nobody reads: an update of a 32 bpp record blocks in
     * its message once the pipe is full. Garbage collection must still run, which it cannot while
     * the blocked update holds the frame pinned.
     */
    public static final class BlockedMessageProbe {
        static volatile byte[] sink;

        private static long collections() {
            long count = 0;
            for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
                count += Math.max(0, gc.getCollectionCount());
            }
            return count;
        }

        public static void main(String[] args) throws Exception {
            FrameBuffer.open("dummy_1x1").close();
            long handle = NativeEntryPointsTest.openDevice("dummy_" + W + "x" + H);
            NativeRecord.setDepth(handle, W, H, 32);
            int[] frame = new int[W * H];
            AtomicLong calls = new AtomicLong();
            Thread updater = new Thread(() -> {
                while (true) {
                    NativeEntryPointsTest.update(handle, frame);
                    calls.incrementAndGet();
                }
            });
            updater.setDaemon(true);
            updater.start();
            // The pipe holds some 1500 messages; once the count stops moving, the updater is
            // blocked writing one.
            long seen = -1;
            while (calls.get() != seen || seen < 10) {
                seen = calls.get();
                Thread.sleep(200);
            }
            System.out.println("blocked after " + seen + " updates");
            // Allocation past the heap needs collections; an explicit System.gc() would merely be
            // skipped while an array is pinned, an allocation waits for it.
            long before = collections();
            for (int i = 0; i < 1000; i++) sink = new byte[1 << 20];
            System.out.println(collections() > before ? "collected" : "no collection ran");
            Runtime.getRuntime().halt(0);
        }
    }

    @Test
    void anUpdateBlockedOnItsMessageDoesNotHoldOffGarbageCollection() throws Exception {
        Process process = new ProcessBuilder(
                System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
                "-Xmx32m", "-XX:-UsePerfData", "-cp", System.getProperty("java.class.path"),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                BlockedMessageProbe.class.getName()).start();  // standard error: a pipe read only at the end
        LinkedBlockingQueue<String> lines = new LinkedBlockingQueue<>();
        Thread reader = new Thread(() -> readLines(process.getInputStream(), lines));
        reader.setDaemon(true);
        reader.start();
        try {
            String blocked = lines.poll(120, TimeUnit.SECONDS);
            assertTrue(blocked != null && blocked.startsWith("blocked after"), "the probe said " + blocked);
            // Generous: a collection takes milliseconds, one held off by a pinned array never ends.
            String collected = lines.poll(120, TimeUnit.SECONDS);
            assertEquals("collected", collected, "garbage collection waited for the update blocked on its message");
            // The probe ends (halt); what filled the pipe is the native's message, as ever. Read
            // only once it has ended, so that a probe that never ends fails here instead of hanging.
            assertTrue(process.waitFor(60, TimeUnit.SECONDS), "the probe did not end after its collection");
            String stderr = readAll(process.getErrorStream());
            assertTrue(stderr.contains("FrameBuffer depth 32 not supported, use 16 !\n"
                    + "FrameBuffer depth 32 not supported, use 16 !\n"), "the native's message: " + stderr);
        } finally {
            process.destroyForcibly();
            process.waitFor(60, TimeUnit.SECONDS);
        }
    }

    private static void readLines(InputStream in, LinkedBlockingQueue<String> lines) {
        StringBuilder line = new StringBuilder();
        try {
            for (int c; (c = in.read()) >= 0; ) {
                if (c == '\n') {
                    lines.add(line.toString());
                    line.setLength(0);
                } else {
                    line.append((char) c);
                }
            }
        } catch (IOException e) {
            lines.add("read failed: " + e);
        }
        lines.add("end of output, after: " + line);
    }

    private static String readAll(InputStream in) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        in.transferTo(bytes);
        return bytes.toString(StandardCharsets.UTF_8);
    }
}
