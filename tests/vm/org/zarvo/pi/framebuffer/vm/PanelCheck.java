package org.zarvo.pi.framebuffer.vm;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.zarvo.pi.framebuffer.FrameBuffer;

/**
 * The check of an ILI9341 SPI panel under its own Linux drivers, in the VM: the DRM driver
 * (ili9341 with drm_mipi_dbi) on its card and on its fbdev emulation, and fbtft's fb_ili9341 on
 * its fbdev node. Our board module (tests/vm/panel/panel-rig.c) gives them the SPI bus and
 * plays the ILI9341's commands into a frame memory, which it shows in debugfs with the bytes
 * the bus carried.
 *
 * <pre>
 *   PanelCheck RIG_MODULE BUSYBOX [DRIVER:ROTATION...]
 * </pre>
 *
 * For each driver (drm or fbtft) and rotation (all eight by default), loads the board module
 * with them, pushes frames through the public API and compares, after each frame, what the
 * glass shows with the frame pushed, in the 5-6-5 words the panel takes; prints the bytes each
 * frame cost on the wire and the MADCTL the driver set.
 */
public final class PanelCheck {

    private static final Path RIG = Path.of("/sys/kernel/debug/panel-rig");
    private static final Path CARD = Path.of("/dev/dri/card0");
    private static final Path FB = Path.of("/dev/fb0");
    private static final int COLUMNS = 240;
    private static final int ROWS = 320;
    /** CASET and PASET with their 4 parameters each, and RAMWR: what a window costs. */
    private static final int WINDOW_COMMAND_BYTES = 11;
    /** A changed box may cost at most this many times its own pixel bytes on the card. */
    private static final double MAX_CARD_RATIO = 1.05;
    private static final long QUIET_MILLIS = 250;
    private static final long FLUSH_TIMEOUT_MILLIS = 5000;
    private static final int MADCTL_MY = 0x80;
    private static final int MADCTL_MX = 0x40;
    private static final int MADCTL_MV = 0x20;
    private static final int MADCTL_BGR = 0x08;

    private final List<String> failures = new ArrayList<>();
    private final List<String> table = new ArrayList<>();
    private final String rigModule;
    private final String busybox;

    private PanelCheck(String rigModule, String busybox) {
        this.rigModule = rigModule;
        this.busybox = busybox;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: PanelCheck RIG_MODULE BUSYBOX [drm|fbtft:ROTATION...]");
            System.exit(2);
        }
        List<String> cases = new ArrayList<>(List.of(args).subList(2, args.length));
        if (cases.isEmpty()) {
            for (String driver : List.of("drm", "fbtft")) {
                for (int rotation = 0; rotation < 360; rotation += 90) cases.add(driver + ":" + rotation);
            }
        }
        PanelCheck check = new PanelCheck(args[0], args[1]);
        for (String c : cases) {
            String[] parts = c.split(":");
            check.runCase(parts[0], Integer.parseInt(parts[1]));
        }
        System.out.println("| driver rotation path frame | changed box bytes | pixel bytes sent | other bytes | sent/box |");
        System.out.println("|---|---|---|---|---|");
        check.table.forEach(System.out::println);
        check.failures.forEach(f -> System.out.println("FAILED: " + f));
        System.exit(check.failures.isEmpty() ? 0 : 1);
    }

    /**
     * How far each driver turns the picture on the glass, clockwise, at a rotation it is given:
     * the DRM driver turns it by the rotation (the device tree's panel rotation, counted the
     * other way), fbtft the other way round.
     */
    static int glassTurn(String driver, int rotation) {
        return driver.equals("drm") ? rotation : (360 - rotation) % 360;
    }

    private void runCase(String driver, int rotation) throws Exception {
        long started = System.nanoTime();
        load(driver, rotation);
        String name = driver + " " + rotation;
        if (driver.equals("drm")) {
            pushFrames(name, "card", CARD.toString(), glassTurn(driver, rotation), false);
            awaitQuiet();
            pushFrames(name, "fbdev", FB.toString(), glassTurn(driver, rotation), true);
        } else {
            pushFrames(name, "fbtft", FB.toString(), glassTurn(driver, rotation), true);
        }
        System.out.println(name + ": MADCTL " + state().get("madctl") + " " + madctlBits(counter("madctl"))
                + ", COLMOD " + state().get("colmod"));
        // The DRM driver blanks the panel when it disables the pipe, also before its first
        // enable has set the pixel format: those words only show as counted, never on the glass.
        System.out.println(name + ": resets " + counter("resets") + ", pixel bytes before a pixel format "
                + counter("pixels_outside_format"));
        if (counter("bytes_in_reset") != 0) failures.add(name + ": " + counter("bytes_in_reset") + " bytes sent in reset");
        unload();
        System.out.printf("%s: checked in %.1f s%n", name, (System.nanoTime() - started) / 1e9);
    }

    private static String madctlBits(long madctl) {
        StringBuilder bits = new StringBuilder();
        if ((madctl & MADCTL_MY) != 0) bits.append("MY ");
        if ((madctl & MADCTL_MX) != 0) bits.append("MX ");
        if ((madctl & MADCTL_MV) != 0) bits.append("MV ");
        if ((madctl & MADCTL_BGR) != 0) bits.append("BGR ");
        return "(" + bits.toString().trim() + ")";
    }

    /**
     * A full frame, a sprite, the sprite moved, scattered pixels and the same frame again, each
     * compared on the glass: a card's at once when update returns (the driver sends the clip
     * inside the call), fbdev's once the bus is quiet after the flush.
     */
    private void pushFrames(String name, String path, String device, int turn, boolean flushed) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            int width = fb.getWidth();
            int height = fb.getHeight();
            boolean sideways = turn % 180 != 0;
            if (width != (sideways ? ROWS : COLUMNS) || height != (sideways ? COLUMNS : ROWS)) {
                failures.add(name + " " + path + ": " + width + "x" + height + " for a picture turned by " + turn);
                return;
            }
            awaitQuiet();
            int[] full = ScreenCheck.fullFrame(width, height);
            int[] sprite = CardCheck.spriteFrame(full, width, height, 0);
            int[] moved = CardCheck.spriteFrame(full, width, height, 1);
            int[] scattered = CardCheck.scatteredFrame(width, height);
            Object[][] frames = {
                {"full", full}, {"sprite", sprite}, {"moved sprite", moved}, {"scattered", scattered},
                {"unchanged", scattered.clone()},
            };
            int[] before = null;
            for (Object[] named : frames) {
                String kind = (String) named[0];
                int[] frame = (int[]) named[1];
                long box = before == null ? (long) width * height : CardCheck.changedBoxPixels(before, frame, width);
                Map<String, Long> start = counters();
                boolean changed = fb.update(frame);
                Map<String, Long> returned = counters();
                if (flushed) awaitQuiet();
                String where = name + " " + path + " " + kind;
                if (changed != (box > 0)) failures.add(where + ": update said changed=" + changed + " for a box of " + box);
                compareGlass(where, frame, width, height, turn);
                if (!flushed) {
                    awaitQuiet();
                    long late = counters().get("bytes") - returned.get("bytes");
                    if (late != 0) failures.add(where + ": " + late + " bytes went out after update returned");
                }
                judgeBytes(where, path, box, start, counters());
                before = frame;
            }
        }
    }

    private void judgeBytes(String where, String path, long box, Map<String, Long> start, Map<String, Long> end) {
        long bytes = end.get("bytes") - start.get("bytes");
        long pixelBytes = end.get("pixel_bytes") - start.get("pixel_bytes");
        long commandBytes = bytes - pixelBytes;
        long boxBytes = box * 2;
        double ratio = boxBytes == 0 ? 0 : (double) pixelBytes / boxBytes;
        table.add(String.format("| %s | %,d | %,d | %,d | %.2f |", where, boxBytes, pixelBytes, commandBytes, ratio));
        if (!path.equals("card")) return;
        if (boxBytes == 0 && bytes != 0) failures.add(where + ": an unchanged frame cost " + bytes + " bytes");
        if (pixelBytes > MAX_CARD_RATIO * boxBytes) {
            failures.add(where + ": " + pixelBytes + " pixel bytes for a box of " + boxBytes);
        }
        if (boxBytes > 0 && commandBytes > WINDOW_COMMAND_BYTES) {
            failures.add(where + ": " + commandBytes + " bytes of commands for one box");
        }
    }

    /** What the glass shows equals the frame turned by TURN, in the 5-6-5 words the panel keeps. */
    private void compareGlass(String where, int[] frame, int width, int height, int turn) throws IOException {
        short[] glass = glass();
        int wrong = 0;
        String first = null;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                int gx, gy;
                switch (turn) {
                    case 0: gx = x; gy = y; break;
                    case 90: gx = height - 1 - y; gy = x; break;
                    case 180: gx = width - 1 - x; gy = height - 1 - y; break;
                    default: gx = y; gy = width - 1 - x; break;
                }
                short expected = toRgb565(frame[y * width + x]);
                short shown = glass[gy * COLUMNS + gx];
                if (shown != expected) {
                    if (wrong++ == 0) {
                        first = String.format("(%d,%d) shows %04x, not %04x", x, y, shown & 0xFFFF, expected & 0xFFFF);
                    }
                }
            }
        }
        if (wrong > 0) failures.add(where + ": " + wrong + " pixels differ on the glass, first " + first);
    }

    static short toRgb565(int rgb) {
        return (short) ((rgb >> 8 & 0xF800) | (rgb >> 5 & 0x07E0) | (rgb >> 3 & 0x001F));
    }

    /**
     * The picture as one sees it on the glass, in RGB 5-6-5, 240 wide and 320 high. The module's
     * glass shows the chip's memory columns right to left (both drivers set MX for an upright
     * picture at rotation 0), and its sub-pixels are in BGR order: a word sent for RGB order
     * (MADCTL without BGR) shows with red and blue swapped.
     */
    private static short[] glass() throws IOException {
        ByteBuffer bytes = ByteBuffer.wrap(Files.readAllBytes(RIG.resolve("memory"))).order(ByteOrder.LITTLE_ENDIAN);
        boolean bgr = (counter("madctl") & MADCTL_BGR) != 0;
        short[] glass = new short[COLUMNS * ROWS];
        for (int row = 0; row < ROWS; row++) {
            for (int column = 0; column < COLUMNS; column++) {
                short word = bytes.getShort(2 * (row * COLUMNS + column));
                glass[row * COLUMNS + COLUMNS - 1 - column] = bgr ? word : swapRedBlue(word);
            }
        }
        return glass;
    }

    private static short swapRedBlue(short word) {
        int w = word & 0xFFFF;
        return (short) ((w & 0x1F) << 11 | (w & 0x07E0) | w >> 11);
    }

    private static Map<String, String> state() throws IOException {
        Map<String, String> state = new HashMap<>();
        for (String line : Files.readAllLines(RIG.resolve("state"))) {
            int space = line.indexOf(' ');
            state.put(line.substring(0, space), line.substring(space + 1));
        }
        return state;
    }

    private static long counter(String name) throws IOException {
        return Long.decode(state().get(name));
    }

    private static Map<String, Long> counters() throws IOException {
        Map<String, Long> counters = new HashMap<>();
        for (String name : List.of("bytes", "pixel_bytes")) counters.put(name, counter(name));
        return counters;
    }

    /** Until the bus has carried nothing for a while: a flush's worker has started and ended. */
    private static void awaitQuiet() throws Exception {
        long deadline = System.currentTimeMillis() + FLUSH_TIMEOUT_MILLIS;
        long last = counter("bytes");
        long quietSince = System.currentTimeMillis();
        while (System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
            long now = counter("bytes");
            if (now != last) {
                last = now;
                quietSince = System.currentTimeMillis();
            } else if (System.currentTimeMillis() - quietSince >= QUIET_MILLIS) {
                return;
            }
        }
        throw new AssertionError("the bus was still busy after " + FLUSH_TIMEOUT_MILLIS + " ms");
    }

    private void load(String driver, int rotation) throws Exception {
        run(busybox, "insmod", rigModule, "driver=" + driver, "rotation=" + rotation);
        List<Path> nodes = driver.equals("drm") ? List.of(CARD, FB) : List.of(FB);
        long deadline = System.currentTimeMillis() + 20000;
        while (!nodes.stream().allMatch(Files::exists)) {
            if (System.currentTimeMillis() > deadline) throw new AssertionError(driver + ": no " + nodes + " after 20 s");
            Thread.sleep(20);
        }
        awaitQuiet();
    }

    private void unload() throws Exception {
        run(busybox, "rmmod", "panel_rig");
        long deadline = System.currentTimeMillis() + 20000;
        while (Files.exists(FB) || Files.exists(CARD)) {
            if (System.currentTimeMillis() > deadline) throw new AssertionError("the panel's nodes stay after rmmod");
            Thread.sleep(20);
        }
    }

    private static void run(String... command) throws Exception {
        Process process = new ProcessBuilder(command).inheritIO().start();
        int status = process.waitFor();
        if (status != 0) throw new AssertionError(String.join(" ", command) + ": exit " + status);
    }
}
