package org.zarvo.pi.framebuffer.vm;

import java.awt.image.BufferedImage;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.imageio.ImageIO;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.UnsupportedDepthException;

/**
 * Both halves of the check on a real framebuffer driver in a VM.
 *
 * <pre>
 *   push DEVICE DEPTH ROWS SHARE ALSO TOOL
 *                           in the guest: drives DEVICE through the public API, asks the host for
 *                           a screendump after each step, and prints what an open costs; ALSO
 *                           "small" measures that at 320x240 too (switched by the geometry TOOL),
 *                           "flushes" then measures when the driver sends each frame, "-" neither
 *   flushes DEVICE RUN      in the guest: that measurement alone, its trace marks named RUN
 *   shows SHARE DEPTH       on the host, while the guest runs: for each line "NAME FILE" read,
 *                           answers "yes" when the picture FILE is what the screendump NAME must
 *                           show, else "no"
 *   verify SHARE DEPTH ALSO KIND/UPDATES
 *                           on the host: checks what the library printed, compares each screendump
 *                           with the frames that were pushed and the command line's capture with
 *                           the last one, checks that doctor calls the driver KIND with UPDATES
 *                           ("direct" or "deferred"), and with ALSO "flushes" judges the guest's
 *                           kernel trace; prints the figures measured
 * </pre>
 *
 * ROWS is {@code packed} when the driver lays rows back to back, {@code padded} when its line
 * length is longer. A screendump NAME is asked for with SHARE/NAME.request and arrives as
 * SHARE/NAME.png. Pictures are compared in the bits a 5-6-5 word keeps of each channel; the
 * command line's capture, which widens 5-6-5 words as QEMU does, is compared with a screendump
 * in every bit.
 */
public final class ScreenCheck {

    private static final Pattern GEOMETRY = Pattern.compile("(\\d+)x(\\d+), (\\d+) bpp  (\\d+) bytes");
    /** The bits of an 0xRRGGBB pixel that survive a 5-6-5 word. */
    private static final int KEPT_BITS = 0xF8FCF8;
    private static final int REFUSED_UPDATES = 2;
    /** Starts the line the guest prints for each refused update. */
    private static final String REFUSED = "refused: ";
    /** Written behind the library's back into a pixel that the second frame leaves alone. */
    private static final short KEPT_MARK = (short) 0xF81F;
    /** Written behind the library's back after the second frame, into a pixel it changed. */
    private static final short REPEAT_MARK = 0x07E0;
    /** A small panel's resolution, where a boot's driver can be switched to it. */
    private static final int SMALL_WIDTH = 320;
    private static final int SMALL_HEIGHT = 240;
    private static final int OPENS = 9;
    /** Starts each line of the guest's output that the host prints as a measured figure. */
    static final String FIGURE = "figure: ";
    /** Starts the line where the guest names the driver, as sysfs does. */
    private static final String DRIVER = "driver: ";
    private static final String CAPTURE = "capture.png";
    private static final String CAPTURE_EXIT = "capture exit ";
    private static final String DOCTOR_EXIT = "doctor exit ";

    private ScreenCheck() {}

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].startsWith(CardCheck.CARD_PREFIX)) {
            CardCheck.main(args);
        } else if (args.length == 7 && args[0].equals("push")) {
            push(args[1], Integer.parseInt(args[2]), args[3].equals("padded"), Path.of(args[4]), args[5], args[6]);
        } else if (args.length == 3 && args[0].equals("flushes")) {
            Flushes.measure(args[1], args[2]);
        } else if (args.length == 3 && args[0].equals("shows")) {
            answerShows(Path.of(args[1]), Integer.parseInt(args[2]));
        } else if (args.length == 5 && args[0].equals("verify")) {
            // A card boot checks the card alone; another boot may check its card's refusal too.
            if (!args[3].equals("card")) {
                verify(Path.of(args[1]), Integer.parseInt(args[2]), args[3].equals("flushes"), args[4]);
            }
            if (args[3].startsWith(CardCheck.CARD_PREFIX) || args[3].equals("card")) {
                CardCheck.verify(Path.of(args[1]), args[3]);
            }
        } else {
            System.err.println("usage: push DEVICE DEPTH packed|padded SHARE small|flushes|- TOOL | flushes DEVICE RUN"
                    + " | shows SHARE DEPTH | verify SHARE DEPTH small|flushes|- KIND/direct|deferred");
            System.exit(2);
        }
    }

    // ---- guest side

    private static void push(String device, int depth, boolean padded, Path share, String also, String tool)
            throws Exception {
        if (depth == 16) {
            fillPattern(device);
            requestScreendump(share, "pattern");
        }
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            int width = fb.getWidth();
            int stride = lineLength(device);
            int packedStride = width * depth / 8;
            expect(fb.getBitsPerPixel() == depth, device + " reports " + fb.getBitsPerPixel() + " bpp");
            expect(padded ? stride > packedStride : stride == packedStride,
                    device + " has lines of " + stride + " bytes for " + width + " pixels");
            if (depth == 16) {
                pushShown(fb, device, stride, share);
            } else {
                pushRefused(fb, share);
            }
            runCommandLine(device, share);
        }
        if (depth != 16) return;
        printOpenCost(device);
        if (also.equals("small")) {
            setGeometry(tool, device, SMALL_WIDTH, SMALL_HEIGHT);
            printOpenCost(device);
        } else if (also.equals("flushes")) {
            Flushes.measure(device, "flushed");
        }
    }

    /**
     * An all-black frame over the pattern that the screen shows, which must paint all of it; a
     * full frame, then one with a few changed pixels, then the same again. The marks stored
     * straight into the device show that neither an unchanged pixel nor an unchanged frame is
     * written again.
     */
    private static void pushShown(FrameBuffer fb, String device, int stride, Path share) throws Exception {
        int width = fb.getWidth();
        int height = fb.getHeight();
        expect(fb.update(new int[width * height]), "a black first frame on a screen with a pattern reported no change");
        requestScreendump(share, "black");
        int[] full = fullFrame(width, height);
        expect(fb.update(full), "the full frame reported no change");
        requestScreendump(share, "full");
        writeWord(device, stride, width, keptMarkIndex(width, height), KEPT_MARK);
        int[] changed = changedFrame(full, width, height);
        expect(fb.update(changed), "the frame with changed pixels reported no change");
        writeWord(device, stride, width, 0, REPEAT_MARK);
        expect(!fb.update(changed.clone()), "the same frame again reported a change");
        requestScreendump(share, "changed");
    }

    /**
     * A device of another depth than 16: it is not drawable, each update is refused and the screen
     * stays as it was. Each refusal is printed, as REFUSED.
     */
    private static void pushRefused(FrameBuffer fb, Path share) throws Exception {
        expect(!fb.isDrawable(), "a device at " + fb.getBitsPerPixel() + " bpp is drawable");
        int[] full = fullFrame(fb.getWidth(), fb.getHeight());
        requestScreendump(share, "before");
        expectRefused(fb, full);
        expectRefused(fb, changedFrame(full, fb.getWidth(), fb.getHeight()));
        requestScreendump(share, "after");
    }

    private static void expectRefused(FrameBuffer fb, int[] frame) {
        boolean changed;
        try {
            changed = fb.update(frame);
        } catch (UnsupportedDepthException e) {
            expect(e.getBitsPerPixel() == fb.getBitsPerPixel(), "refused for " + e.getBitsPerPixel() + " bpp");
            System.out.println(REFUSED + e.getMessage());
            return;
        }
        throw new AssertionError("an update at " + fb.getBitsPerPixel() + " bpp returned " + changed);
    }

    private static String sysfs(String device, String attribute) throws IOException {
        return Files.readString(Path.of("/sys/class/graphics", Path.of(device).getFileName().toString(), attribute))
                .trim();
    }

    private static int lineLength(String device) throws IOException {
        return Integer.parseInt(sysfs(device, "stride"));
    }

    /**
     * Fills every row of the device's memory, padding included, with the pattern, straight
     * through the node as another program would, so that the library's first frame meets a
     * screen it did not draw.
     */
    private static void fillPattern(String device) throws IOException {
        int stride = lineLength(device);
        int rows = Integer.parseInt(sysfs(device, "virtual_size").split(",")[1]);
        ByteBuffer bytes = ByteBuffer.allocate(stride * rows).order(ByteOrder.nativeOrder());
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < stride / 2; x++) {
                bytes.putShort(patternWord(x, y));
            }
        }
        bytes.flip();
        try (RandomAccessFile node = new RandomAccessFile(device, "rw")) {
            while (bytes.hasRemaining()) {
                node.getChannel().write(bytes, bytes.position());
            }
        }
    }

    /**
     * While the screen shows the last screendump, runs the command line's capture of DEVICE to
     * SHARE/capture.png and its doctor, to SHARE/doctor.txt, each in a JVM of its own as a user
     * would (both at once: a JVM takes seconds to start under emulation). Prints the exit codes.
     */
    private static void runCommandLine(String device, Path share) throws Exception {
        System.out.println(DRIVER + sysfs(device, "name"));
        Process capture = commandLine(share, "capture", "capture", device, share.resolve(CAPTURE).toString());
        Process doctor = commandLine(share, "doctor", "doctor");
        System.out.println(CAPTURE_EXIT + capture.waitFor());
        System.out.println(DOCTOR_EXIT + doctor.waitFor());
    }

    private static Process commandLine(Path share, String name, String... args) throws IOException {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData", "-Djava.awt.headless=true",
                "-Dorg.zarvo.pi.framebuffer.library=" + System.getProperty("org.zarvo.pi.framebuffer.library"),
                "-cp", System.getProperty("java.class.path"), "org.zarvo.pi.framebuffer.cli.Main"));
        command.addAll(List.of(args));
        return new ProcessBuilder(command).redirectOutput(share.resolve(name + ".txt").toFile())
                .redirectError(share.resolve(name + "-stderr.txt").toFile()).start();
    }

    /** Switches the device to WIDTH x HEIGHT with packed rows, through the geometry TOOL. */
    private static void setGeometry(String tool, String device, int width, int height) throws Exception {
        Process process = new ProcessBuilder(tool, device, "" + width, "" + width, "" + height)
                .redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        expect(process.waitFor() == 0, "cannot switch " + device + " to " + width + "x" + height + ": " + output);
        System.out.println(device + " switched to " + output);
    }

    /**
     * Prints what opening DEVICE costs beside opening a dummy device of its size: the difference
     * is mostly the read of the screen's pixels into the last frame. Opens of both alternate, so
     * that a slow moment of the emulator falls on both.
     */
    private static void printOpenCost(String device) throws IOException {
        long[] node = new long[OPENS];
        long[] dummy = new long[OPENS];
        String size = "";
        for (int i = 0; i < OPENS; i++) {
            long start = System.nanoTime();
            try (FrameBuffer fb = FrameBuffer.open(device)) {
                node[i] = System.nanoTime() - start;
                size = fb.getWidth() + "x" + fb.getHeight();
            }
            start = System.nanoTime();
            try (FrameBuffer fb = FrameBuffer.open("dummy_" + size)) {
                dummy[i] = System.nanoTime() - start;
            }
        }
        System.out.printf(FIGURE + "open of %s (%s, %s): median %s, max %s; dummy_%s: median %s, max %s"
                + " (%d opens each): the screen's read about %s%n", device, sysfs(device, "name"), size,
                millis(median(node)), millis(max(node)), size, millis(median(dummy)), millis(max(dummy)),
                OPENS, millis(median(node) - median(dummy)));
    }

    static long median(long[] values) {
        long[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    static long max(long[] values) {
        return Arrays.stream(values).max().orElse(0);
    }

    static String millis(long nanos) {
        return String.format("%.2f ms", nanos / 1e6);
    }

    /** Stores the word of pixel INDEX straight into the device, as another program on the machine would. */
    private static void writeWord(String device, int stride, int width, int index, short word)
            throws IOException {
        long offset = (long) (index / width) * stride + 2L * (index % width);
        ByteBuffer bytes = ByteBuffer.allocate(2).order(ByteOrder.nativeOrder()).putShort(0, word);
        try (RandomAccessFile node = new RandomAccessFile(device, "rw")) {
            node.getChannel().write(bytes, offset);
        }
    }

    /** Waits while the host takes the screendump, which it does once the screen has settled. */
    private static void requestScreendump(Path share, String name) throws IOException, InterruptedException {
        Files.createFile(share.resolve(name + ".request"));
        Path picture = share.resolve(name + ".png");
        for (int waited = 0; !Files.exists(picture); waited += 20) {
            expect(waited < 60_000, "the host took no screendump " + name);
            Thread.sleep(20);
        }
    }

    // ---- frames, the same on both sides

    /**
     * Red grows along x and blue down y, so swapped channels and shifted rows show; green steps
     * through all 64 values in 16-pixel blocks, and a swapped byte order mixes it into the others.
     * The bits a 5-6-5 word drops (low channel bits, alpha) vary too and must not show.
     */
    static int[] fullFrame(int width, int height) {
        int[] frame = new int[width * height];
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                int red = x * 255 / Math.max(1, width - 1);
                int green = (((x >> 4) + 5 * (y >> 4)) & 0x3F) << 2 | (x & 3);
                int blue = y * 255 / Math.max(1, height - 1);
                int alpha = ((x ^ y) & 1) * 0xFF;
                frame[y * width + x] = alpha << 24 | red << 16 | green << 8 | blue;
            }
        }
        return frame;
    }

    /** The corners, where a wrong stride or offset shows first, and a few pixels inside. */
    static int[] changedIndices(int width, int height) {
        return new int[] {0, width - 1, (height - 1) * width, height * width - 1,
                (height / 2) * width + width / 2, width + 7};
    }

    static int keptMarkIndex(int width, int height) {
        return (height / 3) * width + width / 3;
    }

    /**
     * The screen's contents before the library's first frame: diagonal stripes of black between
     * stripes of colours, so that a pixel the first frame leaves alone shows, and a last frame
     * read from the wrong offset or with the wrong stride takes black for colour somewhere.
     */
    static short patternWord(int x, int y) {
        return (x + 2 * y) % 24 < 8 ? 0 : (short) (0x8000 | ((x * 37 + y * 11) & 0x7FFF));
    }

    static int[] changedFrame(int[] full, int width, int height) {
        int[] frame = full.clone();
        for (int i : changedIndices(width, height)) {
            frame[i] = ~full[i] & 0xFFFFFF;
        }
        return frame;
    }

    // ---- host side

    /** What a screendump must show: the pixels, compared in the bits of MASK. */
    private record Picture(int[] pixels, int width, int height, int mask) {}

    /**
     * The picture the screendump NAME must show on a WIDTH x HEIGHT screen. A 16 bpp device shows
     * the frames pushed, with the marks stored beside them; on any other depth every update is
     * refused, so "after" must show what "before" did, and "before" anything at all (null).
     */
    private static Picture expectedPicture(Path share, String name, int width, int height, int depth)
            throws IOException {
        if (name.startsWith(CardCheck.CARD_PREFIX)) {
            return new Picture(CardCheck.expectedPixels(name, width, height), width, height, KEPT_BITS);
        }
        if (depth == 16) {
            if (name.equals("pattern")) {
                int[] pattern = new int[width * height];
                for (int i = 0; i < pattern.length; i++) {
                    pattern[i] = fromRgb565(patternWord(i % width, i / width));
                }
                return new Picture(pattern, width, height, KEPT_BITS);
            }
            if (name.equals("black")) return new Picture(new int[width * height], width, height, KEPT_BITS);
            int[] full = fullFrame(width, height);
            if (name.equals("full")) return new Picture(toRgb(full), width, height, KEPT_BITS);
            int[] changed = toRgb(changedFrame(full, width, height));
            changed[keptMarkIndex(width, height)] = fromRgb565(KEPT_MARK);
            changed[0] = fromRgb565(REPEAT_MARK);
            if (name.equals("changed")) return new Picture(changed, width, height, KEPT_BITS);
        } else if (name.equals("after")) {
            BufferedImage before = read(share.resolve("before.png"));
            return new Picture(pixels(before), before.getWidth(), before.getHeight(), 0xFFFFFF);
        } else if (name.equals("before")) {
            return null;
        }
        throw new IllegalArgumentException("no screendump " + name + " at " + depth + " bpp");
    }

    /**
     * Drivers that copy a shadow buffer to the screen (DRM's fbdev emulation, by deferred I/O) do
     * so a little after the frame was written, so the host takes screendumps until one shows what
     * it must; this tells it when.
     */
    private static void answerShows(Path share, int depth) throws IOException {
        BufferedReader requests = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String request; (request = requests.readLine()) != null; ) {
            String[] nameAndFile = request.split(" ", 2);
            System.out.println(shows(share, nameAndFile[0], Path.of(nameAndFile[1]), depth) ? "yes" : "no");
            System.out.flush();
        }
    }

    private static boolean shows(Path share, String name, Path file, int depth) {
        try {
            BufferedImage shown = read(file);
            Picture expected = expectedPicture(share, name, shown.getWidth(), shown.getHeight(), depth);
            return expected == null || (sameSize(shown, expected) && differences(shown, expected).count == 0);
        } catch (IOException | RuntimeException e) {
            // Verify reports what is wrong with the picture; here it only shows nothing yet.
            System.err.println(name + ": " + e);
            return false;
        }
    }

    private static void verify(Path share, int depth, boolean flushes, String doctorSays) throws IOException {
        List<String> out = Files.readAllLines(share.resolve("stdout.txt"));
        List<String> err = Files.readAllLines(share.resolve("stderr.txt"));
        String opened = "The framebuffer device /dev/fb0 was opened successfully.";
        expect(out.contains(opened), "no line \"" + opened + "\" in " + out);
        Matcher geometry = out.stream().map(GEOMETRY::matcher).filter(Matcher::matches).findFirst()
                .orElseThrow(() -> new AssertionError("no geometry line in " + out));
        int width = Integer.parseInt(geometry.group(1));
        int height = Integer.parseInt(geometry.group(2));
        expect(Integer.parseInt(geometry.group(3)) == depth, geometry.group() + ": not " + depth + " bpp");
        expect(Long.parseLong(geometry.group(4)) >= (long) width * height * depth / 8,
                geometry.group() + ": less memory than one frame");
        String nativeRefusal = "FrameBuffer depth " + depth + " not supported, use 16 !";
        long refusals = out.stream().filter(line -> line.startsWith(REFUSED)).count();
        expect(!err.contains(nativeRefusal), "the library refused a frame: " + err);

        if (depth == 16) {
            expect(refusals == 0, "a 16 bpp device refused a frame");
            for (String name : List.of("pattern", "black", "full", "changed")) {
                compare(share, name, expectedPicture(share, name, width, height, depth));
            }
            verifyCommandLine(share, out, depth, "changed", doctorSays);
        } else {
            expect(refusals == REFUSED_UPDATES, refusals + " refusals for " + REFUSED_UPDATES + " updates");
            BufferedImage before = read(share.resolve("before.png"));
            expect(before.getWidth() == width && before.getHeight() == height, "before.png is "
                    + before.getWidth() + "x" + before.getHeight() + ", the device " + width + "x" + height);
            compare(share, "after", expectedPicture(share, "after", width, height, depth));
            verifyCommandLine(share, out, depth, "after", doctorSays);
        }
        System.out.println(geometry.group() + ": every pixel as expected");
        out.stream().filter(line -> line.startsWith(FIGURE)).forEach(System.out::println);
        if (flushes) {
            Flushes.judge(share.resolve("trace.txt"));
        }
    }

    /**
     * The command line's capture must equal the screendump taken just before it (the last one the
     * guest asked for, LAST), pixel for pixel; its doctor must name the driver that sysfs names, call
     * it KIND, say whether its updates are direct or deferred (DOCTOR_SAYS is "KIND/UPDATES"), and
     * exit 0 only where the device is drawable, at 16 bpp: it is the only framebuffer and root may
     * open it.
     */
    private static void verifyCommandLine(Path share, List<String> out, int depth, String last, String doctorSays)
            throws IOException {
        expect(out.contains(CAPTURE_EXIT + 0), "capture failed: " + out.stream().filter(line -> line.startsWith(CAPTURE_EXIT))
                .findFirst().orElse("it did not run") + ", " + Files.readString(share.resolve("capture-stderr.txt")));
        BufferedImage shown = read(share.resolve(last + ".png"));
        compare(share, CAPTURE.replace(".png", ""), new Picture(pixels(shown), shown.getWidth(), shown.getHeight(), 0xFFFFFF));
        int expectedExit = depth == 16 ? 0 : 1;
        List<String> doctor = Files.readAllLines(share.resolve("doctor.txt"));
        expect(out.contains(DOCTOR_EXIT + expectedExit), "doctor did not exit " + expectedExit + ": " + doctor);
        String driver = out.stream().filter(line -> line.startsWith(DRIVER)).findFirst()
                .orElseThrow(() -> new AssertionError("the guest named no driver")).substring(DRIVER.length());
        String kind = doctorSays.split("/")[0];
        String updates = doctorSays.split("/")[1].equals("deferred") ? "updates: deferred I/O" : "updates: direct";
        expect(!doctor.isEmpty() && doctor.get(0).startsWith("/dev/fb0: " + driver + ", ") && doctor.get(0).contains(kind),
                "doctor does not call /dev/fb0 " + driver + ", " + kind + ": " + doctor);
        expect(doctor.stream().anyMatch(line -> line.trim().startsWith(updates)), "doctor does not say " + updates + ": " + doctor);
        System.out.println("capture equals " + last + ".png; doctor: " + doctor.get(0) + "; " + updates);
    }


    /** Compares the screendump NAME.png of a WIDTH x HEIGHT screen with what it must show. */
    static void compareWith(Path share, String name, int width, int height) throws IOException {
        compare(share, name, expectedPicture(share, name, width, height, 16));
    }

    private static boolean sameSize(BufferedImage shown, Picture expected) {
        return shown.getWidth() == expected.width && shown.getHeight() == expected.height;
    }

    /** The pixels of SHOWN that differ from EXPECTED, a picture of the same size: how many, and the first few. */
    private record Differences(int count, String first) {}

    private static Differences differences(BufferedImage shown, Picture expected) {
        int[] pixels = pixels(shown);
        StringBuilder first = new StringBuilder();
        int count = 0;
        for (int i = 0; i < pixels.length; i++) {
            if (((pixels[i] ^ expected.pixels[i]) & expected.mask) == 0) continue;
            if (++count <= 8) {
                first.append(String.format("%n  (%d,%d) shows %06X, expected %06X", i % expected.width,
                        i / expected.width, pixels[i] & 0xFFFFFF, expected.pixels[i] & 0xFFFFFF));
            }
        }
        return new Differences(count, first.toString());
    }

    /** Compares the screendump NAME.png with the expected picture; on a difference, saves that picture beside it. */
    private static void compare(Path share, String name, Picture expected) throws IOException {
        BufferedImage shown = read(share.resolve(name + ".png"));
        expect(sameSize(shown, expected), name + ".png is " + shown.getWidth() + "x" + shown.getHeight()
                + ", the device " + expected.width + "x" + expected.height);
        Differences wrong = differences(shown, expected);
        if (wrong.count > 0) {
            Path wantedFile = share.resolve(name + "-expected.png");
            BufferedImage wanted = new BufferedImage(expected.width, expected.height, BufferedImage.TYPE_INT_RGB);
            wanted.setRGB(0, 0, expected.width, expected.height, expected.pixels, 0, expected.width);
            ImageIO.write(wanted, "png", wantedFile.toFile());
            throw new AssertionError(name + ".png: " + wrong.count + " of " + expected.pixels.length
                    + " pixels differ" + wrong.first
                    + "\n  the expected picture is " + wantedFile);
        }
    }

    private static BufferedImage read(Path file) throws IOException {
        BufferedImage picture = ImageIO.read(file.toFile());
        if (picture == null) throw new IOException(file + " is no picture");
        return picture;
    }

    private static int[] pixels(BufferedImage picture) {
        return picture.getRGB(0, 0, picture.getWidth(), picture.getHeight(), null, 0, picture.getWidth());
    }

    static int[] toRgb(int[] frame) {
        int[] rgb = frame.clone();
        for (int i = 0; i < rgb.length; i++) {
            rgb[i] &= 0xFFFFFF;
        }
        return rgb;
    }

    static int fromRgb565(short word) {
        int w = word & 0xFFFF;
        return (w >> 11) << 19 | ((w >> 5) & 0x3F) << 10 | (w & 0x1F) << 3;
    }

    static void expect(boolean condition, String failure) {
        if (!condition) throw new AssertionError(failure);
    }
}
