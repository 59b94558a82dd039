package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.reflect.Method;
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
import org.junit.jupiter.params.provider.ValueSource;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/** The jar's command line, run in this JVM on dummy devices: what it prints and its exit codes. */
class CommandLineTest {

    @TempDir
    Path dir;

    /** What one command line did. */
    private static final class Result {
        final int code;
        final String out;
        final String err;

        Result(int code, String out, String err) {
            this.code = code;
            this.out = out;
            this.err = err;
        }

        @Override
        public String toString() {
            return "exit " + code + "\nstdout:\n" + out + "stderr:\n" + err;
        }
    }

    private static Result run(String... args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int code;
        try (PrintStream o = new PrintStream(out, true, StandardCharsets.UTF_8);
                PrintStream e = new PrintStream(err, true, StandardCharsets.UTF_8)) {
            code = Main.run(Arrays.asList(args), o, e);
        }
        return new Result(code, out.toString(StandardCharsets.UTF_8), err.toString(StandardCharsets.UTF_8));
    }

    /** Splits a command line written with | between the arguments (no spaces: names can hold them). */
    private String[] words(String line) {
        return line.isEmpty() ? new String[0] : line.replace("DIR", dir.toString()).split("\\|");
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "--help", "-h", "help", "show|--help", "demo|dummy_8x8|--help"})
    void helpNamesEveryCommandOnStandardOutput(String line) {
        Result result = run(words(line));
        assertEquals(0, result.code, result.toString());
        assertEquals("", result.err);
        assertTrue(result.out.startsWith("usage: java -jar piframebuffer.jar COMMAND [ARGUMENTS]\n"), result.out);
        for (String command : List.of("\n  list ", "\n  show IMAGE [DEVICE] ", "\n  demo [DEVICE] ", "exit status")) {
            assertTrue(result.out.contains(command), command);
        }
    }

    @ParameterizedTest
    @CsvSource(delimiter = ';', value = {
        // command line;                 exit; on standard error
        "frobnicate;                      2;    unknown command: frobnicate",
        "fb0;                             2;    unknown command: fb0",
        "list|extra;                      2;    unexpected argument: extra",
        "show;                            2;    show needs an IMAGE file",
        "show|a.png|dummy_4x4|extra;      2;    unexpected argument: extra",
        "show|a.png|--fit;                2;    unknown option: --fit",
        "demo|--frames;                   2;    --frames needs a value",
        "demo|--frames|0;                 2;    --frames needs a positive number, not 0",
        "demo|--frames|many;              2;    --frames needs a positive number, not many",
        "dummy_8x8|--frames|-3;           2;    --frames needs a positive number, not -3",
        "demo|dummy_8x8|dummy_9x9;        2;    unexpected argument: dummy_9x9",
        "demo|fb1;                        2;    /dev/fb1",
        "demo|dummy_0x0;                  2;    dummy_0x0",
        "demo|DIR/no-such-fb9;            1;    cannot open framebuffer device DIR/no-such-fb9",
        "show|DIR/missing.png|dummy_8x8;  1;    cannot read DIR/missing.png: no such file",
        "show|DIR;                        1;    cannot read DIR: not a file",
    })
    void aWrongCommandLineSaysWhatIsWrongOnStandardError(String line, int code, String message) {
        Result result = run(words(line));
        assertEquals(code, result.code, result.toString());
        assertEquals("", result.out);
        assertTrue(result.err.startsWith("piframebuffer: "), result.err);
        assertTrue(result.err.contains(message.replace("DIR", dir.toString())), result.toString());
        // A usage line under a command line that is wrong, not under what the device or file said.
        assertEquals(code == 2 && !line.startsWith("demo|fb1") && !line.startsWith("demo|dummy_0x0"),
                result.err.contains("\nusage: java -jar piframebuffer.jar "), result.err);
    }

    @Test
    void aFileImageIoCannotReadIsNamed() throws IOException {
        Path text = Files.writeString(dir.resolve("notes.png"), "not a picture");
        Result result = run("show", text.toString(), "dummy_8x8");
        assertEquals(1, result.code, result.toString());
        assertEquals("piframebuffer: cannot read " + text
                + ": not an image this JVM reads (PNG, JPEG, GIF, BMP, TIFF)\n", result.err);
    }

    @Test
    void listOnThisMachine() {
        Result result = run("list");
        assertEquals(0, result.code, result.toString());
        List<FrameBufferInfo> devices = FrameBufferInfo.list();
        if (devices.isEmpty()) {
            assertEquals("no framebuffer devices\n", result.out);
        } else {
            for (FrameBufferInfo info : devices) assertTrue(result.out.contains("\n" + info.getPath() + " "), result.out);
        }
    }

    /** A fake sysfs entry: fbN with the attribute files given as name=value pairs. */
    private void sysfsEntry(Path sys, int index, String... attributes) throws IOException {
        Path entry = Files.createDirectories(sys.resolve("fb" + index));
        for (String attribute : attributes) {
            String[] pair = attribute.split("=", 2);
            Files.writeString(entry.resolve(pair[0]), pair[1] + "\n");
        }
    }

    @SuppressWarnings("unchecked")
    private static List<FrameBufferInfo> listOf(Path sys, Path dev) throws Exception {
        Method list = FrameBufferInfo.class.getDeclaredMethod("list", Path.class, Path.class);
        list.setAccessible(true);
        return (List<FrameBufferInfo>) list.invoke(null, sys, dev);
    }

    @Test
    void listShowsEachDeviceAndTheFixForWhatStopsIt() throws Exception {
        Path sys = Files.createDirectories(dir.resolve("sys"));
        Path dev = Files.createDirectories(dir.resolve("dev"));
        sysfsEntry(sys, 0, "name=vc4drmfb", "bits_per_pixel=32", "virtual_size=1920,1080", "mode=U:1920x1080p-60");
        sysfsEntry(sys, 1, "name=fb_ili9341", "bits_per_pixel=16", "virtual_size=320,240");
        sysfsEntry(sys, 2);
        Files.createFile(dev.resolve("fb1")); // readable and writable here; fb0 and fb2 have no node
        String table = Listing.table(listOf(sys, dev));
        assertEquals(String.join("\n",
                "device     driver      resolution  depth   drawable  access",
                dev + "/fb0  vc4drmfb    1920x1080   32 bpp  no        no",
                dev + "/fb1  fb_ili9341  320x240     16 bpp  yes       yes",
                dev + "/fb2  ?           ?           ?       no        no",
                "drawable no: this library draws 16 bits per pixel only; set the depth with",
                "  fbset -fb /dev/fbN -depth 16 (or the panel's or board's 16-bit setting)",
                "access no: you may not read and write the node; add yourself to its group",
                "  (ls -l /dev/fbN shows it, usually video): sudo usermod -aG video $USER, then log in again",
                "").replace("device     ", "device" + " ".repeat(dev.toString().length() + "/fb0".length() + 2 - "device".length())),
                table);
    }

    /** An image of two halves side by side, red and blue, as a PNG file. */
    private Path twoHalves(int width, int height) throws IOException {
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = image.createGraphics();
        g.setColor(Color.RED);
        g.fillRect(0, 0, width / 2, height);
        g.setColor(Color.BLUE);
        g.fillRect(width / 2, 0, width - width / 2, height);
        g.dispose();
        Path file = dir.resolve("halves-" + width + "x" + height + ".png");
        ImageIO.write(image, "png", file.toFile());
        return file;
    }

    /**
     * An image scaled up or down to fit, centred: the frame sent (written with --png) holds it at
     * the expected place, the rest black.
     */
    @ParameterizedTest
    @CsvSource({
        // image     device      placed at x, y, width, height
        "40,  20,    80,  80,    0,  20, 80, 40",   // wider than the device: bands above and below, scaled up
        "300, 600,   120, 90,    37, 0,  45, 90",   // taller: bands left and right, scaled down
        "64,  48,    64,  48,    0,  0,  64, 48",   // the device's size: as it is
    })
    void showFitsTheImageAndCentresIt(int imageWidth, int imageHeight, int width, int height,
            int x, int y, int placedWidth, int placedHeight) throws IOException {
        Path image = twoHalves(imageWidth, imageHeight);
        Path png = dir.resolve("sent.png");
        Result result = run("show", image.toString(), "dummy_" + width + "x" + height, "--png", png.toString());
        assertEquals(0, result.code, result.toString());
        assertEquals(image + " (" + imageWidth + "x" + imageHeight + ") shown on dummy_" + width + "x" + height
                + " (" + width + "x" + height + ") as " + placedWidth + "x" + placedHeight + " at " + x + "," + y
                + " (dummy: nothing is shown)\nframe written to " + png + "\n", result.out);
        BufferedImage sent = ImageIO.read(png.toFile());
        assertEquals(width, sent.getWidth());
        assertEquals(height, sent.getHeight());
        List<String> wrong = new ArrayList<>();
        for (int py = 0; py < height; py++) {
            for (int px = 0; px < width; px++) {
                int expected = expectedPixel(px - x, py - y, placedWidth, placedHeight);
                int got = sent.getRGB(px, py) & 0xFFFFFF;
                if (expected >= 0 && got != expected) wrong.add(px + "," + py + "=" + Integer.toHexString(got));
            }
        }
        assertEquals(List.of(), wrong.subList(0, Math.min(10, wrong.size())));
    }

    /** Black outside the placed image, red and blue halves inside; -1 where the two blend (the seam, the edges). */
    private static int expectedPixel(int px, int py, int width, int height) {
        if (px < -1 || py < -1 || px > width || py > height) return 0;
        if (px <= 1 || py <= 1 || px >= width - 2 || py >= height - 2) return -1;
        if (Math.abs(px - width / 2) <= 1) return -1;
        return px < width / 2 ? 0xFF0000 : 0x0000FF;
    }

    @ParameterizedTest
    @ValueSource(strings = {"demo|dummy_32x24|--frames|3|--png|PNG", "dummy_32x24|--png|PNG|--frames|3"})
    void theDemoRunsAsACommandAndAsBeforeThereWereCommands(String line) throws IOException {
        Path png = dir.resolve("last.png");
        Result result = run(words(line.replace("PNG", png.toString())));
        assertEquals(0, result.code, result.toString());
        assertTrue(result.out.startsWith("device dummy_32x24: 32x24, 0 bpp"), result.out);
        assertTrue(result.out.contains("\n3 of 3 updates reported a change\nlast frame written to " + png + "\n"),
                result.out);
        BufferedImage last = ImageIO.read(png.toFile());
        assertEquals(32, last.getWidth());
        assertEquals(24, last.getHeight());
    }
}
