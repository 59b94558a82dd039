package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.function.Consumer;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.zarvo.pi.framebuffer.FakeSystem;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/** The doctor's report on systems made by the test: one per kind of board and of trouble. */
class DoctorTest {

    @TempDir
    Path dir;

    /** The device tree's model of a Pi, as the firmware writes it (NUL-terminated). */
    private static FakeSystem pi(FakeSystem system) {
        return system.file("/proc/device-tree/model", "Raspberry Pi 4 Model B Rev 1.4\0");
    }

    /** A Pi OS Bookworm system: the boot files in /boot/firmware, fbcon built in, the user pi in the nodes' group. */
    private static FakeSystem bookworm(FakeSystem system) {
        return pi(system).file("/boot/firmware/config.txt", "dtoverlay=vc4-kms-v3d\n")
                .file("/boot/firmware/cmdline.txt", "console=tty1 root=PARTUUID=1234-02 rootwait\n")
                .cmdline("console=tty1 root=PARTUUID=1234-02 rootwait").fbcon().consoles(false).user(true, true);
    }

    /** doctor's lines for Bookworm's vc4 KMS emulation at 16 bpp, open to the user, fbcon unbound. */
    private static final String VC4_AT_16 = String.join("\n",
            "/dev/fb0: vc4drmfb, the Pi's display output under the vc4 KMS driver (DRM fbdev emulation)",
            "  size: 1920x1080",
            "  depth: 16 bpp, drawable",
            "  updates: direct (the screen shows the mapped memory)",
            "  access: yes",
            "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)");

    private static final String NOT_A_PI = "this is not a Raspberry Pi (/proc/device-tree/model names none): to "
            + "develop here, draw on a dummy device and watch it in a window, java -Dorg.zarvo.pi.framebuffer.dummy=window"
            + " -jar piframebuffer.jar demo dummy_320x240 (a program opens dummy_320x240 and runs with the same -D option)";

    private static CommandRun run(String... args) {
        return CommandRun.of(args);
    }

    @Test
    void doctorAndCaptureAreCommandsOfTheJar() throws Exception {
        String help = run("--help").out;
        assertTrue(help.contains("\n  doctor ") && help.contains("\n  capture DEVICE FILE "), help);
        // command line, standard error
        String[][] wrong = {
            {"doctor|extra", "piframebuffer: unexpected argument: extra\nusage: java -jar piframebuffer.jar doctor\n"},
            {"capture|/dev/fb0", "piframebuffer: capture needs a DEVICE and a FILE.png\nusage: java -jar "
                    + "piframebuffer.jar capture DEVICE FILE.png\n"},
            {"capture|fb0|x.png", "piframebuffer: not a device to capture: fb0 (did you mean /dev/fb0?) (give /dev/fbN or driver:NAME; a dummy "
                    + "device shows nothing)\n"},
        };
        for (String[] c : wrong) {
            CommandRun result = run(c[0].split("\\|"));
            assertEquals(2, result.code, c[0]);
            assertTrue(result.err.startsWith(c[1]), result.err);
        }
        // driver:NAME goes wherever a DEVICE goes, the demo's old form too; none of that driver here.
        Path image = dir.resolve("a.png");
        ImageIO.write(new BufferedImage(2, 2, BufferedImage.TYPE_INT_RGB), "png", image.toFile());
        for (String line : new String[] {"demo|driver:fb_none", "driver:fb_none|--frames|1",
            "show|IMAGE|driver:fb_none", "capture|driver:fb_none|IMAGE"}) {
            CommandRun result = run(line.replace("IMAGE", image.toString()).split("\\|"));
            assertEquals(1, result.code, line);
            assertTrue(result.err.startsWith("piframebuffer: no framebuffer has the driver \"fb_none\". "), result.err);
        }
        // On this machine: ready exactly when a framebuffer is drawable and open to this user.
        boolean ready = FrameBufferInfo.list().stream().anyMatch(i -> i.isDrawable() && i.isAccessible());
        CommandRun result = run("doctor");
        assertEquals(ready ? 0 : 1, result.code, result.out);
        assertEquals("", result.err);
    }

    @Test
    void anEmptyListingSaysWhatTheGraphicsClassHolds() throws Exception {
        Path graphics = dir.resolve("sys/class/graphics");
        // how the folder is made, the listing of the system under dir
        String[][] cases = {
            {"absent", "no framebuffer devices in " + graphics + " (there is no such folder)\n"},
            {"empty", "no framebuffer devices in " + graphics + " (it is empty)\n"},
            {"fbcon", "no framebuffer devices in " + graphics + " (only fbcon)\n"},
        };
        for (String[] c : cases) {
            if (!c[0].equals("absent")) Files.createDirectories(graphics);
            if (c[0].equals("fbcon")) Files.createDirectories(graphics.resolve("fbcon"));
            assertEquals(c[1], Listing.table(FrameBufferInfo.list(dir), dir), c[0]);
        }
    }

    @Test
    void eachBoardsReportNamesTheDriverTheTroubleAndItsFix() {
        Object[][] cases = {
            {"vc4 KMS at 16", (Consumer<FakeSystem>) s -> bookworm(s).framebuffer(0, "vc4drmfb", 1920, 1080, 16),
                0, String.join("\n",
                    VC4_AT_16,
                    "ready: /dev/fb0 (java -jar piframebuffer.jar show IMAGE /dev/fb0 is the quickest check)",
                    "")},
            {"vc4 KMS held by a desktop", (Consumer<FakeSystem>) s -> bookworm(s)
                    .framebuffer(0, "vc4drmfb", 1920, 1080, 16).drmCard(1, 0, "gpu", "HDMI-A-1")
                    .file("/sys/kernel/debug/dri/1/clients", "             command  tgid dev master a   uid      magic\n"
                        + "               labwc   812   1   y    y  1000          0\n"),
                1, String.join("\n",
                    VC4_AT_16,
                    "  screen: not shown; labwc (pid 812) holds its card /dev/dri/card1 as the DRM master, so the"
                        + " display shows that program's frames, not what is drawn on /dev/fb0",
                    "DRM cards (open one as /dev/dri/cardN, or /dev/dri/cardN:CONNECTOR):",
                    "  /dev/dri/card1 (driver unknown): HDMI-A-1 connected",
                    "DRM: /dev/dri/card1 drives HDMI-A-1, but labwc (pid 812) holds it as its DRM master"
                        + " (/sys/kernel/debug/dri/1/clients), so opening the card fails until that program stops"
                        + " (a desktop started at boot: sudo systemctl stop lightdm, or the display manager this"
                        + " system has); meanwhile /dev/fb0 is not on screen either",
                    "not ready: /dev/fb0 is drawable and open to this user, but not on screen while a program holds"
                        + " the DRM card: see above",
                    "")},
            // As a user, who cannot read debugfs, with a desktop running: it may hold the card.
            {"vc4 KMS, a desktop running, debugfs closed", (Consumer<FakeSystem>) s -> bookworm(s)
                    .framebuffer(0, "vc4drmfb", 1920, 1080, 16).drmCard(1, 0, "gpu", "HDMI-A-1")
                    .file("/proc/812/comm", "labwc\n"),
                0, String.join("\n",
                    VC4_AT_16,
                    "  screen: perhaps not shown: labwc (pid 812) runs, and a display server holds the card it draws"
                        + " on as its DRM master, which keeps /dev/fb0 off the screen; whether it holds /dev/dri/card1"
                        + " only root can tell (sudo java -jar piframebuffer.jar doctor)",
                    "DRM cards (open one as /dev/dri/cardN, or /dev/dri/cardN:CONNECTOR):",
                    "  /dev/dri/card1 (driver unknown): HDMI-A-1 connected",
                    "DRM: /dev/dri/card1 drives HDMI-A-1; opened instead of its /dev/fbN it sends the display only the"
                        + " rectangle that changed, while the program draws on (docs/drm.md). It needs the card free: a"
                        + " desktop or another program holding the display makes the open fail; whether one does now"
                        + " only root can tell (sudo java -jar piframebuffer.jar doctor reads"
                        + " /sys/kernel/debug/dri/1/clients, with debugfs mounted); running here: labwc (pid 812) (a"
                        + " display server holds the card it draws on)",
                    "ready: /dev/fb0 (java -jar piframebuffer.jar show IMAGE /dev/fb0 is the quickest check)",
                    "")},
            // The same card with no master: its emulation is on screen.
            {"vc4 KMS, no master", (Consumer<FakeSystem>) s -> bookworm(s)
                    .framebuffer(0, "vc4drmfb", 1920, 1080, 16).drmCard(1, 0, "gpu", "HDMI-A-1")
                    .file("/sys/kernel/debug/dri/1/clients", "             command  tgid dev master a   uid      magic\n"
                        + "                java   901   1   n    y  1000          0\n"),
                0, String.join("\n",
                    VC4_AT_16,
                    "DRM cards (open one as /dev/dri/cardN, or /dev/dri/cardN:CONNECTOR):",
                    "  /dev/dri/card1 (driver unknown): HDMI-A-1 connected",
                    "DRM: /dev/dri/card1 drives HDMI-A-1; opened instead of its /dev/fbN it sends the display only the"
                        + " rectangle that changed, while the program draws on (docs/drm.md). It needs the card free: no"
                        + " program holds it now (/sys/kernel/debug/dri/1/clients lists no master)",
                    "ready: /dev/fb0 (java -jar piframebuffer.jar show IMAGE /dev/fb0 is the quickest check)",
                    "")},
            {"vc4 KMS at 32", (Consumer<FakeSystem>) s -> bookworm(s).framebuffer(0, "vc4drmfb", 1920, 1080, 32)
                    .cmdline("console=tty1 video=HDMI-A-1:1920x1080M-32@60 rootwait"),
                1, String.join("\n",
                    "/dev/fb0: vc4drmfb, the Pi's display output under the vc4 KMS driver (DRM fbdev"
                        + " emulation)",
                    "  size: 1920x1080",
                    "  depth: 32 bpp, not drawable (this library draws 16 bpp); its format is chosen at boot"
                        + " and cannot change while it runs (fbset is refused): the kernel command line in effect"
                        + " asks for it with video=HDMI-A-1:1920x1080M-32@60; write"
                        + " video=HDMI-A-1:1920x1080M-16@60 instead in the kernel command line in"
                        + " /boot/firmware/cmdline.txt (its one line) and reboot (without a depth there vc4 gives"
                        + " 16 bits)",
                    "  updates: direct (the screen shows the mapped memory)",
                    "  access: yes",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    "")},
            {"fbtft panel beside HDMI", (Consumer<FakeSystem>) s -> bookworm(s).consoles(true)
                    .framebuffer(0, "vc4drmfb", 1920, 1080, 32).framebuffer(1, "fb_ili9341", 320, 240, 16),
                0, String.join("\n",
                    "/dev/fb0: vc4drmfb, the Pi's display output under the vc4 KMS driver (DRM fbdev"
                        + " emulation)",
                    "  size: 1920x1080",
                    "  depth: 32 bpp, not drawable (this library draws 16 bpp); its format is chosen at boot"
                        + " and cannot change while it runs (fbset is refused): vc4 chose it; ask for 16 bits by"
                        + " adding video=HDMI-A-1:1920x1080-16 to the kernel command line in"
                        + " /boot/firmware/cmdline.txt (its one line) and reboot",
                    "  updates: direct (the screen shows the mapped memory)",
                    "  access: yes",
                    "  console: fbcon draws the text console on it, and its text and cursor stay in your"
                        + " frames until drawn over; free it for every boot with fbcon=map:1 (the console on fb1"
                        + " instead) on the kernel command line in /boot/firmware/cmdline.txt, or until the next"
                        + " boot with echo 0 | sudo tee /sys/class/vtconsole/vtcon1/bind, or at least stop its"
                        + " cursor with echo 0 | sudo tee /sys/class/graphics/fbcon/cursor_blink",
                    "/dev/fb1: fb_ili9341, an fbtft panel driver (staging, SPI or parallel panels)",
                    "  size: 320x240",
                    "  depth: 16 bpp, drawable",
                    "  updates: deferred I/O (the driver sends the written pages to the screen some"
                        + " milliseconds later)",
                    "  access: yes",
                    "  console: not on it (fbcon draws on the first framebuffer)",
                    "ready: /dev/fb1 (java -jar piframebuffer.jar show IMAGE /dev/fb1 is the quickest check)",
                    "")},
            {"DRM panel", (Consumer<FakeSystem>) s -> bookworm(s).framebuffer(0, "panel-mipi-dbid", 320, 240, 32)
                    .file("/sys/class/drm/card0-SPI-1/status", "connected\n"),
                1, String.join("\n",
                    "/dev/fb0: panel-mipi-dbid, a small panel's DRM driver (fbdev emulation over a shadow"
                        + " buffer)",
                    "  size: 320x240",
                    "  depth: 32 bpp, not drawable (this library draws 16 bpp); its format is chosen at boot"
                        + " and cannot change while it runs (fbset is refused): the panel's DRM driver chose it;"
                        + " ask for 16 bits by adding video=SPI-1:320x240-16 to the kernel command line in"
                        + " /boot/firmware/cmdline.txt (its one line) and reboot",
                    "  updates: deferred I/O (the driver sends the written pages to the screen some"
                        + " milliseconds later)",
                    "  access: yes",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    "")},
            {"firmware framebuffer", (Consumer<FakeSystem>) s -> pi(s).file("/boot/config.txt", "\n")
                    .file("/boot/cmdline.txt", "console=tty1\n").cmdline("console=tty1").user(true, true)
                    .framebuffer(0, "BCM2708 FB", 1824, 984, 32),
                1, String.join("\n",
                    "/dev/fb0: BCM2708 FB, the Pi firmware's framebuffer (no KMS driver loaded)",
                    "  size: 1824x984",
                    "  depth: 32 bpp, not drawable (this library draws 16 bpp); set it with sudo fbset -fb"
                        + " /dev/fb0 -depth 16 (the firmware framebuffer accepts it; it lasts until the next"
                        + " boot), or for every boot put framebuffer_depth=16 in /boot/config.txt and reboot",
                    "  updates: direct (the screen shows the mapped memory)",
                    "  access: yes",
                    "  console: no framebuffer console (fbcon) on this system",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    "")},
            {"none", (Consumer<FakeSystem>) s -> bookworm(s), 1, String.join("\n",
                    "no framebuffer devices in /sys/class/graphics (only fbcon): the display's driver is not"
                        + " loaded; a panel needs its dtoverlay= line in /boot/firmware/config.txt (as its maker"
                        + " documents) and a reboot",
                    "")},
            // Off a Pi, where a program is written and tried first: no dtoverlay= advice, the dummy instead.
            {"a PC without framebuffers", (Consumer<FakeSystem>) s -> s.cmdline("BOOT_IMAGE=/vmlinuz quiet").fbcon()
                    .user(true, true), 1, String.join("\n",
                    "no framebuffer devices in /sys/class/graphics (only fbcon)",
                    NOT_A_PI,
                    "")},
            {"a PC's UEFI framebuffer", (Consumer<FakeSystem>) s -> s.cmdline("BOOT_IMAGE=/vmlinuz quiet").fbcon()
                    .consoles(false).user(true, true).framebuffer(0, "EFI VGA", 1920, 1080, 32),
                1, String.join("\n",
                    "/dev/fb0: EFI VGA, the framebuffer the firmware or boot loader set up (efifb)",
                    "  size: 1920x1080",
                    "  depth: 32 bpp, not drawable (this library draws 16 bpp); efifb keeps the mode UEFI set before"
                        + " Linux started (32 bits on nearly every machine) and cannot change it: a 16-bit framebuffer"
                        + " needs the display's own driver",
                    "  updates: direct (the screen shows the mapped memory)",
                    "  access: yes",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    NOT_A_PI,
                    "")},
            {"no permission", (Consumer<FakeSystem>) s -> bookworm(s).user(false, false)
                    .framebuffer(0, "vc4drmfb", 1920, 1080, 16).framebuffer(1, "fb_st7735r", 160, 128, 16),
                1, String.join("\n",
                    "/dev/fb0: vc4drmfb, the Pi's display output under the vc4 KMS driver (DRM fbdev"
                        + " emulation)",
                    "  size: 1920x1080",
                    "  depth: 16 bpp, drawable",
                    "  updates: direct (the screen shows the mapped memory)",
                    "  access: no; user pi may not read and write it (owner OWNER, group GROUP, mode"
                        + " -rw-rw----). Add the user to the group root: sudo usermod -aG root $USER, then log out"
                        + " and in again (a running session keeps its old groups)",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "/dev/fb1: fb_st7735r, an fbtft panel driver (staging, SPI or parallel panels)",
                    "  size: 160x128",
                    "  depth: 16 bpp, drawable",
                    "  updates: deferred I/O (the driver sends the written pages to the screen some"
                        + " milliseconds later)",
                    "  access: no; user pi may not read and write it (owner OWNER, group GROUP, mode"
                        + " -rw-rw----). Add the user to the group root: sudo usermod -aG root $USER, then log out"
                        + " and in again (a running session keeps its old groups)",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    "")},
            {"in the group, the node 640", (Consumer<FakeSystem>) s -> bookworm(s)
                    .framebuffer(0, "fb_st7735r", 160, 128, 16).mode("/dev/fb0", "rw-r-----"),
                1, String.join("\n",
                    "/dev/fb0: fb_st7735r, an fbtft panel driver (staging, SPI or parallel panels)",
                    "  size: 160x128",
                    "  depth: 16 bpp, drawable",
                    "  updates: deferred I/O (the driver sends the written pages to the screen some"
                        + " milliseconds later)",
                    "  access: no; user pi may not read and write it (owner OWNER, group GROUP, mode"
                        + " -rw-r-----). The user is in its group GROUP already, but the group may not write it:"
                        + " sudo chmod g+rw /dev/fb0 (a udev rule with MODE=\"0660\" makes this last across reboots)",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    "")},
            {"added to the group, not logged in again", (Consumer<FakeSystem>) s -> bookworm(s).user(false, true)
                    .framebuffer(0, "fb_st7735r", 160, 128, 16),
                1, String.join("\n",
                    "/dev/fb0: fb_st7735r, an fbtft panel driver (staging, SPI or parallel panels)",
                    "  size: 160x128",
                    "  depth: 16 bpp, drawable",
                    "  updates: deferred I/O (the driver sends the written pages to the screen some"
                        + " milliseconds later)",
                    "  access: no; user pi may not read and write it (owner OWNER, group GROUP, mode"
                        + " -rw-rw----). The user was added to the group GROUP, but this session started before:"
                        + " log out and in again (id shows the groups a session has)",
                    "  console: fbcon is unbound (/sys/class/vtconsole/vtcon1/bind is 0)",
                    "no framebuffer here is both drawable and open to this user: see the fixes above",
                    "")},
            {"console bound", (Consumer<FakeSystem>) s -> bookworm(s).consoles(true)
                    .cmdline("console=tty1 fbcon=map:1").framebuffer(0, "vc4drmfb", 1920, 1080, 16)
                    .framebuffer(1, "fb_st7735r", 160, 128, 16),
                0, String.join("\n",
                    "/dev/fb0: vc4drmfb, the Pi's display output under the vc4 KMS driver (DRM fbdev"
                        + " emulation)",
                    "  size: 1920x1080",
                    "  depth: 16 bpp, drawable",
                    "  updates: direct (the screen shows the mapped memory)",
                    "  access: yes",
                    "  console: not on it (fbcon draws on the framebuffers fbcon=map: names)",
                    "/dev/fb1: fb_st7735r, an fbtft panel driver (staging, SPI or parallel panels)",
                    "  size: 160x128",
                    "  depth: 16 bpp, drawable",
                    "  updates: deferred I/O (the driver sends the written pages to the screen some"
                        + " milliseconds later)",
                    "  access: yes",
                    "  console: fbcon draws the text console on it, and its text and cursor stay in your"
                        + " frames until drawn over; free it for every boot with fbcon=map:0 (the console on fb0"
                        + " instead) on the kernel command line in /boot/firmware/cmdline.txt, or until the next"
                        + " boot with echo 0 | sudo tee /sys/class/vtconsole/vtcon1/bind, or at least stop its"
                        + " cursor with echo 0 | sudo tee /sys/class/graphics/fbcon/cursor_blink",
                    "ready: /dev/fb0, /dev/fb1 (java -jar piframebuffer.jar show IMAGE /dev/fb0 is the"
                        + " quickest check)",
                    "")},
        };
        for (int i = 0; i < cases.length; i++) {
            FakeSystem system = new FakeSystem(dir.resolve("case" + i));
            @SuppressWarnings("unchecked")
            Consumer<FakeSystem> make = (Consumer<FakeSystem>) cases[i][1];
            make.accept(system);
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            int code;
            try (PrintStream out = new PrintStream(bytes, true, StandardCharsets.UTF_8)) {
                code = Doctor.report(system.root, out);
            }
            String report = bytes.toString(StandardCharsets.UTF_8).replace(system.root.toString(), "")
                    .replace("group " + system.nodeGroupName() + ",", "group GROUP,")
                    .replace("owner " + system.nodeOwnerName() + ",", "owner OWNER,")
                    .replace("group " + system.nodeGroupName() + " ", "group GROUP ");
            assertEquals(cases[i][3], report, (String) cases[i][0]);
            assertEquals(cases[i][2], code, (String) cases[i][0]);
        }
    }

    @Test
    void showWithoutADeviceWhereThereIsNoFramebufferSuggestsTheDummy() throws Exception {
        Path image = dir.resolve("photo.png");
        ImageIO.write(new BufferedImage(2, 2, BufferedImage.TYPE_INT_RGB), "png", image.toFile());
        String dummy = ", so show has no device to show " + image + " on: give a dummy device, and watch it in a window "
                + "with java -Dorg.zarvo.pi.framebuffer.dummy=window -jar piframebuffer.jar show " + image
                + " dummy_320x240";
        FakeSystem pc = new FakeSystem(dir.resolve("pc")).fbcon();
        IOException e = assertThrows(IOException.class,
                () -> Show.run(List.of(image.toString()), System.out, Startup.AS_GIVEN, pc.root));
        assertEquals("no framebuffer devices in " + pc.path("/sys/class/graphics") + " (only fbcon)" + dummy,
                e.getMessage());
        // A device named is tried as ever, and a machine with a framebuffer keeps /dev/fb0 as the default
        // (this machine's, which must not be drawn on: tried only where there is none).
        CommandRun named = run("show", image.toString(), "dummy_4x4");
        assertEquals(0, named.code, named.err);
        if (!Files.exists(Path.of("/dev/fb0"))) {
            FakeSystem board = bookworm(new FakeSystem(dir.resolve("board"))).framebuffer(0, "fb_ili9341", 320, 240, 16);
            e = assertThrows(IOException.class, () -> Show.run(List.of(image.toString()), System.out, Startup.AS_GIVEN, board.root));
            assertTrue(e.getMessage().startsWith("cannot open framebuffer device /dev/fb0: "), e.getMessage());
        }
        // The jar on this machine, when it has no framebuffer: the same message, exit code 1.
        if (FrameBufferInfo.list().isEmpty()) {
            CommandRun result = run("show", image.toString());
            assertEquals(1, result.code);
            assertEquals("piframebuffer: " + FrameBufferInfo.describeEmptyListing(Path.of("/")) + dummy + "\n",
                    result.err);
        }
    }
}
