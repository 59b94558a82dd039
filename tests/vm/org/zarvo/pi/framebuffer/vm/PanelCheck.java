package org.zarvo.pi.framebuffer.vm;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import javax.imageio.ImageIO;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.FrameCost;
import org.zarvo.pi.framebuffer.TouchEvent;
import org.zarvo.pi.framebuffer.TouchFilter;
import org.zarvo.pi.framebuffer.TouchScreen;

/**
 * The check of an ILI9341 SPI panel under its own Linux drivers, in the VM: the DRM driver
 * (ili9341 with drm_mipi_dbi) on its card and on its fbdev emulation, and fbtft's fb_ili9341 on
 * its fbdev node. Our board module (tests/vm/panel/panel-rig.c) gives them the SPI bus and
 * plays the ILI9341's commands into a frame memory, which it shows in debugfs with the bytes
 * the bus carried.
 *
 * <pre>
 *   PanelCheck RIG_MODULE BUSYBOX SHARE [[touch:|overlap:]DRIVER:ROTATION...]
 * </pre>
 *
 * For each driver (drm or fbtft) and rotation (all eight by default), loads the board module
 * with them, pushes frames through the public API and compares, after each frame, what the
 * glass shows with the frame pushed, in the 5-6-5 words the panel takes; prints the bytes each
 * frame cost on the wire and the MADCTL the driver set. On each fbdev node the command line's
 * {@code show} of a picture must put it on the glass, and its {@code capture} must give it back
 * (files in SHARE). A touch case (each driver and rotation by default) puts the kernel's ads7846
 * driver on the panel's bus and checks where a touch at each corner of the glass comes. An
 * overlap case (one per driver by default) loads the board with a bus that takes its bytes'
 * time at 32 MHz and prints the frame rate of a program that draws for a while before each
 * frame, drawing and updating in turns (with the device's send inside update, in a JVM of its
 * own opened with PIFRAMEBUFFER_SEND_IN_UPDATE=1, and with its sending thread) and with its
 * updates in a thread of their own while it draws the next frame.
 */
public final class PanelCheck {

    private static final Path RIG = Path.of("/sys/kernel/debug/panel-rig");
    private static final Path CARD = Path.of("/dev/dri/card0");
    private static final Path FB = Path.of("/dev/fb0");
    /** The SPI core's own count of the bytes sent to the panel's device, as on a Pi's panel. */
    private static final Path SPI_BYTES_SENT = Path.of("/sys/bus/spi/devices/spi1.0/statistics/bytes_tx");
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
    private static final int MADCTL_ML = 0x10;
    private static final int MADCTL_BGR = 0x08;

    private final List<String> failures = new ArrayList<>();
    private final List<String> table = new ArrayList<>();
    /** Card frames whose clip, and fbdev frames whose rows, were still going out when update returned. */
    private int sentAfterReturn;
    private int fbdevSentAfterReturn;
    private final String rigModule;
    private final String busybox;
    private final Path share;

    private PanelCheck(String rigModule, String busybox, Path share) {
        this.rigModule = rigModule;
        this.busybox = busybox;
        this.share = share;
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals(TURNS)) {
            measureTurns(args[1]);
            return;
        }
        if (args.length < 3) {
            System.err.println("usage: PanelCheck RIG_MODULE BUSYBOX SHARE [[touch:|overlap:]drm|fbtft:ROTATION...]");
            System.exit(2);
        }
        List<String> cases = new ArrayList<>(List.of(args).subList(3, args.length));
        if (cases.isEmpty()) {
            for (String driver : List.of("drm", "fbtft")) {
                for (int rotation = 0; rotation < 360; rotation += 90) cases.add(driver + ":" + rotation);
            }
            for (String driver : List.of("drm", "fbtft")) {
                for (int rotation = 0; rotation < 360; rotation += 90) cases.add("touch:" + driver + ":" + rotation);
            }
            cases.add("overlap:drm:90");
            cases.add("overlap:fbtft:90");
        }
        PanelCheck check = new PanelCheck(args[0], args[1], Path.of(args[2]));
        for (String c : cases) {
            String[] parts = c.split(":");
            if (parts[0].equals("overlap")) {
                check.measureOverlap(parts[1], Integer.parseInt(parts[2]));
            } else if (parts[0].equals("touch")) {
                check.touchCorners(parts[1], Integer.parseInt(parts[2]));
            } else {
                check.runCase(parts[0], Integer.parseInt(parts[1]));
            }
        }
        System.out.println("| driver rotation path frame | changed box bytes | pixel bytes sent | other bytes | sent/box | cost reported |");
        System.out.println("|---|---|---|---|---|---|");
        check.table.forEach(System.out::println);
        System.out.println("card frames whose clip went on after update returned: " + check.sentAfterReturn);
        System.out.println("fbdev frames whose rows went on after update returned: " + check.fbdevSentAfterReturn);
        check.failures.forEach(f -> System.out.println("FAILED: " + f));
        System.exit(check.failures.isEmpty() ? 0 : 1);
    }

    /**
     * How far each driver turns the picture on the glass, clockwise, at a rotation it is given:
     * the DRM driver clockwise by its rotation (the device tree's rotation says how far the panel
     * is mounted turned counter-clockwise), fbtft counter-clockwise by its rotate, as the
     * rotation tables of docs/touch.md say.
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
            pushFrames(name, "fbdev", FB.toString(), glassTurn(driver, rotation), true);
        } else {
            pushFrames(name, "fbtft", FB.toString(), glassTurn(driver, rotation), true);
        }
        System.out.println(name + ": MADCTL " + state().get("madctl") + " " + madctlBits(counter("madctl"))
                + ", COLMOD " + state().get("colmod"));
        // On a mode set the DRM driver sends the plane's frame before it enables the pipe, so
        // before it resets the panel and sets its pixel format: those words are counted, and
        // overwritten once the pipe is on.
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
        if ((madctl & MADCTL_ML) != 0) bits.append("ML ");
        if ((madctl & MADCTL_BGR) != 0) bits.append("BGR ");
        return "(" + bits.toString().trim() + ")";
    }

    /**
     * A full frame, a sprite, the sprite moved, scattered pixels and the same frame again, each
     * compared on the glass once the bus is quiet: a card's clip, and fbdev's band after the
     * flush, go on from the library's sending thread while update returns.
     */
    private void pushFrames(String name, String path, String device, int turn, boolean flushed) throws Exception {
        Map<String, Long> closed = counters();
        long opening = System.nanoTime();
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            long opened = System.nanoTime();
            awaitQuiet();
            Map<String, Long> open = counters();
            System.out.printf("%s %s: the open took %.0f ms and sent %,d bytes, with %d resets of the panel%n", name, path,
                    (opened - opening) / 1e6, open.get("bytes") - closed.get("bytes"), open.get("resets") - closed.get("resets"));
            int width = fb.getWidth();
            int height = fb.getHeight();
            boolean sideways = turn % 180 != 0;
            if (width != (sideways ? ROWS : COLUMNS) || height != (sideways ? COLUMNS : ROWS)) {
                failures.add(name + " " + path + ": " + width + "x" + height + " for a picture turned by " + turn);
                return;
            }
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
                // The card's clip goes on in the library's sending thread once update has returned,
                // fbdev's band in a kernel worker that thread's sync runs: the glass shows the
                // frame once the bus is quiet.
                awaitQuiet();
                if (!counters().get("bytes").equals(returned.get("bytes"))) {
                    if (flushed) fbdevSentAfterReturn++;
                    else sentAfterReturn++;
                }
                String where = name + " " + path + " " + kind;
                if (changed != (box > 0)) failures.add(where + ": update said changed=" + changed + " for a box of " + box);
                String differs = glassDiffers(frame, width, height, turn);
                // A kernel worker sends fbdev's band, the library's thread the card's clip: on a
                // loaded host either may start late.
                for (long deadline = System.currentTimeMillis() + FLUSH_TIMEOUT_MILLIS;
                        differs != null && System.currentTimeMillis() < deadline; ) {
                    Thread.sleep(100);
                    awaitQuiet();
                    differs = glassDiffers(frame, width, height, turn);
                }
                if (differs != null) failures.add(where + ": " + differs);
                judgeBytes(where, path, box, start, counters(), fb.getLastFrameCost());
                before = frame;
            }
            closed = counters();
        }
        awaitQuiet();
        System.out.printf("%s %s: the close sent %,d bytes%n", name, path, counters().get("bytes") - closed.get("bytes"));
        // The command line sees only the node's size: a portrait and a landscape angle cover it.
        if (flushed && turn <= 90) showAndCapture(name + " " + path, device, turn);
    }

    /**
     * The command line's show of a picture of the node's size puts it on the glass, pixel for
     * pixel in 5-6-5, and its capture of the node gives the same picture back.
     */
    private void showAndCapture(String where, String device, int turn) throws Exception {
        boolean sideways = turn % 180 != 0;
        int width = sideways ? ROWS : COLUMNS;
        int height = sideways ? COLUMNS : ROWS;
        int[] picture = ScreenCheck.fullFrame(width, height);
        for (int i = 0; i < picture.length; i++) picture[i] = ~picture[i] & 0xFFFFFF;
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        image.setRGB(0, 0, width, height, picture, 0, width);
        String tag = where.replace(' ', '-');
        Path shown = share.resolve(tag + "-show.png");
        Path captured = share.resolve(tag + "-capture.png");
        ImageIO.write(image, "png", shown.toFile());
        commandLine(where, "show", shown.toString(), device);
        awaitQuiet();
        String differs = glassDiffers(picture, width, height, turn);
        if (differs != null) failures.add(where + " show: " + differs);
        commandLine(where, "capture", device, captured.toString());
        BufferedImage back = ImageIO.read(captured.toFile());
        int wrong = 0;
        if (back.getWidth() != width || back.getHeight() != height) {
            failures.add(where + " capture: " + back.getWidth() + "x" + back.getHeight() + ", not " + width + "x" + height);
            return;
        }
        int[] pixels = back.getRGB(0, 0, width, height, null, 0, width);
        for (int i = 0; i < pixels.length; i++) {
            if (toRgb565(pixels[i]) != toRgb565(picture[i])) wrong++;
        }
        if (wrong > 0) failures.add(where + " capture: " + wrong + " pixels differ from the picture shown");
        System.out.println(where + ": show and capture agree with the glass");
    }

    /** The jar's command line in a JVM of its own, as a user runs it; it must succeed. */
    private void commandLine(String where, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData", "-Djava.awt.headless=true",
                "-Dorg.zarvo.pi.framebuffer.library=" + System.getProperty("org.zarvo.pi.framebuffer.library"),
                "-cp", System.getProperty("java.class.path"), "org.zarvo.pi.framebuffer.cli.Main"));
        command.addAll(List.of(args));
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String said = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int status = process.waitFor();
        if (status != 0) throw new AssertionError(where + ": " + String.join(" ", args) + ": exit " + status + ": " + said);
    }

    /** How far in from the glass's edges its corners are touched, and how far off a touch may come. */
    private static final int CORNER_INSET = 10;
    private static final int TOUCH_TOLERANCE = 2;
    private static final long TOUCH_TIMEOUT_MILLIS = 5000;

    /**
     * The touch controller on the panel's bus (the ads7846 driver, on chip select 1): a touch at
     * each corner of the glass must come at the frame's pixel the glass shows there. fbtft's
     * rotate is read by the library itself; the DRM driver's rotation comes from the device tree,
     * which this machine has not, so the angle the library would take from it is given by the
     * rotate property, and the check shows it turns the touches as the driver turns the picture.
     */
    private void touchCorners(String driver, int rotation) throws Exception {
        load(driver, rotation, "touch=1");
        Path touch = RIG.resolve("touch");
        long deadline = System.currentTimeMillis() + 20000;
        while (!hasTouchscreen()) {
            if (System.currentTimeMillis() > deadline) throw new AssertionError("no ads7846 input device after 20 s");
            Thread.sleep(20);
        }
        int turn = glassTurn(driver, rotation);
        if (driver.equals("drm")) {
            System.setProperty(TouchScreen.ROTATE_PROPERTY, Integer.toString((360 - rotation) % 360));
        } else {
            System.clearProperty(TouchScreen.ROTATE_PROPERTY);
        }
        String name = "touch " + driver + " " + rotation;
        try (FrameBuffer fb = FrameBuffer.open(driver.equals("drm") ? CARD.toString() : FB.toString());
                TouchScreen screen = TouchScreen.open(fb)) {
            // Found by the panel's bus: the controller on the chip select beside the panel's.
            String expectedNode = touchscreenNode();
            System.out.println(name + ": TouchScreen.open(fb) finds " + screen.getPath());
            if (!screen.getPath().equals(expectedNode)) {
                failures.add(name + ": TouchScreen.open(fb) found " + screen.getPath() + ", the panel's bus has " + expectedNode);
            }
            screen.setFilter(TouchFilter.NONE);
            int width = fb.getWidth();
            int height = fb.getHeight();
            int[][] corners = {{CORNER_INSET, CORNER_INSET}, {COLUMNS - 1 - CORNER_INSET, CORNER_INSET},
                {CORNER_INSET, ROWS - 1 - CORNER_INSET}, {COLUMNS - 1 - CORNER_INSET, ROWS - 1 - CORNER_INSET}};
            StringBuilder seen = new StringBuilder();
            for (int[] corner : corners) {
                int[] expected = frameAt(corner[0], corner[1], width, height, turn);
                Files.writeString(touch, "down " + corner[0] + " " + corner[1]);
                TouchEvent last = null;
                for (TouchEvent e; (e = screen.poll(TOUCH_TIMEOUT_MILLIS)) != null; ) {
                    last = e;
                    if (e.getType() != TouchEvent.Type.RELEASE) break;
                }
                Files.writeString(touch, "up");
                for (TouchEvent e; (e = screen.poll(TOUCH_TIMEOUT_MILLIS)) != null && e.getType() != TouchEvent.Type.RELEASE; ) {
                    last = e;
                }
                String where = name + " glass " + corner[0] + "," + corner[1];
                if (last == null) {
                    failures.add(where + ": no touch came");
                    continue;
                }
                seen.append(String.format(" (%d,%d)->(%d,%d)", corner[0], corner[1], last.getX(), last.getY()));
                if (Math.abs(last.getX() - expected[0]) > TOUCH_TOLERANCE || Math.abs(last.getY() - expected[1]) > TOUCH_TOLERANCE) {
                    failures.add(where + ": the touch came at " + last.getX() + "," + last.getY() + ", the glass shows "
                            + expected[0] + "," + expected[1] + " there (" + screen.getCalibrationSource() + ")");
                }
            }
            System.out.println(name + ": glass corners to frame:" + seen + " (" + screen.getCalibrationSource() + ")");
        } finally {
            System.clearProperty(TouchScreen.ROTATE_PROPERTY);
        }
        unload();
    }

    private static final Path TOUCH_INPUTS = Path.of("/sys/bus/spi/devices/spi1.1/input");

    private static boolean hasTouchscreen() {
        try {
            touchscreenNode();
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    /** The event node of the touch controller's input device, through its SPI device. */
    private static String touchscreenNode() throws IOException {
        try (Stream<Path> inputs = Files.list(TOUCH_INPUTS)) {
            for (Path input : (Iterable<Path>) inputs::iterator) {
                try (Stream<Path> nodes = Files.list(input)) {
                    Optional<String> event = nodes.map(n -> n.getFileName().toString())
                            .filter(n -> n.startsWith("event")).findFirst();
                    if (event.isPresent()) return "/dev/input/" + event.get();
                }
            }
        }
        throw new IOException("no event node under " + TOUCH_INPUTS);
    }

    /** The frame's pixel that the glass shows at GX, GY when the driver turns the picture by TURN. */
    static int[] frameAt(int gx, int gy, int width, int height, int turn) {
        switch (turn) {
            case 0: return new int[] {gx, gy};
            case 90: return new int[] {gy, height - 1 - gx};
            case 180: return new int[] {width - 1 - gx, height - 1 - gy};
            default: return new int[] {width - 1 - gy, gx};
        }
    }

    private static final int[] DRAW_MILLIS = {10, 40};
    private static final int TIMED_FRAMES = 15;
    /** The first argument of a JVM of its own that measures the plain program in turns. */
    private static final String TURNS = "--turns";
    /** Opened with it, a device sends inside update, as it did before its sending thread. */
    private static final String SEND_IN_UPDATE = "PIFRAMEBUFFER_SEND_IN_UPDATE";

    /**
     * Frames a second of a program that draws for a given time before each frame, on a bus
     * with a real one's timing: the plain program in turns (draw, update, draw...) with the
     * device's send inside update (SEND_IN_UPDATE, in a JVM of its own, as the variable is read
     * at the open) and with its sending thread, and overlapped by the program (the update of
     * one frame in a thread of its own while the next is drawn into the other of two buffers).
     * Full frames keep the bus busy; a moving sprite hardly.
     */
    private void measureOverlap(String driver, int rotation) throws Exception {
        load(driver, rotation, "bus_clock=1");
        String path = driver.equals("drm") ? "card" : "fbtft";
        String device = driver.equals("drm") ? CARD.toString() : FB.toString();
        Map<String, Double> sentInUpdate = turnsWithTheSendInUpdate(device);
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            awaitQuiet();
            ExecutorService pusher = Executors.newSingleThreadExecutor();
            try {
                for (Object[] kind : overlapKinds(fb.getWidth(), fb.getHeight())) {
                    int[][] frames = (int[][]) kind[1];
                    for (int draw : DRAW_MILLIS) {
                        double before = sentInUpdate.getOrDefault(kind[0] + " " + draw, Double.NaN);
                        double[] turns = framesPerSecond(fb, frames, draw, null);
                        double[] overlapped = framesPerSecond(fb, frames, draw, pusher);
                        System.out.printf("overlap %s %d %s, %s, drawing %d ms a frame: %.1f frames/s in turns"
                                + " with the send in update, %.1f in turns with the sending thread (%.2fx),"
                                + " %.1f overlapped by the program (%.2fx); %,.0f bytes a frame on the wire%n", driver,
                                rotation, path, kind[0], draw, before, turns[0], turns[0] / before, overlapped[0],
                                overlapped[0] / turns[0], turns[1]);
                        if (Double.isNaN(before)) failures.add("overlap " + driver + ": no figure with the send in update");
                    }
                }
            } finally {
                pusher.shutdown();
            }
        }
        awaitQuiet();
        unload();
    }

    /** The frames of the overlap measurement: full frames, then a moving sprite. */
    private static Object[][] overlapKinds(int width, int height) {
        int[] full = ScreenCheck.fullFrame(width, height);
        int[] inverted = full.clone();
        for (int i = 0; i < inverted.length; i++) inverted[i] = ~inverted[i] & 0xFFFFFF;
        int[][] sprites = new int[TIMED_FRAMES][];
        for (int i = 0; i < sprites.length; i++) sprites[i] = CardCheck.spriteFrame(full, width, height, i);
        return new Object[][] {{"full frames", new int[][] {full, inverted}}, {"a moving sprite", sprites}};
    }

    /**
     * The plain program in turns on DEVICE, in a JVM of its own opened with SEND_IN_UPDATE: its
     * frames a second by "KIND DRAW". The device must not be open here meanwhile (a card has one
     * master).
     */
    private static Map<String, Double> turnsWithTheSendInUpdate(String device) throws Exception {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData", "-Djava.awt.headless=true",
                "-Dorg.zarvo.pi.framebuffer.library=" + System.getProperty("org.zarvo.pi.framebuffer.library"),
                "-cp", System.getProperty("java.class.path"), PanelCheck.class.getName(), TURNS, device));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().put(SEND_IN_UPDATE, "1");
        Process process = builder.start();
        String said = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        int status = process.waitFor();
        if (status != 0) throw new AssertionError(TURNS + " " + device + ": exit " + status + ": " + said);
        Map<String, Double> figures = new HashMap<>();
        for (String line : said.split("\n")) {
            if (!line.startsWith(TURNS + " ")) continue;
            String[] words = line.substring(TURNS.length() + 1).split("\t");
            figures.put(words[0], Double.parseDouble(words[1]));
        }
        return figures;
    }

    /** The child's side of turnsWithTheSendInUpdate: one line "--turns KIND DRAW\tFPS" a figure. */
    private static void measureTurns(String device) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            awaitQuiet();
            for (Object[] kind : overlapKinds(fb.getWidth(), fb.getHeight())) {
                for (int draw : DRAW_MILLIS) {
                    double[] turns = framesPerSecond(fb, (int[][]) kind[1], draw, null);
                    System.out.println(TURNS + " " + kind[0] + " " + draw + "\t" + turns[0]);
                }
            }
        }
        awaitQuiet();
    }

    /** Frames a second and bytes on the wire a frame; updates in PUSHER's thread when given. */
    private static double[] framesPerSecond(FrameBuffer fb, int[][] frames, int drawMillis, ExecutorService pusher)
            throws Exception {
        int[][] buffers = {new int[frames[0].length], new int[frames[0].length]};
        fb.update(frames[frames.length - 1]);
        awaitQuiet();
        long bytes = counter("bytes");
        long started = System.nanoTime();
        Future<?> pending = null;
        for (int i = 0; i < TIMED_FRAMES; i++) {
            int[] buffer = buffers[i % 2];
            draw(frames[i % frames.length], buffer, drawMillis);
            if (pusher == null) {
                fb.update(buffer);
                continue;
            }
            if (pending != null) pending.get();
            pending = pusher.submit(() -> fb.update(buffer));
        }
        if (pending != null) pending.get();
        long elapsed = System.nanoTime() - started;
        awaitQuiet();
        return new double[] {TIMED_FRAMES / (elapsed / 1e9), (double) (counter("bytes") - bytes) / TIMED_FRAMES};
    }

    /** The program's drawing: the processor busy for DRAW_MILLIS, then the frame in the buffer. */
    private static void draw(int[] frame, int[] buffer, int drawMillis) {
        long end = System.nanoTime() + drawMillis * 1_000_000L;
        while (System.nanoTime() < end) Thread.onSpinWait();
        System.arraycopy(frame, 0, buffer, 0, frame.length);
    }

    /** How far the bytes an fbdev node's frame cost may be from what the library reported. */
    private static final double MAX_FBDEV_REPORT_ERROR = 0.05;

    private void judgeBytes(String where, String path, long box, Map<String, Long> start, Map<String, Long> end,
            FrameCost cost) {
        long bytes = end.get("bytes") - start.get("bytes");
        long counted = end.get("spi_bytes_tx") - start.get("spi_bytes_tx");
        if (counted != bytes) failures.add(where + ": the SPI core counted " + counted + " bytes sent, the panel " + bytes);
        long pixelBytes = end.get("pixel_bytes") - start.get("pixel_bytes");
        long commandBytes = bytes - pixelBytes;
        long boxBytes = box * 2;
        double ratio = boxBytes == 0 ? 0 : (double) pixelBytes / boxBytes;
        table.add(String.format("| %s | %,d | %,d | %,d | %.2f | %,d |", where, boxBytes, pixelBytes, commandBytes, ratio,
                cost.getPanelBytes()));
        // What the program is told the frame cost: the box it changed and the panel's bytes.
        if ((long) cost.getWidth() * cost.getHeight() != box) {
            failures.add(where + ": the cost's box " + cost + " for a changed box of " + box + " pixels");
        }
        long reported = cost.getPanelBytes();
        boolean agrees = path.equals("card") ? reported == pixelBytes
                : Math.abs(reported - pixelBytes) <= MAX_FBDEV_REPORT_ERROR * pixelBytes;
        if (!agrees) failures.add(where + ": the cost said " + reported + " bytes, the bus carried " + pixelBytes);
        if (!path.equals("card")) return;
        if (box > 0 && !cost.isClip()) failures.add(where + ": a card of one buffer sent no clip: " + cost);
        if (boxBytes == 0 && bytes != 0) failures.add(where + ": an unchanged frame cost " + bytes + " bytes");
        if (pixelBytes > MAX_CARD_RATIO * boxBytes) {
            failures.add(where + ": " + pixelBytes + " pixel bytes for a box of " + boxBytes);
        }
        if (boxBytes > 0 && commandBytes > WINDOW_COMMAND_BYTES) {
            failures.add(where + ": " + commandBytes + " bytes of commands for one box");
        }
    }

    /**
     * Null when the glass shows the frame turned by TURN, in the 5-6-5 words the panel keeps;
     * otherwise how many pixels differ, and the first.
     */
    private static String glassDiffers(int[] frame, int width, int height, int turn) throws IOException {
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
        return wrong == 0 ? null : wrong + " pixels differ on the glass, first " + first;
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
        for (String name : List.of("bytes", "pixel_bytes", "resets")) counters.put(name, counter(name));
        counters.put("spi_bytes_tx", Long.parseLong(Files.readString(SPI_BYTES_SENT).trim()));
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

    private void load(String driver, int rotation, String... options) throws Exception {
        List<String> command = new ArrayList<>(List.of(busybox, "insmod", rigModule, "driver=" + driver, "rotation=" + rotation));
        command.addAll(List.of(options));
        run(command.toArray(new String[0]));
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
