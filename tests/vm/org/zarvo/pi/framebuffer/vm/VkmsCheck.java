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
import java.util.Arrays;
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
 *   guest CARD SHARE SHIM   in the guest: starts a JVM of its own with SHIM preloaded (one wait
 *                           for a flip's event made to run out, the card's calls counted), which
 *                           opens CARD, pushes frames one at a time, each once the CRC stream
 *                           shows the one before, then frames as fast as they are taken (the
 *                           stream off), and closes it, while this JVM holds a second descriptor
 *                           of the card; leaves the streams, the marks and the counts in SHARE
 *   flip CARD               the JVM the guest step starts
 *   verify SHARE            on the host: the frames the CRC stream shows against those pushed
 * </pre>
 */
public final class VkmsCheck {

    /** Frames pushed one at a time, each once the one before shows. */
    static final int PACED = 30;
    /** Frames pushed as fast as they are taken, after those. */
    static final int FRAMES = 60;
    /** The wait for a flip's event made to run out: the 5th poll on the card among the fast frames. */
    static final int LATE_WAIT = 5;
    /** CRC lines read before the console's is taken, and after the close. */
    private static final int SETTLE_ENTRIES = 12;
    private static final String OPENED = "opened ";
    private static final String CLOSED = "closed";
    private static final String PUSHED = "pushed frame ";
    private static final String RUNNING = "running";
    private static final String FAST_DONE = "pushed fast ";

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
        builder.environment().put("LATE_FLIP_WAIT", String.valueOf(PACED + LATE_WAIT));
        builder.environment().put("DRM_CALL_COUNTS", share.resolve("calls.txt").toString());
        Process flipping = builder.start();
        BufferedReader said = new BufferedReader(new InputStreamReader(flipping.getInputStream(), StandardCharsets.UTF_8));
        String line = said.readLine();
        System.out.println("flipping JVM: " + line);
        expect(line != null && line.startsWith(OPENED), "the flipping JVM did not open " + card);
        Path state = crc.getParent().getParent().resolve("state");
        CrcReader ending = new CrcReader(crc.resolve("data"));
        // Opened once the card has its master: this descriptor is a second one, as a shell's or
        // another program's would be, and keeps the kernel from restoring the console at the close.
        try (FileInputStream other = new FileInputStream(card);
                OutputStream next = flipping.getOutputStream()) {
            Files.copy(state, share.resolve("state-opened.txt"));
            // vkms composes each frame in a kernel worker, which a starting JVM under software
            // emulation keeps from running: the open's black frame is given its CRC first.
            reader.await(reader.count() + SETTLE_ENTRIES);
            marks.add("open " + reader.count());
            String seen = last(reader);
            goOn(next);
            while ((line = said.readLine()) != null) {
                System.out.println("flipping JVM: " + line);
                if (line.startsWith(PUSHED)) {
                    // The frame's own CRC, a value the stream has not just given, before the next
                    // frame: vkms composes a frame after its flip's event, and the next frame but
                    // one is drawn into its buffer.
                    seen = awaitNewCrc(reader, seen);
                } else if (line.equals(RUNNING)) {
                    // No CRCs while the frames run free: composing each one (RGB565 pixel by pixel,
                    // under software emulation) would hold up every flip's commit.
                    reader.stop = true;
                    reader.join(10_000);
                } else if (line.startsWith(FAST_DONE)) {
                    ending.start();
                    expect(ending.await(SETTLE_ENTRIES), "the CRTC gave no CRC of the last frame");
                } else if (line.equals(CLOSED)) {
                    marks.add("close " + ending.count());
                    continue;
                } else {
                    continue;
                }
                goOn(next);
            }
            System.out.println("flipping JVM: exit " + flipping.waitFor());
            int closed = ending.count();
            boolean after = ending.await(closed + SETTLE_ENTRIES);
            marks.add("after " + ending.count());
            System.out.println("CRC lines after the close, with a second descriptor open: " + (ending.count() - closed)
                    + (after ? "" : " (the CRTC stopped giving them)"));
            Files.copy(state, share.resolve("state-closed.txt"));
        }
        ending.stop = true;
        Files.write(share.resolve("crc.txt"), reader.lines());
        Files.write(share.resolve("crc-end.txt"), ending.lines());
        Files.write(share.resolve("marks.txt"), marks);
    }

    private static void goOn(OutputStream next) throws IOException {
        next.write("next\n".getBytes(StandardCharsets.US_ASCII));
        next.flush();
    }

    private static String last(CrcReader reader) {
        List<String> lines = reader.lines();
        return lines.isEmpty() ? "" : crcOf(lines.get(lines.size() - 1));
    }

    private static String crcOf(String line) {
        String[] parts = line.split("\\s+");
        return parts[parts.length - 1];
    }

    private static String awaitNewCrc(CrcReader reader, String seen) throws InterruptedException {
        for (int count = reader.count(); ; count++) {
            expect(reader.await(count + 1), "the CRTC gave no CRC of a new frame");
            String crc = crcOf(reader.lines().get(count));
            if (!crc.equals(seen)) return crc;
        }
    }

    /**
     * PACED frames, each pushed once the one before shows in the CRC stream, then FRAMES pushed as
     * fast as they are taken (one of their waits for a flip made to run out by the preloaded shim).
     */
    private static void flip(String card) throws Exception {
        BufferedReader next = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        try (FrameBuffer fb = FrameBuffer.open(card)) {
            int width = fb.getWidth();
            int height = fb.getHeight();
            say(OPENED + width + "x" + height, next);
            int[] frame = null;
            for (int i = 0; i < PACED; i++) {
                frame = CardCheck.flippedFrame(frame, width, height, i);
                expect(fb.update(frame), "paced frame " + i + " reported no change");
                say(PUSHED + i, next);
            }
            say(RUNNING, next);
            int changed = 0;
            long started = System.nanoTime();
            for (int i = PACED; i < PACED + FRAMES; i++) {
                frame = CardCheck.flippedFrame(frame, width, height, i);
                if (fb.update(frame)) changed++;
            }
            long took = System.nanoTime() - started;
            say(FAST_DONE + changed + " changed frames in " + took / 1_000_000 + " ms", next);
        }
        System.out.println(CLOSED);
    }

    /** Says WHAT to the guest step and waits for its word to go on. */
    private static void say(String what, BufferedReader next) throws IOException {
        System.out.println(what);
        System.out.flush();
        expect(next.readLine() != null, "no word to go on after: " + what);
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

    /** The CRC stream in FILE, each value once where it repeats. */
    private static List<Integer> collapsed(Path file, int from) throws IOException {
        List<Integer> shown = new ArrayList<>();
        List<String> lines = Files.readAllLines(file);
        for (int i = from; i < lines.size(); i++) {
            int crc = (int) Long.parseLong(crcOf(lines.get(i)).substring(2), 16);
            if (shown.isEmpty() || shown.get(shown.size() - 1) != crc) shown.add(crc);
        }
        return shown;
    }

    static void verify(Path share) throws IOException {
        List<String> out = Files.readAllLines(share.resolve("stdout.txt"));
        String size = out.stream().filter(l -> l.startsWith("flipping JVM: " + OPENED)).findFirst()
                .orElseThrow(() -> new AssertionError("the card was not opened: " + out))
                .substring(("flipping JVM: " + OPENED).length());
        int width = Integer.parseInt(size.split("x")[0]);
        int height = Integer.parseInt(size.split("x")[1]);
        Map<String, Integer> marks = numbers(Files.readAllLines(share.resolve("marks.txt")));
        Map<String, Integer> calls = numbers(Files.readAllLines(share.resolve("calls.txt")));
        expect(marks.containsKey("close"), "the flipping JVM did not close the card: " + out);

        int black = frameCrc(new int[width * height]);
        int total = PACED + FRAMES;
        int[] pushed = new int[total];
        int[] frame = null;
        for (int i = 0; i < total; i++) {
            frame = CardCheck.flippedFrame(frame, width, height, i);
            pushed[i] = frameCrc(frame);
            expect(i == 0 || pushed[i] != pushed[i - 1], "frames " + (i - 1) + " and " + i + " have one CRC");
        }
        // Up to the fast frames: the console, the open's black buffer, and each paced frame in turn.
        List<Integer> shown = collapsed(share.resolve("crc.txt"), marks.get("start") - 1);
        int console = shown.get(0);
        int at = 1;
        expect(at < shown.size() && shown.get(at) == black, "the open's black frame did not show: "
                + describe(shown, at, pushed, 0, console, black));
        at++;
        for (int i = 0; i < PACED; i++, at++) {
            if (at >= shown.size() || shown.get(at) != pushed[i]) {
                throw new AssertionError("paced frame " + i + " of " + PACED + " is not the next frame the CRTC showed: "
                        + describe(shown, at, pushed, i, console, black));
            }
        }
        // After the fast frames: the last of them, then at the close the console again, and only it.
        List<Integer> ending = collapsed(share.resolve("crc-end.txt"), 0);
        expect(ending.get(0) == pushed[total - 1], "after the fast frames the CRTC showed "
                + describe(ending, 0, pushed, total - 1, console, black));
        expect(ending.size() == 2 && ending.get(1) == console, "after the close the CRTC showed "
                + describe(ending, 1, pushed, total, console, black) + " where the console's CRC " + hex(console)
                + " was before the open, with a second descriptor of the card held open");
        expect(marks.get("after") - marks.get("close") >= SETTLE_ENTRIES, "the CRTC stopped after the close");

        String fast = out.stream().filter(l -> l.startsWith("flipping JVM: " + FAST_DONE + FRAMES + " changed frames in "))
                .findFirst().orElseThrow(() -> new AssertionError("the fast frames were not all changed: " + out));
        long millis = Long.parseLong(fast.replaceAll(".* in (\\d+) ms", "$1"));
        int flips = calls.get("PAGE_FLIP") - calls.get("PAGE_FLIP-failed");
        // The vertical blank of each flip's event: among the fast frames one flip a blank, where
        // a frame took no longer to make than a blank lasts.
        long[] blanksOfFlips = Files.readAllLines(share.resolve("calls.txt")).stream().filter(l -> l.startsWith("blanks"))
                .findFirst().map(l -> l.substring(6).trim()).filter(l -> !l.isEmpty())
                .map(l -> Arrays.stream(l.split(" ")).mapToLong(Long::parseLong).toArray()).orElse(new long[0]);
        expect(blanksOfFlips.length == total, "not every flip's event was read: " + blanksOfFlips.length);
        long blanks = blanksOfFlips[total - 1] - blanksOfFlips[PACED];
        int nextBlank = 0;
        for (int i = PACED + 1; i < total; i++) {
            expect(blanksOfFlips[i] > blanksOfFlips[i - 1], "two flips in one vertical blank");
            if (blanksOfFlips[i] == blanksOfFlips[i - 1] + 1) nextBlank++;
        }
        System.out.printf(ScreenCheck.FIGURE + "vkms %dx%d (the console's mode, set by video=): %d updates, %d page "
                + "flips, %d refused, %d DIRTYFB, %d of %d waits for a flip made to run out; the %d paced frames each "
                + "shown whole in the CRC stream, in the order pushed, the last fast one too; the %d fast frames in "
                + "%d ms, their flips over %d vertical blanks from the first (%.2f flips per blank), %d of the %d "
                + "in the blank right after the flip before; the console's CRC %s before the open and for %d CRC lines after the close, "
                + "with a second descriptor of the card open%n",
                width, height, total, flips, calls.get("PAGE_FLIP-failed"), calls.get("DIRTYFB"),
                calls.get("late-waits"), calls.get("polls"), PACED, FRAMES, millis, blanks, (FRAMES - 1) / (double) blanks,
                nextBlank, FRAMES - 1, hex(console), marks.get("after") - marks.get("close"));
        expect(calls.get("late-waits") == 1, "no wait for a flip was made to run out: " + calls);
        expect(flips == total && calls.get("PAGE_FLIP-failed") == 0 && calls.get("DIRTYFB") == 0,
                "the card did not flip each frame once, the late event included: " + calls);
        expect(size.equals("640x480"), "the card was opened at " + size + ", not at the console's mode (video=)");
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
