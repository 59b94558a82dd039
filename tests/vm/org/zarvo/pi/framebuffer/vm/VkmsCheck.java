package org.zarvo.pi.framebuffer.vm;

import static org.zarvo.pi.framebuffer.vm.ScreenCheck.expect;

import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.zarvo.pi.framebuffer.FrameBuffer;

/**
 * The check of a KMS card with vertical blanks in the VM: vkms, whose CRTC composes each frame at
 * each vertical blank and gives its checksum (CRC) in debugfs, so that what the CRTC showed is
 * known frame by frame.
 *
 * <pre>
 *   guest CARD SHARE SHIM   in the guest: reads the CRTC's CRC stream throughout; starts a JVM of
 *                           its own with SHIM preloaded (one wait for a flip's event made to run
 *                           out, the card's calls counted), which opens CARD, pushes the frames
 *                           as fast as they are taken and closes it, while this JVM holds a second
 *                           descriptor of the card; leaves the stream and the marks in SHARE
 *   flip CARD               the JVM the guest step starts
 *   verify SHARE            on the host: the frames the CRC stream shows against those pushed
 * </pre>
 */
public final class VkmsCheck {

    static final int FRAMES = 120;
    /** The wait for a flip's event made to run out: the 5th poll on the card. */
    static final int LATE_WAIT = 5;
    /** CRC lines read before the console's is taken, and after the close. */
    private static final int SETTLE_ENTRIES = 12;
    private static final String OPENED = "opened ";
    private static final String CLOSED = "closed";

    private VkmsCheck() {}

    public static void main(String[] args) throws Exception {
        if (args.length == 4 && args[0].equals("guest")) {
            guest(args[1], Path.of(args[2]), args[3]);
        } else if (args.length == 2 && args[0].equals("flip")) {
            flip(args[1]);
        } else if (args.length == 2 && args[0].equals("verify")) {
            verify(Path.of(args[1]));
        } else {
            System.err.println("usage: guest CARD SHARE SHIM | flip CARD | verify SHARE");
            System.exit(2);
        }
    }

    // ---- guest side

    /** Reads the CRC stream ("0xFRAME 0xCRC" a line, one per composed frame) into a list. */
    private static final class CrcReader extends Thread {
        private final Path data;
        private final List<String> lines = new ArrayList<>();
        private volatile boolean stop;
        private IOException failure;

        CrcReader(Path data) {
            this.data = data;
            setDaemon(true);
        }

        @Override
        public void run() {
            try (BufferedReader in = Files.newBufferedReader(data, StandardCharsets.US_ASCII)) {
                for (String line; !stop && (line = in.readLine()) != null; ) {
                    synchronized (lines) {
                        lines.add(line.trim());
                        lines.notifyAll();
                    }
                }
            } catch (IOException e) {
                synchronized (lines) {
                    failure = e;
                    lines.notifyAll();
                }
            }
        }

        int count() {
            synchronized (lines) {
                return lines.size();
            }
        }

        /** Waits until COUNT lines were read, for 30 s at most; false if they did not come. */
        boolean await(int count) throws InterruptedException {
            long deadline = System.nanoTime() + 30_000_000_000L;
            synchronized (lines) {
                while (lines.size() < count && failure == null) {
                    long left = (deadline - System.nanoTime()) / 1_000_000;
                    if (left <= 0) return false;
                    lines.wait(left);
                }
                return lines.size() >= count;
            }
        }

        List<String> lines() {
            synchronized (lines) {
                return new ArrayList<>(lines);
            }
        }
    }

    private static void guest(String card, Path share, String shim) throws Exception {
        Path crc = Path.of("/sys/kernel/debug/dri/" + card.replaceAll(".*card", "") + "/crtc-0/crc");
        Files.writeString(crc.resolve("control"), "auto");
        CrcReader reader = new CrcReader(crc.resolve("data"));
        reader.start();
        expect(reader.await(SETTLE_ENTRIES), "the CRTC gave no CRC of the console's frames");
        List<String> marks = new ArrayList<>();
        marks.add("start " + reader.count());

        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData", "-Djava.awt.headless=true",
                "-Dorg.zarvo.pi.framebuffer.library=" + System.getProperty("org.zarvo.pi.framebuffer.library"),
                "-cp", System.getProperty("java.class.path"), VkmsCheck.class.getName(), "flip", card));
        ProcessBuilder builder = new ProcessBuilder(command).redirectError(share.resolve("flip-stderr.txt").toFile());
        builder.environment().put("LD_PRELOAD", shim);
        builder.environment().put("LATE_FLIP_WAIT", String.valueOf(LATE_WAIT));
        builder.environment().put("DRM_CALL_COUNTS", share.resolve("calls.txt").toString());
        Process flipping = builder.start();
        BufferedReader said = new BufferedReader(new InputStreamReader(flipping.getInputStream(), StandardCharsets.UTF_8));
        String line = said.readLine();
        System.out.println("flipping JVM: " + line);
        expect(line != null && line.startsWith(OPENED), "the flipping JVM did not open " + card);
        // Opened once the card has its master: this descriptor is a second one, as a shell's or
        // another program's would be, and keeps the kernel from restoring the console at the close.
        try (FileInputStream other = new FileInputStream(card)) {
            marks.add("open " + reader.count());
            try (OutputStream go = flipping.getOutputStream()) {
                go.write("go\n".getBytes(StandardCharsets.US_ASCII));
            }
            while ((line = said.readLine()) != null) {
                System.out.println("flipping JVM: " + line);
                if (line.equals(CLOSED)) marks.add("close " + reader.count());
            }
            System.out.println("flipping JVM: exit " + flipping.waitFor());
            int closed = reader.count();
            boolean after = reader.await(closed + SETTLE_ENTRIES);
            marks.add("after " + reader.count());
            System.out.println("CRC lines after the close, with a second descriptor open: " + (reader.count() - closed)
                    + (after ? "" : " (the CRTC stopped giving them)"));
        }
        reader.stop = true;
        Files.write(share.resolve("crc.txt"), reader.lines());
        Files.write(share.resolve("marks.txt"), marks);
    }

    private static void flip(String card) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(card)) {
            int width = fb.getWidth();
            int height = fb.getHeight();
            System.out.println(OPENED + width + "x" + height);
            System.out.flush();
            new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII)).readLine();
            int[] frame = null;
            int changed = 0;
            long started = System.nanoTime();
            for (int i = 0; i < FRAMES; i++) {
                frame = CardCheck.flippedFrame(frame, width, height, i);
                if (fb.update(frame)) changed++;
            }
            System.out.println("pushed " + changed + " changed frames in " + (System.nanoTime() - started) / 1_000_000 + " ms");
            // The last flip is shown for a few blanks before the close sets the console back.
            Thread.sleep(200);
        }
        System.out.println(CLOSED);
    }

    // ---- host side

    /** The 16-bit channel vkms makes of a 5-bit and a 6-bit one (vkms_formats.c, RGB565_to_argb_u16). */
    private static final int[] FROM_5 = new int[32];
    private static final int[] FROM_6 = new int[64];
    private static final int[] CRC_TABLE = new int[256];

    static {
        long ratio5 = fixpDiv(int2fixp(65535), int2fixp(31));
        long ratio6 = fixpDiv(int2fixp(65535), int2fixp(63));
        for (int v = 0; v < 32; v++) FROM_5[v] = fixp2intRound(fixpMul(int2fixp(v), ratio5));
        for (int v = 0; v < 64; v++) FROM_6[v] = fixp2intRound(fixpMul(int2fixp(v), ratio6));
        for (int n = 0; n < 256; n++) {
            int c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
            CRC_TABLE[n] = c;
        }
    }

    // The kernel's 32.32 fixed point (include/drm/drm_fixed.h), as vkms computes with it.
    private static long int2fixp(int a) {
        return ((long) a) << 32;
    }

    private static int fixp2intRound(long a) {
        return (int) ((a + (1L << 31)) >> 32);
    }

    private static int msbSet(long a) {
        long sign = (a >> 63) & 1;
        for (int shift = 62; shift > 0; --shift) {
            if (((a >> shift) & 1) != sign) return shift;
        }
        return 0;
    }

    private static long fixpMul(long a, long b) {
        int shift = msbSet(a) + msbSet(b);
        if (shift > 61) {
            shift -= 61;
            a >>= (shift >> 1) + (shift & 1);
            b >>= shift >> 1;
        } else {
            shift = 0;
        }
        long result = a * b;
        if (shift > 32) return result << (shift - 32);
        if (shift < 32) return result >> (32 - shift);
        return result;
    }

    private static long fixpDiv(long a, long b) {
        int shift = 62 - msbSet(a);
        a <<= shift;
        if (shift < 32) b >>= 32 - shift;
        long result = a / b;
        if (shift > 32) return result >> (shift - 32);
        return result;
    }

    /**
     * The CRC vkms gives a frame of 0x00RRGGBB pixels that the library shows as RGB565 on the
     * primary plane alone: each pixel composed into 16-bit A, R, G, B (little-endian, alpha full),
     * the rows' bytes through the kernel's crc32_le from 0, without inversion.
     */
    static int frameCrc(int[] frame) {
        int crc = 0;
        for (int pixel : frame) {
            int word = ((pixel >> 8) & 0xF800) | ((pixel >> 5) & 0x07E0) | ((pixel & 0xFF) >> 3);
            int red = FROM_5[word >> 11], green = FROM_6[(word >> 5) & 0x3F], blue = FROM_5[word & 0x1F];
            crc = crc16(crc, 0xFFFF);
            crc = crc16(crc, red);
            crc = crc16(crc, green);
            crc = crc16(crc, blue);
        }
        return crc;
    }

    private static int crc16(int crc, int value) {
        crc = (crc >>> 8) ^ CRC_TABLE[(crc ^ value) & 0xFF];
        return (crc >>> 8) ^ CRC_TABLE[(crc ^ (value >>> 8)) & 0xFF];
    }

    private static Map<String, Integer> numbers(List<String> lines) {
        Map<String, Integer> numbers = new HashMap<>();
        for (String line : lines) {
            String[] parts = line.trim().split("\\s+");
            if (parts.length == 2) numbers.put(parts[0], Integer.parseInt(parts[1]));
        }
        return numbers;
    }

    static void verify(Path share) throws IOException {
        List<String> out = Files.readAllLines(share.resolve("stdout.txt"));
        String size = out.stream().filter(l -> l.startsWith("flipping JVM: " + OPENED)).findFirst()
                .orElseThrow(() -> new AssertionError("the card was not opened: " + out))
                .substring(("flipping JVM: " + OPENED).length());
        int width = Integer.parseInt(size.split("x")[0]);
        int height = Integer.parseInt(size.split("x")[1]);
        List<String> entries = Files.readAllLines(share.resolve("crc.txt"));
        Map<String, Integer> marks = numbers(Files.readAllLines(share.resolve("marks.txt")));
        Map<String, Integer> calls = numbers(Files.readAllLines(share.resolve("calls.txt")));
        long[] frameNumbers = new long[entries.size()];
        int[] crcs = new int[entries.size()];
        for (int i = 0; i < entries.size(); i++) {
            String[] parts = entries.get(i).split("\\s+");
            frameNumbers[i] = Long.decode(parts[0]);
            crcs[i] = (int) Long.parseLong(parts[1].substring(2), 16);
        }
        int start = marks.get("start"), close = marks.getOrDefault("close", -1), after = marks.get("after");
        expect(close >= 0, "the flipping JVM did not close the card: " + out);
        int console = crcs[start - 1];

        int black = frameCrc(new int[width * height]);
        int[] pushed = new int[FRAMES];
        int[] frame = null;
        for (int i = 0; i < FRAMES; i++) {
            frame = CardCheck.flippedFrame(frame, width, height, i);
            pushed[i] = frameCrc(frame);
            expect(i == 0 || pushed[i] != pushed[i - 1], "frames " + (i - 1) + " and " + i + " have one CRC");
        }
        // The stream from the start to the end, each CRC once where it repeats: the console, our
        // black buffer at the open, the frames in the order pushed, and the console again.
        List<Integer> shown = new ArrayList<>();
        List<Long> firstFrame = new ArrayList<>();
        for (int i = start; i < after; i++) {
            if (!shown.isEmpty() && shown.get(shown.size() - 1) == crcs[i]) continue;
            shown.add(crcs[i]);
            firstFrame.add(frameNumbers[i]);
        }
        int at = 0;
        if (at < shown.size() && shown.get(at) == console) at++;
        if (at < shown.size() && shown.get(at) == black) at++;
        int firstPushed = at;
        for (int i = 0; i < FRAMES; i++, at++) {
            if (at >= shown.size() || shown.get(at) != pushed[i]) {
                throw new AssertionError("frame " + i + " of " + FRAMES + " is not the next frame the CRTC showed: "
                        + describe(shown, at, pushed, i, console, black));
            }
        }
        expect(at == shown.size() - 1 && shown.get(at) == console, "after the close the CRTC showed "
                + describe(shown, at, pushed, FRAMES, console, black) + " where the console's CRC "
                + hex(console) + " was before the open, with a second descriptor of the card held open");
        expect(after - close >= SETTLE_ENTRIES && crcs[after - 1] == console,
                "the console's frame did not stay on the CRTC after the close");

        long blanks = firstFrame.get(firstPushed + FRAMES - 1) - firstFrame.get(firstPushed);
        int flips = calls.get("PAGE_FLIP") - calls.get("PAGE_FLIP-failed");
        System.out.printf(ScreenCheck.FIGURE + "vkms %dx%d: %d updates, %d page flips (%d refused), %d DIRTYFB, "
                + "%d of %d waits for a flip made to run out; the CRC stream shows the %d frames in the order pushed, "
                + "each whole, over %d vertical blanks (%.2f flips per blank); the console's CRC %s before the open "
                + "and %d CRC lines after the close, with a second descriptor of the card open%n",
                width, height, FRAMES, flips, calls.get("PAGE_FLIP-failed"), calls.get("DIRTYFB"), calls.get("late-waits"),
                calls.get("polls"), FRAMES, blanks, (FRAMES - 1) / (double) blanks, hex(console), after - close);
        expect(calls.get("late-waits") == 1, "no wait for a flip was made to run out: " + calls);
        expect(flips == FRAMES && calls.get("DIRTYFB") == 0, "the card did not flip each frame after the late event: "
                + calls);
        expect(size.equals("320x240"), "the card was opened at " + size + ", not at the console's mode (video=)");
    }

    private static String hex(int crc) {
        return String.format("0x%08x", crc);
    }

    private static String describe(List<Integer> shown, int at, int[] pushed, int frame, int console, int black) {
        StringBuilder text = new StringBuilder();
        for (int i = Math.max(0, at - 2); i < Math.min(shown.size(), at + 3); i++) {
            int crc = shown.get(i);
            String what = crc == console ? "the console" : crc == black ? "black" : "unknown";
            for (int k = 0; k < pushed.length; k++) {
                if (pushed[k] == crc) what = "frame " + k;
            }
            text.append(i == at ? " [" : " ").append(hex(crc)).append(" (").append(what).append(i == at ? ")]" : ")");
        }
        return text + (frame < pushed.length ? "; frame " + frame + " is " + hex(pushed[frame]) : "")
                + (shown.contains(black) ? "" : "; the black frame of the open never showed: is the CRC model right?");
    }
}
