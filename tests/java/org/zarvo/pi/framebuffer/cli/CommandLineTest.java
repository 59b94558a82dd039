package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.zip.CRC32;
import java.util.zip.DeflaterOutputStream;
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

    private static CommandRun run(String... args) {
        return CommandRun.of(args);
    }

    /** Splits a command line written with | between the arguments (no spaces: names can hold them). */
    private String[] words(String line) {
        return line.isEmpty() ? new String[0] : expand(line).split("\\|", -1);
    }

    /**
     * DIR is the test's folder; READONLY a folder this user may not write in: one of mode 555, or
     * for root, whom modes do not stop, /sys, whose folders refuse root's new files too.
     */
    private String expand(String text) {
        return text.replace("DIR", dir.toString()).replace("READONLY", readOnlyFolder());
    }

    private String readOnlyFolder() {
        Path folder = dir.resolve("read-only");
        try {
            Files.createDirectories(folder);
            Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("r-xr-xr-x"));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return Files.isWritable(folder) ? "/sys" : folder.toString();
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "--help", "-h", "help", "show|--help", "demo|dummy_8x8|--help"})
    void helpNamesEveryCommandOnStandardOutput(String line) {
        CommandRun result = run(words(line));
        assertEquals(0, result.code, result.toString());
        assertEquals("", result.err);
        assertTrue(result.out.startsWith("usage: java -jar piframebuffer.jar COMMAND [ARGUMENTS]\n"), result.out);
        for (String command : List.of("\n  list ", "\n  show IMAGE [DEVICE] ", "\n  demo [DEVICE] ", "exit status")) {
            assertTrue(result.out.contains(command), command);
        }
    }

    /**
     * Every command of the list is reached by its name and says its own usage under an error in
     * its command line (the usage its entry was named by), has its lines in --help in the list's
     * order, and is offered for a slip of its name: a command added to the list needs nothing
     * more of Main.
     */
    @Test
    void eachListedCommandIsRunHelpedAndOfferedByItsName() {
        int helpAt = 0;
        for (Command command : Main.COMMANDS) {
            CommandRun wrong = run(command.name, "--no-such-option");
            assertEquals(2, wrong.code, wrong.toString());
            assertTrue(wrong.err.contains("\nusage: java -jar piframebuffer.jar " + command.name + " ")
                    || wrong.err.contains("\nusage: java -jar piframebuffer.jar " + command.name + "\n"), wrong.toString());
            assertTrue(command.help.startsWith("  " + command.name + " ") && command.help.endsWith("\n"), command.help);
            int at = Main.HELP.indexOf(command.help);
            assertTrue(at > helpAt, command.name + " in --help after the command before it");
            helpAt = at;
            String slip = command.name.charAt(1) + "" + command.name.charAt(0) + command.name.substring(2);
            CommandRun slipped = run(slip);
            assertTrue(slipped.err.startsWith("piframebuffer: unknown command: " + slip + " (did you mean " + command.name
                    + "?)\nusage: java -jar piframebuffer.jar COMMAND [ARGUMENTS], where COMMAND is "), slipped.toString());
            assertTrue(slipped.err.matches("(?s).*where COMMAND is [^\n]*\\b" + command.name + "\\b.*"), slipped.toString());
        }
    }

    /**
     * Exit code, the one line that says what is wrong, and the command's usage line under it
     * where the command line itself is wrong (not under what a device, a file or the device-name
     * check said). A --png target that cannot be written fails before the device is opened:
     * nothing on standard output, even with two thousand million frames to run.
     */
    @ParameterizedTest
    @CsvSource(delimiter = ';', value = {
        // command line;                                    exit; usage; on standard error
        "frobnicate;                                         2;    yes;   unknown command: frobnicate",
        "shwo|a.png;                                         2;    yes;   unknown command: shwo (did you mean show?)",
        "doctr;                                              2;    yes;   unknown command: doctr (did you mean doctor?)",
        "demo|--frame|3;                                     2;    yes;   unknown option: --frame (did you mean --frames?)",
        "show|a.png|--png=;                                  2;    yes;   --png needs a file name, not an empty one",
        "demo|--frames=many;                                 2;    yes;   --frames needs a positive number, not many",
        "--frames=0;                                         2;    yes;   --frames needs a positive number, not 0",
        "demo|--fit=3;                                       2;    yes;   unknown option: --fit",
        "fb0;                                                2;    no;    not a device name: \"fb0\" (did you mean \"/dev/fb0\"?)",
        "fb1|--frames|3;                                     2;    no;    (did you mean \"/dev/fb1\"?)",
        "dev/fb2;                                            2;    no;    (did you mean \"/dev/fb2\"?)",
        "Dummy_8X8;                                          2;    no;    (did you mean \"dummy_8x8\"?)",
        "list|extra;                                         2;    yes;   unexpected argument: extra",
        "--version|extra;                                    2;    yes;   unexpected argument: extra",
        "show;                                               2;    yes;   show needs an IMAGE file",
        "show||dummy_8x8;                                    2;    yes;   no IMAGE file given: its name is empty",
        "show|a.png|dummy_4x4|extra;                         2;    yes;   unexpected argument: extra",
        "show|a.png|--fit;                                   2;    yes;   unknown option: --fit",
        "demo|--frames;                                      2;    yes;   --frames needs a value",
        "demo|--frames|0;                                    2;    yes;   --frames needs a positive number, not 0",
        "demo|--frames|+0;                                   2;    yes;   --frames needs a positive number, not +0",
        "demo|--frames|many;                                 2;    yes;   --frames needs a positive number, not many",
        "dummy_8x8|--frames|-3;                              2;    yes;   --frames needs a positive number, not -3",
        "demo|--frames|99999999999;                          2;    yes;   --frames takes at most 2147483647, not 99999999999",
        "demo|--frames|2147483648;                           2;    yes;   --frames takes at most 2147483647, not 2147483648",
        "demo|dummy_8x8|dummy_9x9;                           2;    yes;   unexpected argument: dummy_9x9",
        "demo|fb1;                                           2;    no;    /dev/fb1",
        "demo|dummy_0x0;                                     2;    no;    dummy_0x0",
        "demo|DIR/no-such-fb9;                               1;    no;    cannot open framebuffer device DIR/no-such-fb9",
        "show|DIR/missing.png|dummy_8x8;                     1;    no;    cannot read DIR/missing.png: no such file",
        "show|DIR;                                           1;    no;    cannot read DIR: not a file",
        "demo|dummy_8x8|--png|;                              2;    yes;   --png needs a file name, not an empty one",
        "demo|dummy_8x8|--frames|2000000000|--png|DIR/none/x.png; 1; no; cannot write DIR/none/x.png: there is no folder DIR/none (mkdir -p DIR/none makes it)",
        "demo|dummy_8x8|--frames|2000000000|--png|DIR;       1;    no;    cannot write DIR: it is a folder; give a file name, such as DIR/frame.png",
        "demo|dummy_8x8|--png|DIR/file.txt/x.png;            1;    no;    cannot write DIR/file.txt/x.png: DIR/file.txt is not a folder",
        "show|DIR/missing.png|dummy_8x8|--png|DIR/none/x.png; 1;   no;    cannot write DIR/none/x.png: there is no folder DIR/none",
        "show|DIR/file.txt|DIR/no-such-fb9|--png|DIR;        1;    no;    cannot write DIR: it is a folder",
        "demo|dummy_8x8|--frames|2000000000|--png|READONLY/x.png; 1; no; cannot write READONLY/x.png: ",
        // A file named for another format would hold a PNG under a name that says otherwise.
        "demo|dummy_8x8|--frames|2000000000|--png|DIR/out.jpg; 2; yes; cannot write DIR/out.jpg as JPEG: the frame is written as PNG only (a JPEG would not hold the panel's colours exactly); name it DIR/out.png",
        "show|a.png|dummy_8x8|--png|DIR/Out.JPEG;            2;    yes;   cannot write DIR/Out.JPEG as JPEG: ",
        "paint|--png|DIR/last.gif;                           2;    yes;   cannot write DIR/last.gif as GIF: ",
        "capture|/dev/fb0|DIR/shot.bmp;                      2;    yes;   cannot write DIR/shot.bmp as BMP: ",
        // An unwatched dummy is never touched: paint and calibrate stop at once instead of waiting out a minute.
        "paint;                                              1;    no;    paint on dummy_320x240 stops at once: a dummy device is touched only through its window's mouse, and it has no window here",
        "calibrate|dummy_64x64|--touches|1;                  1;    no;    calibrate on dummy_64x64 stops at once: ",
        // capture names the node meant as the other commands do.
        "capture|fb0|DIR/shot.png;                           2;    no;    not a device to capture: fb0 (did you mean /dev/fb0?)",
        "capture|dev/fb1|DIR/shot.png;                       2;    no;    not a device to capture: dev/fb1 (did you mean /dev/fb1?)",
        "capture|dri/card0|DIR/shot.png;                     2;    no;    not a device to capture: dri/card0 (did you mean /dev/dri/card0?)",
        "capture|dummy_8x8|DIR/shot.png;                     2;    no;    not a device to capture: dummy_8x8 (give /dev/fbN or driver:NAME",
    })
    void aWrongCommandLineSaysWhatIsWrongOnStandardError(String line, int code, String usage, String message)
            throws IOException {
        Files.writeString(dir.resolve("file.txt"), "not a folder");
        CommandRun result = run(words(line));
        assertEquals(code, result.code, result.toString());
        assertEquals("", result.out);
        assertTrue(result.err.startsWith("piframebuffer: "), result.err);
        assertTrue(result.err.contains(expand(message)), result.toString());
        assertEquals(usage.equals("yes"), result.err.contains("\nusage: java -jar piframebuffer.jar "), result.err);
        assertNoStackTrace(result);
    }

    private static void assertNoStackTrace(CommandRun result) {
        for (String trace : List.of("Exception", "Error:", "\tat ")) {
            assertFalse(result.err.contains(trace) || result.out.contains(trace), result.toString());
        }
    }

    @Test
    void aFileImageIoCannotReadIsNamed() throws IOException {
        Path text = Files.writeString(dir.resolve("notes.png"), "not a picture");
        CommandRun result = run("show", text.toString(), "dummy_8x8");
        assertEquals(1, result.code, result.toString());
        assertEquals("piframebuffer: cannot read " + text
                + ": not an image this JVM reads (PNG, JPEG, GIF, BMP, TIFF)\n", result.err);
    }

    @Test
    void listOnThisMachine() {
        CommandRun result = run("list");
        assertEquals(0, result.code, result.toString());
        List<FrameBufferInfo> devices = FrameBufferInfo.list();
        if (devices.isEmpty()) {
            assertTrue(result.out.startsWith("no framebuffer devices in /sys/class/graphics ("), result.out);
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
                "drawable no: this library draws 16 bits per pixel only; how to set each driver to 16:",
                "  java -jar piframebuffer.jar doctor",
                "access no: you may not read and write the node; the fix for your groups and its mode:",
                "  java -jar piframebuffer.jar doctor",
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
        CommandRun result = run("show", image.toString(), "dummy_" + width + "x" + height, "--png", png.toString());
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
    @ValueSource(strings = {"demo|dummy_32x24|--frames|3|--png|PNG", "dummy_32x24|--png|PNG|--frames|3",
        "demo|dummy_32x24|--frames=3|--png=PNG", "--frames=3|dummy_32x24|--png|PNG"})
    void theDemoRunsAsACommandAndAsBeforeThereWereCommands(String line) throws IOException {
        Path png = dir.resolve("last.png");
        CommandRun result = run(words(line.replace("PNG", png.toString())));
        assertEquals(0, result.code, result.toString());
        assertTrue(result.out.startsWith("device dummy_32x24: 32x24, 0 bpp"), result.out);
        assertTrue(result.out.contains("\n3 of 3 updates reported a change\nlast frame written to " + png + "\n"),
                result.out);
        BufferedImage last = ImageIO.read(png.toFile());
        assertEquals(32, last.getWidth());
        assertEquals(24, last.getHeight());
    }

    /**
     * The demo says the frame rate its frames allow on a panel's bus: a dummy told the clock
     * predicts it; a clock that is no number is refused.
     */
    @Test
    void theDemoSaysTheFrameRateTheBusAllows() throws IOException {
        CommandRun told = run(words("demo|dummy_320x240@32MHz|--frames|3"));
        assertEquals(0, told.code, told.toString());
        assertTrue(told.out.matches("(?s).*\n[0-9,]+ bytes a changed frame to the panel: at most [0-9.]+ frames/s on a"
                + " 32\\.0 MHz bus\n3 of 3 updates reported a change\n.*"), told.out);
        CommandRun given = run(words("demo|dummy_320x240|--frames|1|--bus-mhz|16"));
        // A first frame covers the whole 320x240 frame: 153,600 bytes, 13.0 frames/s at 16 MHz.
        assertTrue(given.out.contains("\n153,600 bytes a changed frame to the panel: at most 13.0 frames/s on a 16.0 MHz bus\n"),
                given.out);
        CommandRun unknown = run(words("demo|dummy_32x24|--frames|1"));
        assertTrue(unknown.out.contains("the bus clock is not known (give --bus-mhz MHZ"), unknown.out);
        CommandRun wrong = run(words("demo|dummy_32x24|--bus-mhz|fast"));
        assertEquals(2, wrong.code, wrong.toString());
        assertTrue(wrong.err.contains("--bus-mhz takes the bus clock in MHz"), wrong.toString());
    }

    /** A PNG written chunk by chunk, so that its colour type, bit depth and declared size are the test's. */
    private static byte[] png(int width, int height, int bitDepth, int colourType, byte[] scanlines) throws IOException {
        ByteArrayOutputStream png = new ByteArrayOutputStream();
        png.write(new byte[] {(byte) 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
        chunk(png, "IHDR", ByteBuffer.allocate(13).putInt(width).putInt(height)
                .put((byte) bitDepth).put((byte) colourType).put((byte) 0).put((byte) 0).put((byte) 0).array());
        ByteArrayOutputStream data = new ByteArrayOutputStream();
        try (DeflaterOutputStream deflated = new DeflaterOutputStream(data)) {
            deflated.write(scanlines);
        }
        chunk(png, "IDAT", data.toByteArray());
        chunk(png, "IEND", new byte[0]);
        return png.toByteArray();
    }

    private static void chunk(ByteArrayOutputStream png, String type, byte[] data) throws IOException {
        byte[] name = type.getBytes(StandardCharsets.US_ASCII);
        CRC32 crc = new CRC32();
        crc.update(name);
        crc.update(data);
        png.write(ByteBuffer.allocate(4).putInt(data.length).array());
        png.write(name);
        png.write(data);
        png.write(ByteBuffer.allocate(4).putInt((int) crc.getValue()).array());
    }

    private static byte[] hex(String digits) {
        byte[] bytes = new byte[digits.length() / 2];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
        return bytes;
    }

    /**
     * Grey PNGs, with and without alpha, at 8 and 16 bits: the frame holds their grey values (over
     * black where half transparent), not the brighter sRGB conversion of ImageIO's linear grey.
     */
    @ParameterizedTest
    @CsvSource({
        // bits, colour type, the one row of two pixels (a filter byte first), left and right as sent
        "8,  4, 0080FFC080,                 808080, 606060",
        "16, 4, 008080FFFFC0C08080,         808080, 606060",
        "8,  0, 008040,                     808080, 404040",
        "16, 0, 0080804040,                 808080, 404040",
    })
    void greyImagesKeepTheirValues(int bits, int colourType, String row, String left, String right) throws IOException {
        Path image = Files.write(dir.resolve("grey.png"), png(2, 1, bits, colourType, hex(row)));
        Path sent = dir.resolve("sent.png");
        CommandRun result = run("show", image.toString(), "dummy_2x1", "--png", sent.toString());
        assertEquals(0, result.code, result.toString());
        BufferedImage frame = ImageIO.read(sent.toFile());
        assertClose(Integer.parseInt(left, 16), frame.getRGB(0, 0) & 0xFFFFFF);
        assertClose(Integer.parseInt(right, 16), frame.getRGB(1, 0) & 0xFFFFFF);
    }

    /** Each channel within 1 of the expected one: compositing over black rounds either way. */
    private static void assertClose(int expected, int got) {
        for (int shift = 0; shift < 24; shift += 8) {
            assertTrue(Math.abs((expected >> shift & 0xFF) - (got >> shift & 0xFF)) <= 1,
                    Integer.toHexString(got) + " where " + Integer.toHexString(expected) + " was expected");
        }
    }

    /** Quadrants red, blue (top), green, white (bottom), the colours that tell all eight orientations apart. */
    private static BufferedImage quadrants(int width, int height) {
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_3BYTE_BGR);
        Graphics2D g = image.createGraphics();
        Color[] colours = {Color.RED, Color.BLUE, Color.GREEN, Color.WHITE};
        for (int i = 0; i < 4; i++) {
            g.setColor(colours[i]);
            g.fillRect(i % 2 * width / 2, i / 2 * height / 2, width - width / 2, height - height / 2);
        }
        g.dispose();
        return image;
    }

    /** R, G, B or W for a pixel of a JPEG's quadrant, ? for anything else. */
    private static char colourOf(int rgb) {
        int r = rgb >> 16 & 0xFF;
        int g = rgb >> 8 & 0xFF;
        int b = rgb & 0xFF;
        if (r > 180 && g > 180 && b > 180) return 'W';
        if (r > 180 && g < 80 && b < 80) return 'R';
        if (g > 180 && r < 80 && b < 80) return 'G';
        if (b > 180 && r < 80 && g < 80) return 'B';
        return '?';
    }

    /** The colours at the centres of a placed image's quadrants: top left, top right, bottom left, bottom right. */
    private static String quadrantColours(BufferedImage frame, int x, int y, int width, int height) {
        StringBuilder colours = new StringBuilder();
        for (int i = 0; i < 4; i++) {
            colours.append(colourOf(frame.getRGB(x + (i % 2 * 2 + 1) * width / 4, y + (i / 2 * 2 + 1) * height / 4)));
        }
        return colours.toString();
    }

    /** A JPEG of the quadrants with an Exif segment after its JFIF one holding only the Orientation tag. */
    private Path jpegWithOrientation(int orientation, boolean littleEndian) throws IOException {
        ByteArrayOutputStream encoded = new ByteArrayOutputStream();
        assertTrue(ImageIO.write(quadrants(40, 20), "jpg", encoded));
        byte[] jpeg = encoded.toByteArray();
        assertEquals(0xFFE0, (jpeg[2] & 0xFF) << 8 | jpeg[3] & 0xFF, "a JFIF segment after the start of image");
        int afterJfif = 4 + ((jpeg[4] & 0xFF) << 8 | jpeg[5] & 0xFF);
        ByteBuffer tiff = ByteBuffer.allocate(26).order(littleEndian ? ByteOrder.LITTLE_ENDIAN : ByteOrder.BIG_ENDIAN);
        tiff.put((byte) (littleEndian ? 'I' : 'M')).put((byte) (littleEndian ? 'I' : 'M')).putShort((short) 42).putInt(8);
        tiff.putShort((short) 1); // one entry: Orientation, a SHORT
        tiff.putShort((short) 0x0112).putShort((short) 3).putInt(1).putShort((short) orientation).putShort((short) 0);
        tiff.putInt(0); // no next directory
        ByteArrayOutputStream file = new ByteArrayOutputStream();
        file.write(jpeg, 0, afterJfif);
        file.write(new byte[] {(byte) 0xFF, (byte) 0xE1, 0, (byte) (2 + 6 + tiff.capacity())});
        file.write("Exif\0\0".getBytes(StandardCharsets.US_ASCII));
        file.write(tiff.array());
        file.write(jpeg, afterJfif, jpeg.length - afterJfif);
        return Files.write(dir.resolve("photo-" + orientation + ".jpg"), file.toByteArray());
    }

    /** A photo of 40x20 pixels stored with each EXIF orientation, shown upright on a square device. */
    @ParameterizedTest
    @CsvSource({
        // orientation, byte order, upright size, quadrant colours as shown
        "1, MM, 40x20, RBGW",
        "2, II, 40x20, BRWG",   // mirrored left to right
        "3, MM, 40x20, WGBR",   // turned half round
        "4, II, 40x20, GWRB",   // mirrored top to bottom
        "5, MM, 20x40, RGBW",   // mirrored along the diagonal
        "6, II, 20x40, GRWB",   // a phone held upright: turned a quarter clockwise
        "7, MM, 20x40, WBGR",
        "8, II, 20x40, BWRG",   // turned a quarter anticlockwise
    })
    void jpegPhotosAreShownUprightByTheirExifOrientation(int orientation, String byteOrder, String size,
            String colours) throws IOException {
        Path photo = jpegWithOrientation(orientation, byteOrder.equals("II"));
        Path sent = dir.resolve("sent.png");
        CommandRun result = run("show", photo.toString(), "dummy_40x40", "--png", sent.toString());
        assertEquals(0, result.code, result.toString());
        boolean tall = size.equals("20x40");
        assertTrue(result.out.startsWith(photo + " (" + size + ") shown on dummy_40x40 (40x40) as " + size
                + " at " + (tall ? "10,0" : "0,10")), result.out);
        BufferedImage frame = ImageIO.read(sent.toFile());
        assertEquals(colours, tall ? quadrantColours(frame, 10, 0, 20, 40) : quadrantColours(frame, 0, 10, 40, 20));
    }

    /** A file that is not the image it claims to be, made by the test. */
    private Path badFile(String name) throws IOException {
        Path file = dir.resolve(name);
        ByteArrayOutputStream encoded = new ByteArrayOutputStream();
        switch (name) {
            case "empty.png":
                return Files.write(file, new byte[0]);
            case "truncated.png": {
                byte[] whole = png(64, 64, 8, 0, noise(64 * 65));
                return Files.write(file, Arrays.copyOf(whole, whole.length / 2));
            }
            case "corrupt.png": {
                byte[] whole = png(64, 64, 8, 0, noise(64 * 65));
                Arrays.fill(whole, 60, whole.length - 12, (byte) 0x5A); // the picture data past the zlib header
                return Files.write(file, whole);
            }
            case "huge.png": // 40000x40000 declared, as many pixels as 1.6e9, with a row of data
                return Files.write(file, png(40000, 40000, 8, 2, new byte[1 + 3 * 40000]));
            case "giant.png": // 46341x46341 grey at 1 bit: past 2^31 pixels, which no JDK reader takes
                return Files.write(file, png(46341, 46341, 1, 0, new byte[1 + 5793]));
            case "header.jpg": {
                ImageIO.write(quadrants(64, 64), "jpg", encoded);
                return Files.write(file, Arrays.copyOf(encoded.toByteArray(), 40));
            }
            default:
                throw new IllegalArgumentException(name);
        }
    }

    private static byte[] noise(int size) {
        byte[] bytes = new byte[size];
        new java.util.Random(7).nextBytes(bytes);
        for (int row = 0; row < size; row += 65) bytes[row] = 0; // each row's filter: none
        return bytes;
    }

    /** A damaged, truncated, empty or too large image file: one line naming it, exit 1, no trace. */
    @ParameterizedTest
    @CsvSource(delimiter = ';', value = {
        // file made by the test;  on standard error after "cannot read FILE: "
        "empty.png;     not an image this JVM reads",
        "truncated.png; its PNG data (64x64 pixels) is damaged or truncated",
        "corrupt.png;   its PNG data (64x64 pixels) is damaged or truncated",
        "huge.png;      its PNG data (40000x40000 pixels) is damaged or truncated",
        "header.jpg;    its JPEG data",
        "giant.png;     its PNG image of 46341x46341 pixels is larger than Java's image readers take",
    })
    void aDamagedImageFileIsNamedInOneLine(String name, String message) throws IOException {
        Path file = badFile(name);
        CommandRun result = run("show", file.toString(), "dummy_8x8");
        assertEquals(1, result.code, result.toString());
        assertEquals("", result.out);
        assertTrue(result.err.startsWith("piframebuffer: cannot read " + file + ": " + message), result.err);
        assertEquals(1, result.err.lines().count(), result.err);
        assertNoStackTrace(result);
    }

    /** A JPEG cut short decodes as far as its data goes: shown, and the decoder's warning named with the file. */
    @Test
    void aJpegCutShortIsShownWithALineNamingIt() throws IOException {
        BufferedImage noise = new BufferedImage(128, 128, BufferedImage.TYPE_INT_RGB);
        java.util.Random random = new java.util.Random(7);
        for (int y = 0; y < 128; y++) {
            for (int x = 0; x < 128; x++) noise.setRGB(x, y, random.nextInt());
        }
        ByteArrayOutputStream encoded = new ByteArrayOutputStream();
        ImageIO.write(noise, "jpg", encoded); // the picture data far longer than the tables before it
        Path file = Files.write(dir.resolve("cut.jpg"), Arrays.copyOf(encoded.toByteArray(), encoded.size() / 2));
        CommandRun result = run("show", file.toString(), "dummy_8x8");
        assertEquals(0, result.code, result.toString());
        List<String> lines = result.out.lines().collect(Collectors.toList());
        assertEquals(2, lines.size(), result.out);
        assertTrue(lines.get(1).startsWith(file + ": "), result.out);
        assertTrue(lines.get(1).endsWith(" (the file is damaged or truncated: shown as far as it decodes)"), result.out);
        assertEquals("", result.err);
    }

    @Test
    void versionIsTheJarsOrSaysItIsUnknown() {
        String version = Main.class.getPackage().getImplementationVersion();
        for (String word : List.of("--version", "version")) {
            CommandRun result = run(word);
            assertEquals(0, result.code, result.toString());
            assertEquals("", result.err);
            assertEquals(version != null ? "piframebuffer " + version + "\n"
                    : "piframebuffer (version unknown: not run from a built jar)\n", result.out);
        }
        assertTrue(run("--help").out.contains("\n  --version "));
    }

    /** Runs the command line in a JVM of its own, with options and an environment of the test's. */
    private CommandRun runInChildJvm(List<String> options, Map<String, String> environment, String... args)
            throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(options);
        command.add("-Djava.awt.headless=true");
        String library = System.getProperty("org.zarvo.pi.framebuffer.library");
        if (library != null) command.add("-Dorg.zarvo.pi.framebuffer.library=" + library);
        command.addAll(List.of("-cp", System.getProperty("java.class.path"), Main.class.getName()));
        command.addAll(Arrays.asList(args));
        Path out = dir.resolve("child.out");
        Path err = dir.resolve("child.err");
        ProcessBuilder builder = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile());
        builder.environment().putAll(environment);
        int code = builder.start().waitFor();
        return new CommandRun(code, Files.readString(out), Files.readString(err));
    }

    /**
     * A 48-megapixel photo on a small heap: decoded reduced for a small device, so it shows; for a
     * device as large as the photo it cannot be, and the line says the image's size and what to do.
     */
    @Test
    void aLargePhotoShowsUnderASmallHeap() throws Exception {
        Path photo = dir.resolve("photo-8000x6000.jpg");
        assertTrue(ImageIO.write(quadrants(8000, 6000), "jpg", photo.toFile()));
        Path sent = dir.resolve("sent.png");
        CommandRun shown = runInChildJvm(List.of("-Xmx64m"), Map.of(), "show", photo.toString(), "dummy_320x240",
                "--png", sent.toString());
        assertEquals(0, shown.code, shown.toString());
        assertEquals(photo + " (8000x6000) shown on dummy_320x240 (320x240) as 320x240 at 0,0 (dummy: nothing is shown)\n"
                + "frame written to " + sent + "\n", shown.out);
        assertEquals("RBGW", quadrantColours(ImageIO.read(sent.toFile()), 0, 0, 320, 240));

        CommandRun tooLarge = runInChildJvm(List.of("-Xmx64m"), Map.of(), "show", photo.toString(), "dummy_8000x6000");
        assertEquals(1, tooLarge.code, tooLarge.toString());
        assertTrue(tooLarge.err.startsWith("piframebuffer: cannot read " + photo + ": its JPEG image of 8000x6000"
                + " pixels does not fit in this JVM's memory (at most "), tooLarge.err);
        assertTrue(tooLarge.err.contains("; give java more (java -Xmx512m -jar ...) or use a smaller image\n"), tooLarge.err);
        assertEquals(1, tooLarge.err.lines().count(), tooLarge.err);
        assertNoStackTrace(tooLarge);
    }

    /**
     * A JVM that finds no fonts (fontconfig given an empty configuration, the JDK's own one
     * missing) fails in its font manager: the demo runs on without the counter and says what to
     * install.
     */
    @Test
    void theDemoRunsWithoutFonts() throws Exception {
        Path config = Files.writeString(dir.resolve("fonts.conf"),
                "<?xml version=\"1.0\"?><fontconfig><dir>" + dir.resolve("no-fonts") + "</dir></fontconfig>\n");
        CommandRun result = runInChildJvm(List.of("-Dsun.awt.fontconfig=" + dir.resolve("none.properties")),
                Map.of("FONTCONFIG_FILE", config.toString()), "demo", "dummy_32x24", "--frames", "3");
        assertEquals(0, result.code, result.toString());
        assertTrue(result.out.contains("\n3 of 3 updates reported a change\n" + Demo.NO_FONTS + "\n"), result.toString());
        assertNoStackTrace(result);
    }
}
