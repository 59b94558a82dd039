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
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.zarvo.pi.framebuffer.FakeSystem;
import org.zarvo.pi.framebuffer.Rgb565;

/** capture on files standing in for framebuffer nodes, described by a sysfs tree made by the test. */
class CaptureTest {

    private static final int W = 37;
    private static final int H = 23;
    /** Bytes no pixel is made of: padding and rows above the panned screen hold them. */
    private static final byte JUNK = (byte) 0xA5;

    @TempDir
    Path dir;

    /** A colour per pixel that differs in every channel between neighbours. */
    private static int colour(int x, int y) {
        return ((x * 37 + y * 11) & 0xFF) << 16 | ((x * 5 + y * 53) & 0xFF) << 8 | ((x * 71) ^ (y * 3)) & 0xFF;
    }

    /** The memory of a little-endian framebuffer showing colour(), rows of stride bytes, panY rows down. */
    private static byte[] memory(int depth, int stride, int panY) {
        byte[] memory = new byte[stride * (H + panY)];
        Arrays.fill(memory, JUNK);
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                int c = colour(x, y);
                int at = (y + panY) * stride + x * depth / 8;
                if (depth == 16) {
                    int v = (c >> 19 & 0x1F) << 11 | (c >> 10 & 0x3F) << 5 | (c >> 3 & 0x1F);
                    memory[at] = (byte) v;
                    memory[at + 1] = (byte) (v >> 8);
                } else {
                    memory[at] = (byte) c;
                    memory[at + 1] = (byte) (c >> 8);
                    memory[at + 2] = (byte) (c >> 16);
                    if (depth == 32) memory[at + 3] = (byte) 0xFF;
                }
            }
        }
        return memory;
    }

    /** What the screen shows of colour() at the depth: 5-6-5 widened by repeating the top bits. */
    private static int shown(int c, int depth) {
        if (depth != 16) return c;
        int r = c >> 19 & 0x1F;
        int g = c >> 10 & 0x3F;
        int b = c >> 3 & 0x1F;
        return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
    }

    private FakeSystem panel(int depth, int stride, int panY, byte[] memory) {
        FakeSystem system = new FakeSystem(dir.resolve("system"));
        system.framebuffer(1, "fb_test", W, H + panY, depth, memory)
                .file("/sys/class/graphics/fb1/mode", "U:" + W + "x" + H + "p-60\n")
                .file("/sys/class/graphics/fb1/stride", stride + "\n")
                .file("/sys/class/graphics/fb1/pan", "0," + panY + "\n");
        return system;
    }

    private static String capture(FakeSystem system, String device, Path png) throws Exception {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (PrintStream out = new PrintStream(bytes, true, StandardCharsets.UTF_8)) {
            assertEquals(0, Capture.run(List.of(device, png.toString()), out, system.root));
        }
        return bytes.toString(StandardCharsets.UTF_8).replace(system.root.toString(), "");
    }

    @ParameterizedTest
    @CsvSource({
        // depth, bytes of padding after each row, rows panned
        "16, 0, 0",
        "16, 6, 0",
        "16, 2, 5",
        "24, 0, 0",
        "24, 5, 3",
        "32, 0, 0",
        "32, 64, 2",
    })
    void theCaptureHoldsWhatTheScreenShowsRowByRowByTheStride(int depth, int padding, int panY) throws Exception {
        int stride = W * depth / 8 + padding;
        FakeSystem system = panel(depth, stride, panY, memory(depth, stride, panY));
        Path png = dir.resolve("shot.png");
        String device = padding == 0 ? system.path("/dev/fb1").toString() : "driver:fb_test";
        assertEquals("/dev/fb1 (fb_test, " + W + "x" + H + ", " + depth + " bpp, rows of " + stride
                + " bytes) captured to " + png + "\n", capture(system, device, png));
        BufferedImage shot = ImageIO.read(png.toFile());
        assertEquals(W, shot.getWidth());
        assertEquals(H, shot.getHeight());
        List<String> wrong = new ArrayList<>();
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                int got = shot.getRGB(x, y) & 0xFFFFFF;
                int expected = shown(colour(x, y), depth);
                if (got != expected) {
                    wrong.add(x + "," + y + ": " + Integer.toHexString(got) + " not " + Integer.toHexString(expected));
                }
            }
        }
        assertEquals(List.of(), wrong.subList(0, Math.min(5, wrong.size())));
    }

    @Test
    void sixteenBitPixelsWidenAsAScreendumpShowsThem() {
        // 5-6-5 word, the 8-bit channels a screendump shows (pixman repeats the top bits)
        int[][] cases = {
            {0x0000, 0x000000}, {0xFFFF, 0xFFFFFF}, {0xF800, 0xFF0000}, {0x07E0, 0x00FF00}, {0x001F, 0x0000FF},
            {0x8410, 0x848284}, {0x11AA, 0x103452}, {0x0821, 0x080408},
        };
        for (int[] c : cases) {
            byte[] word = {(byte) c[0], (byte) (c[0] >> 8)};
            int got = Capture.decode(word, 1, 1, 2, 16).getRGB(0, 0) & 0xFFFFFF;
            assertEquals(Integer.toHexString(c[1]), Integer.toHexString(got), Integer.toHexString(c[0]));
        }
    }

    /**
     * What capture reads back from a 16-bit panel is the colour the library's dummy window shows
     * for the same pixel, and narrows to the word it read: every word, in one 256x256 screen.
     */
    @Test
    void everyWordReadsBackAsTheColourTheDummysWindowShows() {
        byte[] memory = new byte[2 * 0x10000];
        for (int word = 0; word <= 0xFFFF; word++) {
            memory[2 * word] = (byte) word;
            memory[2 * word + 1] = (byte) (word >> 8);
        }
        BufferedImage screen = Capture.decode(memory, 256, 256, 512, 16);
        List<String> differing = new ArrayList<>();
        for (int word = 0; word <= 0xFFFF && differing.size() < 5; word++) {
            int captured = screen.getRGB(word % 256, word / 256) & 0xFFFFFF;
            if (Rgb565.toWord(captured) != word || Rgb565.shown(captured) != captured) {
                differing.add(Integer.toHexString(word) + ": " + Integer.toHexString(captured) + " captured, "
                        + Integer.toHexString(Rgb565.shown(captured)) + " shown");
            }
        }
        assertEquals(List.of(), differing);
    }

    @Test
    void whatCannotBeCapturedIsNamed() throws IOException {
        int stride = W * 2;
        FakeSystem system = panel(16, stride, 0, new byte[stride * H - 1]);
        system.framebuffer(2, "fb_mono", W, H, 1, new byte[stride * H]);
        String d = system.path("/dev").toString();
        Path png = dir.resolve("shot.png");
        // device, message
        String[][] cases = {
            {d + "/fb1", "cannot capture " + d + "/fb1: it holds " + (stride * H - 1) + " bytes, and the screen takes "
                    + stride * H},
            {d + "/fb2", "cannot capture " + d + "/fb2: it is set to 1 bits per pixel; capture reads 16, 24 and 32"},
            {d + "/fb7", "cannot capture " + d + "/fb7: it is none of the framebuffers in " + system.root
                    + "/sys/class/graphics (" + d + "/fb1, " + d + "/fb2)"},
            {"driver:fb_ili9341", "no framebuffer has the driver \"fb_ili9341\". Framebuffer devices of this machine: "
                    + d + "/fb1 (fb_test), " + d + "/fb2 (fb_mono)."},
        };
        for (String[] c : cases) {
            IOException e = assertThrows(IOException.class, () -> Capture.run(List.of(c[0], png.toString()),
                    new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), system.root), c[0]);
            assertEquals(c[1], e.getMessage());
        }
        IOException e = assertThrows(IOException.class, () -> Capture.run(List.of("driver:fb_test",
                dir.resolve("no/such/folder/shot.png").toString()), System.out, system.root));
        assertEquals("cannot write " + dir.resolve("no/such/folder/shot.png") + ": there is no folder "
                + dir.resolve("no/such/folder") + " (mkdir -p " + dir.resolve("no/such/folder") + " makes it)",
                e.getMessage());
        UsageException usage = assertThrows(UsageException.class, () -> Capture.run(List.of("driver:fb_test"),
                System.out, system.root));
        assertEquals("capture needs a DEVICE and a FILE.png", usage.getMessage());
    }

    /** A card's buffer belongs to the program holding it; what is on screen otherwise is its fbdev node's. */
    @Test
    void aCardIsRefusedWithItsFramebufferNodeOrShowsPngWhereItHasNone() throws IOException {
        FakeSystem system = panel(16, W * 2, 0, new byte[W * 2 * H]);
        system.framebuffer(3, "cirrusdrmfb", W, H, 16).drmCard(0, 3, "pci0000:00/0000:00:02.0", "VGA-1")
                .file("/dev/dri/card0", "").file("/sys/class/drm/card1/dev", "226:1\n").file("/dev/dri/card1", "")
                .file("/sys/module/gud/refcnt", "1\n").file("/sys/bus/usb/drivers/gud/uevent", "");
        Path gud = system.path("/sys/bus/usb/drivers/gud");
        Files.createSymbolicLink(gud.resolve("module"), system.path("/sys/module/gud"));
        Files.createSymbolicLink(Files.createDirectories(system.path("/sys/devices/usb1/1-1")).resolve("driver"), gud);
        Files.createSymbolicLink(system.path("/sys/class/drm/card1/device"), system.path("/sys/devices/usb1/1-1"));
        String d = system.path("/dev").toString();
        Path png = dir.resolve("shot.png");
        String withEmulation = ": it is a DRM card, and capture reads a framebuffer node; capture the card's " + d
                + "/fb3 instead (its fbdev emulation, on screen while no program holds the card), or keep the frame "
                + "show pushes with show IMAGE ";
        // device, message
        String[][] cases = {
            {d + "/dri/card0", "cannot capture " + d + "/dri/card0" + withEmulation + d + "/dri/card0 --png FILE"},
            {d + "/dri/card0:VGA-1", "cannot capture " + d + "/dri/card0:VGA-1" + withEmulation + d
                    + "/dri/card0:VGA-1 --png FILE"},
            {d + "/dri/card1", "cannot capture " + d + "/dri/card1: it is a DRM card, and capture reads a framebuffer "
                    + "node; this card has none (no /dev/fbN shares its device: its fbdev emulation is off), so keep "
                    + "the frame show pushes with show IMAGE " + d + "/dri/card1 --png FILE"},
            {"driver:gud", "cannot capture driver:gud: it is a DRM card, and capture reads a framebuffer node; this "
                    + "card has none (no /dev/fbN shares its device: its fbdev emulation is off), so keep the frame "
                    + "show pushes with show IMAGE driver:gud --png FILE"},
        };
        for (String[] c : cases) {
            IOException e = assertThrows(IOException.class, () -> Capture.run(List.of(c[0], png.toString()),
                    new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), system.root), c[0]);
            assertEquals(c[1], e.getMessage());
        }
        // A node called card2 outside a dri folder, and one without a sysfs entry, are no cards.
        system.file("/dev/card2", "").file("/dev/dri/card2", "");
        for (String node : new String[] {d + "/card2", d + "/dri/card2"}) {
            IOException e = assertThrows(IOException.class, () -> Capture.run(List.of(node, png.toString()),
                    new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8), system.root), node);
            assertTrue(e.getMessage().startsWith("cannot capture " + node + ": it is none of the framebuffers"),
                    e.getMessage());
        }
    }
}
