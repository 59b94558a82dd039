package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** The listing read from a fake sysfs tree laid out as the kernel's fbdev class writes it. */
class FrameBufferInfoTest {

    @TempDir
    Path root;

    private Path sys() {
        return root.resolve("sys/class/graphics");
    }

    private Path dev() {
        return root.resolve("dev");
    }

    /** Writes the attributes given as name, value pairs; a null value leaves the file out. */
    private void entry(String fb, String... attributes) throws IOException {
        Path dir = Files.createDirectories(sys().resolve(fb));
        for (int i = 0; i < attributes.length; i += 2) {
            if (attributes[i + 1] != null) {
                Files.write(dir.resolve(attributes[i]), attributes[i + 1].getBytes(StandardCharsets.UTF_8));
            }
        }
    }

    private void node(String fb) throws IOException {
        Files.createDirectories(dev());
        Files.createFile(dev().resolve(fb));
    }

    @Test
    void everyFramebufferIsListedInNumberOrderWithItsVisibleSizeAndDepth() throws IOException {
        // HDMI through DRM: one mode, a virtual size twice as tall for page flipping, 32 bpp.
        entry("fb0", "name", "vc4drmfb\n", "mode", "\n", "modes", "U:1920x1080p-60\n",
                "virtual_size", "1920,2160\n", "bits_per_pixel", "32\n");
        // An SPI panel: no mode at all, the virtual size is the panel's.
        entry("fb1", "name", "fb_ili9341\n", "virtual_size", "320,240\n", "bits_per_pixel", "16\n");
        // The current mode wins over the list and over the virtual size.
        entry("fb2", "name", "simple\n", "mode", "U:800x480p-60\n", "modes", "U:1024x768p-60\nU:800x480p-60\n",
                "virtual_size", "1024,768\n", "bits_per_pixel", "16\n");
        // A listed mode larger than the virtual size is not the one shown.
        entry("fb3", "name", "odd\n", "modes", "U:1920x1080p-0\n", "virtual_size", "640,480\n",
                "bits_per_pixel", "16\n");
        // fbset 1920x1080, then 1280x720, then back: the kernel lists the newest mode first and keeps
        // it there; the one as wide as the virtual size is the one shown.
        entry("fb4", "name", "cirrusfb\n", "modes", "U:1280x720p-60\nU:1920x1080p-60\n",
                "virtual_size", "1920,1080\n", "bits_per_pixel", "16\n");
        // Attributes missing or garbled read as nothing rather than failing the listing.
        entry("fb10", "virtual_size", "wide,tall\n", "bits_per_pixel", "lots\n");
        entry("fbcon", "name", "not a framebuffer\n");
        entry("fb", "name", "neither\n");
        node("fb0");
        node("fb1");
        node("fb10");

        List<String> got = new ArrayList<>();
        for (FrameBufferInfo info : FrameBufferInfo.list(sys(), dev())) got.add(info.toString());
        String d = dev().toString();
        assertEquals(List.of(
                d + "/fb0 (vc4drmfb) 1920x1080, 32 bpp, not drawable (needs 16 bpp), accessible",
                d + "/fb1 (fb_ili9341) 320x240, 16 bpp, drawable, accessible",
                d + "/fb2 (simple) 800x480, 16 bpp, drawable, no access",
                d + "/fb3 (odd) 640x480, 16 bpp, drawable, no access",
                d + "/fb4 (cirrusfb) 1920x1080, 16 bpp, drawable, no access",
                d + "/fb10 0x0, 0 bpp, not drawable (needs 16 bpp), accessible"), got);

        FrameBufferInfo panel = FrameBufferInfo.list(sys(), dev()).get(1);
        assertEquals(d + "/fb1", panel.getPath());
        assertEquals("fb_ili9341", panel.getDriverName());
        assertEquals(320, panel.getWidth());
        assertEquals(240, panel.getHeight());
        assertEquals(16, panel.getBitsPerPixel());
        assertTrue(panel.isDrawable());
        assertTrue(panel.isAccessible());
    }

    @Test
    void aMachineWithoutFramebuffersOrWithoutSysfsListsNone() throws IOException {
        assertEquals(List.of(), FrameBufferInfo.list(sys(), dev()), "no /sys/class/graphics");
        entry("fbcon", "name", "fbcon\n");
        assertEquals(List.of(), FrameBufferInfo.list(sys(), dev()), "only the console entry");
    }

    @Test
    void aPanelIsFoundByItsDriverAndNoneOrTwoAreNamedWithWhatExists() throws Exception {
        FakeSystem system = new FakeSystem(root.resolve("system"));
        system.framebuffer(0, "vc4drmfb", 1920, 1080, 16).framebuffer(1, "fb_ili9341", 320, 240, 16)
                .framebuffer(2, "fb_st7735r", 160, 128, 16).framebuffer(3, "fb_st7735r", 160, 128, 16);
        List<FrameBufferInfo> devices = FrameBufferInfo.list(system.root);
        String d = system.path("/dev").toString();
        assertEquals(d + "/fb1", FrameBufferInfo.findByDriver("fb_ili9341", devices).getPath());
        String all = "Framebuffer devices of this machine: " + d + "/fb0 (vc4drmfb), " + d + "/fb1 (fb_ili9341), " + d
                + "/fb2 (fb_st7735r), " + d + "/fb3 (fb_st7735r).";
        // driver, message
        String[][] cases = {
            {"fb_st7735r", "2 framebuffers have the driver \"fb_st7735r\": " + d + "/fb2 and " + d + "/fb3; name the "
                    + "one meant by its path"},
            {"fb_ili9486", "no framebuffer has the driver \"fb_ili9486\". " + all},
            {"fb_ili", "no framebuffer has the driver \"fb_ili\". " + all},
            {"FB_ILI9341", "no framebuffer has the driver \"FB_ILI9341\". " + all},
        };
        for (String[] c : cases) {
            FrameBufferException e = assertThrows(FrameBufferException.class,
                    () -> FrameBufferInfo.findByDriver(c[0], devices), c[0]);
            assertEquals(c[1], e.getMessage());
            assertEquals("driver:" + c[0], e.getDeviceName());
            assertEquals(FrameBufferException.CANNOT_OPEN, e.getErrorCode());
        }
        // The same through open, on this machine's own framebuffers.
        FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open("driver:fb_none"));
        assertTrue(e.getMessage().startsWith("no framebuffer has the driver \"fb_none\". "), e.getMessage());
        // With none at all, what /sys/class/graphics holds and what to do, as for a missing node.
        if (FrameBufferInfo.list().isEmpty()) {
            assertTrue(e.getMessage().matches("no framebuffer has the driver \"fb_none\". This machine has no "
                    + "framebuffer devices in /sys/class/graphics \\(.+\\): is the display's driver loaded\\?"),
                    e.getMessage());
        } else {
            assertTrue(e.getMessage().contains("Framebuffer devices of this machine: "), e.getMessage());
        }
    }

    /**
     * The listing of this machine's own sysfs and /dev is every framebuffer the kernel registered,
     * as /proc/fb names them apart from sysfs: its number and its driver's id, in number order.
     * The fixture tests above cover the listing where the machine has none to show.
     */
    @Test
    void theMachinesOwnListingIsEveryFramebufferTheKernelRegistered() throws IOException {
        Path procFb = Paths.get("/proc/fb");
        List<String> registered = Files.isReadable(procFb) ? Files.readAllLines(procFb, StandardCharsets.UTF_8) : List.of();
        assumeFalse(registered.isEmpty(), "this machine has no framebuffer (" + (Files.exists(procFb)
                ? "/proc/fb lists none" : "no /proc/fb: the kernel has no fbdev") + ")");
        assumeTrue(Files.isDirectory(Paths.get("/sys/class/graphics")),
                "/proc/fb lists framebuffers, but sysfs is not mounted here (a container), where the listing is empty");
        List<String> expected = new ArrayList<>();
        for (String line : registered) {
            String[] numberAndId = line.trim().split(" ", 2);
            expected.add("/dev/fb" + numberAndId[0] + " (" + (numberAndId.length > 1 ? numberAndId[1].trim() : "") + ")");
        }
        List<String> got = new ArrayList<>();
        for (FrameBufferInfo info : FrameBufferInfo.list()) got.add(info.getPath() + " (" + info.getDriverName() + ")");
        assertEquals(expected, got, "/proc/fb: " + registered);
    }

    @Test
    void aDrmDriverIsFoundByItsOwnNameAsByItsEmulationsCutName() throws Exception {
        FakeSystem system = new FakeSystem(root.resolve("system"));
        system.framebuffer(0, "vc4drmfb", 1920, 1080, 16).framebuffer(1, "panel-mipi-dbid", 320, 240, 16)
                .framebuffer(2, "ili9341drmfb", 320, 240, 16).framebuffer(3, "fb_st7735r", 160, 128, 16);
        List<FrameBufferInfo> devices = FrameBufferInfo.list(system.root);
        String d = system.path("/dev").toString();
        // driver as a program names it, the node
        String[][] cases = {
            {"vc4", "/fb0"}, {"vc4drmfb", "/fb0"}, {"panel-mipi-dbi", "/fb1"}, {"panel-mipi-dbid", "/fb1"},
            {"ili9341", "/fb2"}, {"ili9341drmfb", "/fb2"}, {"fb_st7735r", "/fb3"},
        };
        for (String[] c : cases) assertEquals(d + c[1], FrameBufferInfo.findByDriver(c[0], devices).getPath(), c[0]);
        // fbtft's panel is no DRM emulation: its name is its driver's whole name.
        for (String other : new String[] {"st7735r", "panel-mipi", "vc"}) {
            assertThrows(FrameBufferException.class, () -> FrameBufferInfo.findByDriver(other, devices), other);
        }
    }

    /**
     * A DRM card as sysfs links it: its device, the bus driver bound to that and the driver's
     * module, the connectors given as NAME=connected or NAME=disconnected, and the fbdev
     * emulation fbN sharing the device where fb is not negative.
     */
    private static void card(FakeSystem system, int n, String driver, String module, int fb, String... connectors)
            throws IOException {
        Path device = Files.createDirectories(system.path("/sys/devices/platform/gpu" + n));
        Path drivers = Files.createDirectories(system.path("/sys/bus/platform/drivers/" + driver));
        if (!Files.exists(drivers.resolve("module"))) {
            Files.createSymbolicLink(drivers.resolve("module"), Files.createDirectories(system.path("/sys/module/"
                    + module)));
        }
        Files.createSymbolicLink(device.resolve("driver"), drivers);
        List<String> entries = new ArrayList<>(List.of("/sys/class/drm/card" + n));
        if (fb >= 0) entries.add("/sys/class/graphics/fb" + fb);
        for (String entry : entries) {
            Files.createDirectories(system.path(entry));
            Files.createSymbolicLink(system.path(entry + "/device"), device);
        }
        system.file("/sys/class/drm/card" + n + "/dev", "226:" + n + "\n");
        for (String connector : connectors) {
            String[] status = connector.split("=");
            system.file("/sys/class/drm/card" + n + "-" + status[0] + "/status", status[1] + "\n");
        }
    }

    /** A kernel without fbdev nodes, or a DRM driver without emulation: driver:NAME finds the card. */
    @Test
    void aDriverThatNoFramebufferHasLeadsToItsOneCard() throws Exception {
        FakeSystem system = new FakeSystem(root.resolve("system"));
        system.framebuffer(0, "vc4drmfb", 1920, 1080, 16);
        card(system, 0, "v3d", "v3d", -1);
        card(system, 1, "vc4-drm", "vc4", 0, "HDMI-A-1=connected", "HDMI-A-2=disconnected");
        card(system, 2, "panel-mipi-dbi-spi", "panel_mipi_dbi", -1, "SPI-1=connected");
        card(system, 3, "gud", "gud", -1, "USB-1=connected");
        card(system, 4, "gud", "gud", -1, "USB-2=connected");
        card(system, 5, "udl", "udl", -1, "DVI-I-1=disconnected");
        card(system, 6, "udl", "udl", -1, "DVI-I-2=connected");
        Machine machine = Machine.under(system.root);
        String d = system.path("/dev").toString();
        // driver as a program names it, the node it opens
        String[][] found = {
            {"vc4", "/fb0"},  // the framebuffer, as before there were cards
            {"vc4drmfb", "/fb0"},
            {"vc4-drm", "/dri/card1"},
            {"panel-mipi-dbi", "/dri/card2"},
            {"panel_mipi_dbi", "/dri/card2"},
            {"panel-mipi-dbi-spi", "/dri/card2"},
            {"v3d", "/dri/card0"},  // the one card of its driver, display or not: its open says it renders only
            {"udl", "/dri/card6"},  // of two, the one with a display
        };
        for (String[] c : found) assertEquals(d + c[1], FrameBufferInfo.nodeOfDriver(c[0], machine), c[0]);
        // driver, message
        String[][] refused = {
            {"gud", "2 DRM cards with a display have the driver \"gud\": " + d + "/dri/card3 and " + d
                    + "/dri/card4; name the one meant by its path"},
            {"fb_ili9341", "no framebuffer or DRM card has the driver \"fb_ili9341\". Framebuffer devices of this "
                    + "machine: " + d + "/fb0 (vc4drmfb). DRM cards of this machine: " + d + "/dri/card0 (v3d), " + d
                    + "/dri/card1 (vc4-drm, module vc4), " + d + "/dri/card2 (panel-mipi-dbi-spi, module "
                    + "panel_mipi_dbi), " + d + "/dri/card3 (gud), " + d + "/dri/card4 (gud), " + d + "/dri/card5 (udl), "
                    + d + "/dri/card6 (udl)."},
            {"panel-mipi", "no framebuffer or DRM card has the driver \"panel-mipi\". "},
        };
        for (String[] c : refused) {
            FrameBufferException e = assertThrows(FrameBufferException.class,
                    () -> FrameBufferInfo.nodeOfDriver(c[0], machine), c[0]);
            assertTrue(e.getMessage().startsWith(c[1]), e.getMessage());
            assertEquals("driver:" + c[0], e.getDeviceName());
            assertEquals(FrameBufferException.CANNOT_OPEN, e.getErrorCode());
        }
    }

    @Test
    void aNullArgumentIsNamedAsOpenNamesIt() {
        assertEquals("deviceName", assertThrows(NullPointerException.class, () -> FrameBuffer.open((String) null))
                .getMessage());
        List<FrameBufferInfo> none = List.of();
        // call, the argument's name
        Object[][] cases = {
            {(Executable) () -> FrameBufferInfo.list(null), "root"},
            {(Executable) () -> FrameBufferInfo.findByDriver(null), "driverName"},
            {(Executable) () -> FrameBufferInfo.findByDriver(null, none), "driverName"},
            {(Executable) () -> FrameBufferInfo.findByDriver("vc4", null), "devices"},
            {(Executable) () -> FrameBufferInfo.describeEmptyListing(null), "root"},
        };
        for (Object[] c : cases) {
            NullPointerException e = assertThrows(NullPointerException.class,
                    (Executable) c[0], (String) c[1]);
            assertEquals(c[1], e.getMessage());
        }
    }

    @Test
    void deferredIoIsSaidOfTheDriversThatSendTheirMemoryLater() {
        FakeSystem system = new FakeSystem(root.resolve("system"));
        // driver, whether it uses deferred I/O
        Object[][] cases = {
            {"vc4drmfb", false}, {"BCM2708 FB", false}, {"EFI VGA", false}, {"simple", false}, {"VESA VGA", false},
            {"simpledrmdrmfb", true}, {"simpledrm", true}, {"panel-mipi-dbid", true}, {"fb_ili9341", true},
            {"bochsdrmfb", true},
        };
        for (int i = 0; i < cases.length; i++) system.framebuffer(i, (String) cases[i][0], 640, 480, 32);
        List<FrameBufferInfo> devices = FrameBufferInfo.list(system.root);
        for (int i = 0; i < cases.length; i++) {
            assertEquals(cases[i][1], devices.get(i).isDeferredIo(), devices.get(i).toString());
        }
        // simpledrm stays what it is: the mode the boot loader set, kept.
        assertEquals("the framebuffer the firmware or boot loader set up (simpledrm)",
                devices.get(5).getDriverDescription());
    }
}
