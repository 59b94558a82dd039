package org.zarvo.pi.framebuffer.cli;

import java.awt.AWTError;
import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.EventQueue;
import java.awt.Font;
import java.awt.Frame;
import java.awt.GradientPaint;
import java.awt.Graphics2D;
import java.awt.GraphicsEnvironment;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.reflect.InvocationTargetException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.FrameCost;
import org.zarvo.pi.framebuffer.WindowSupport;

/**
 * Renders an animation with Java2D and pushes it to a framebuffer device: the {@code demo}
 * command of the jar.
 *
 * <pre>usage: Demo [DEVICE] [--frames N] [--png FILE] [--bus-mhz MHZ]</pre>
 *
 * <p>{@code main} stays for the scripts that start this class by name; it runs the same command
 * as {@code java -jar piframebuffer.jar demo}.
 */
public final class Demo {

    static final String USAGE = "demo [DEVICE] [--frames N] [--png FILE] [--bus-mhz MHZ] [--web [ADDRESS:]PORT]";
    static final String HELP =
            "  demo [DEVICE]          an animation on DEVICE (default dummy_320x240): N frames\n"
            + "       [--frames N]      (default 300), then the frames per second and how many updates\n"
            + "       [--png FILE]      changed a pixel, and the bytes a frame sent to a panel; --png\n"
            + "       [--bus-mhz MHZ]   writes the last frame sent; the frame rate the panel's bus allows\n"
            + "       [--web [A:]P]     at its clock (from the device tree, a dummy_WxH@MHZMHz, or MHZ);\n"
            + "                         --web shows the frames in a browser (a dummy instead of its window)\n";
    private static final String DEFAULT_DEVICE = "dummy_320x240";
    private static final int DEFAULT_FRAMES = 300;
    /** The pace of frames shown in a window: fast enough to look smooth, slow enough to be seen. */
    private static final int WINDOW_FRAMES_PER_SECOND = 60;
    static final String NO_FONTS = "no fonts found, so the frames have no counter; "
            + "Debian's fonts-dejavu-core has them (sudo apt-get install fonts-dejavu-core)";

    private Demo() {}

    /**
     * Runs the demo.
     *
     * @param args {@code [DEVICE] [--frames N] [--png FILE] [--bus-mhz MHZ]}
     */
    public static void main(String[] args) {
        String[] command = new String[args.length + 1];
        command[0] = "demo";
        System.arraycopy(args, 0, command, 1, args.length);
        Main.main(command);
    }

    /**
     * Pushes the frames and prints the geometry, the frame rate and how many updates changed.
     *
     * @return the exit code
     */
    static int run(List<String> args, PrintStream out, Startup startup) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of("--frames", "--png", "--bus-mhz", "--web"), 1, USAGE);
        String device = parsed.positional(0, DEFAULT_DEVICE);
        int frames = parsed.positiveOption("--frames", DEFAULT_FRAMES, USAGE);
        PngTarget png = PngTarget.check(parsed.option("--png"), USAGE);
        String busMhz = parsed.option("--bus-mhz");
        if (busMhz != null) {
            if (!busMhz.matches("[0-9]{1,6}(\\.[0-9]{1,6})?") || Double.parseDouble(busMhz) <= 0) {
                throw new UsageException("--bus-mhz takes the bus clock in MHz, for example 32; not " + busMhz, USAGE);
            }
        }
        long givenBusHz = busMhz == null ? 0 : Math.round(Double.parseDouble(busMhz) * 1e6);
        askWebView(device, parsed.option("--web"), "", USAGE);
        try (FrameBuffer fb = openShown(device, startup)) {
            int width = fb.getWidth();
            int height = fb.getHeight();
            int depth = fb.getBitsPerPixel();
            boolean shown = depth == 0 && inWindow(device);
            String recording = System.getProperty(FrameBuffer.DUMMY_PROPERTY, "");
            out.printf(Locale.ROOT, "device %s: %dx%d, %d bpp%s%n", device, width, height, depth,
                    depth != 0 ? ""
                    : shown ? " (dummy: shown in a window, " + WINDOW_FRAMES_PER_SECOND + " frames/s)"
                    : recording.startsWith("png:") ? " (dummy: each changed frame recorded into " + recording.substring(4) + ")"
                    : recording.startsWith("web") ? " (dummy: shown in a browser, at the address above)"
                    : " (dummy: frames are compared, nothing is shown)");
            BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
            Scene scene = new Scene(width, height);
            int changed = 0;
            long start = System.nanoTime();
            long pushNanos = 0;
            long panelBytes = 0;
            FrameCost last = null;
            for (int frame = 0; frame < frames; frame++) {
                if (shown || recording.startsWith("web")) pace(start, frame);
                scene.draw(image, frame);
                long before = System.nanoTime();
                if (fb.update(image)) changed++;
                pushNanos += System.nanoTime() - before;
                last = fb.getLastFrameCost();
                panelBytes += last.getPanelBytes();
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            out.printf(Locale.ROOT, "%d frames in %.2f s: %.1f frames/s, %.1f us per push%n",
                    frames, seconds, frames / seconds, pushNanos / 1e3 / frames);
            out.println(busLine(panelBytes, changed, givenBusHz != 0 ? givenBusHz : last == null ? 0 : last.getBusHz()));
            out.printf(Locale.ROOT, "%d of %d updates reported a change%n", changed, frames);
            if (!scene.text) out.println(NO_FONTS);
            if (png != null) {
                png.write(image);
                out.println("last frame written to " + png);
            }
            return 0;
        }
    }

    /**
     * What {@code --web [ADDRESS:]PORT} asks: a dummy watched from a browser instead of a
     * window, another device mirrored to one, as the properties ask for them.
     *
     * @param touch {@code +touch} where the mirror's pointer is to touch a real device, or nothing
     * @throws UsageException if the value is no port, or no address and port
     */
    static void askWebView(String device, String where, String touch, String usage) throws UsageException {
        if (where == null) return;
        String form = "web:" + where;
        if (!where.matches("([^\\s/]+:)?[0-9]{1,5}")) {
            throw new UsageException("--web takes a port, or an address and a port (8080, 0 for a free one, "
                    + "0.0.0.0:8080 for every address), not " + where, usage);
        }
        if (device.startsWith("dummy")) {
            System.setProperty(FrameBuffer.DUMMY_PROPERTY, form);
        } else {
            System.setProperty(FrameBuffer.VIEW_PROPERTY, form + touch);
        }
    }

    /**
     * The frame rate the panel's bus allows for these frames: its clock over the bits the changed
     * frames were sent as, on average.
     */
    static String busLine(long panelBytes, int changed, long busHz) {
        if (changed == 0) return "no frame changed: nothing went to the panel";
        double perFrame = (double) panelBytes / changed;
        String sent = String.format(Locale.ROOT, "%,.0f bytes a changed frame to the panel", perFrame);
        if (busHz == 0) {
            return sent + "; the bus clock is not known (give --bus-mhz MHZ for the frame rate the bus allows)";
        }
        return String.format(Locale.ROOT, "%s: at most %.1f frames/s on a %.1f MHz bus", sent, busHz / (8 * perFrame),
                busHz / 1e6);
    }

    /**
     * Opens the device; a dummy in a window of its own where a display answers and this runtime
     * can use it, unless the program was told otherwise (the watching property, or headless by
     * its own choice). {@link Main#main} makes the JVM headless, because a JVM that is not fails
     * every image where DISPLAY names a display that does not answer: that is undone here, before
     * anything asked AWT, only once the display was found, and only where startup says main chose it.
     */
    static FrameBuffer openShown(String device, Startup startup) throws IOException {
        String display = System.getenv("DISPLAY");
        boolean headlessChosen = System.getProperty("java.awt.headless") != null && !startup.headlessByDefault;
        boolean window = device.startsWith("dummy_") && System.getProperty(FrameBuffer.DUMMY_PROPERTY) == null
                && !headlessChosen && display != null && WindowSupport.displayAnswers(display);
        // The display answers: what is left to keep the window away is this runtime's.
        String noWindow = window ? WindowSupport.whyNoWindow(display) : null;
        if (noWindow != null) {
            System.err.println("piframebuffer: no window for the demo: " + noWindow);
            window = false;
        }
        if (!window) {
            FrameBuffer fb = FrameBuffer.open(device);
            // A window asked for by the property, where main left the JVM able to show it.
            return windowAsked() && !GraphicsEnvironment.isHeadless() ? drawable(fb, display) : fb;
        }
        if (startup.headlessByDefault) System.clearProperty("java.awt.headless");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window");
        FrameBuffer fb;
        try {
            fb = FrameBuffer.open(device);
        } finally {
            System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        }
        return drawable(fb, display);
    }

    /** The device, once this JVM was found able to draw images with the display; else closed and said. */
    private static FrameBuffer drawable(FrameBuffer fb, String display) throws IOException {
        try {
            GraphicsEnvironment.getLocalGraphicsEnvironment();
        } catch (AWTError | LinkageError e) {
            // The server listens but refused us: no image can be drawn in this JVM now.
            fb.close();
            throw new IOException("cannot draw with the display " + display + " (" + e.getMessage()
                    + "): unset DISPLAY, or run java -Djava.awt.headless=true -jar piframebuffer.jar demo ...");
        }
        return fb;
    }

    /** Whether the watching property asks for a window, in one of its forms: window or window:ZOOM. */
    private static boolean windowAsked() {
        String value = System.getProperty(FrameBuffer.DUMMY_PROPERTY, "");
        return value.equals("window") || value.startsWith("window:");
    }

    /** Whether the device's window is on the screen: none opens on a display that cannot be used. */
    static boolean inWindow(String device) {
        String property = System.getProperty(FrameBuffer.DUMMY_PROPERTY, "window");
        if (!property.startsWith("window") || GraphicsEnvironment.isHeadless()) return false;
        try {
            // The window is built on the AWT thread after the open: this one holds no lock it may need.
            EventQueue.invokeAndWait(() -> { });
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (InvocationTargetException e) {
            throw new IllegalStateException(e);
        }
        return Arrays.stream(Frame.getFrames()).anyMatch(f -> f.isDisplayable() && f.getTitle().startsWith(device + " (x"));
    }

    /**
     * Waits while the device's window is on the screen, for the user to close it: the image that
     * show pushed once would otherwise be gone with the device before it could be seen.
     */
    static void untilWindowClosed(String device) {
        try {
            while (inWindow(device)) Thread.sleep(100);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Waits for the frame's time, so that the animation can be watched. */
    private static void pace(long start, int frame) {
        long due = start + frame * 1_000_000_000L / WINDOW_FRAMES_PER_SECOND;
        long wait = due - System.nanoTime();
        if (wait <= 0) return;
        try {
            Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** A gradient sky, a bouncing ball, a turning bar and a frame counter, the same for any size. */
    private static final class Scene {
        private final int width;
        private final int height;
        private final int ball;
        /** Whether the counter is drawn: off once Java2D finds no font, so that the animation goes on. */
        boolean text = true;

        Scene(int width, int height) {
            this.width = width;
            this.height = height;
            this.ball = Math.max(4, Math.min(width, height) / 6);
        }

        void draw(BufferedImage image, int frame) {
            Graphics2D g = image.createGraphics();
            try {
                g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
                g.setPaint(new GradientPaint(0, 0, new Color(0x10, 0x20, 0x60), 0, height, new Color(0x60, 0x10, 0x40)));
                g.fillRect(0, 0, width, height);
                drawBar(g, frame);
                drawBall(g, frame);
                drawCounter(g, frame);
            } finally {
                g.dispose();
            }
        }

        private void drawBar(Graphics2D g, int frame) {
            double angle = frame * Math.PI / 90;
            int cx = width / 2;
            int cy = height / 2;
            int r = Math.min(width, height) / 3;
            g.setStroke(new BasicStroke(Math.max(2, r / 8f), BasicStroke.CAP_ROUND, BasicStroke.JOIN_ROUND));
            g.setColor(new Color(0xF0, 0xC0, 0x20));
            g.drawLine(cx - (int) (r * Math.cos(angle)), cy - (int) (r * Math.sin(angle)),
                    cx + (int) (r * Math.cos(angle)), cy + (int) (r * Math.sin(angle)));
        }

        private void drawBall(Graphics2D g, int frame) {
            int x = bounce(frame * 3, width - ball);
            int y = bounce(frame * 2, height - ball);
            g.setColor(new Color(0x20, 0xE0, 0x80));
            g.fillOval(x, y, ball, ball);
            g.setColor(Color.WHITE);
            g.drawOval(x, y, ball, ball);
        }

        private void drawCounter(Graphics2D g, int frame) {
            if (!text) return;
            g.setColor(Color.WHITE);
            try {
                g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, Math.max(8, height / 16)));
                // Counted from 1, as a recording numbers its files: frame-000001.png shows frame 1.
                g.drawString("frame " + (frame + 1), 4, height - 6);
            } catch (InternalError | NoClassDefFoundError | UnsatisfiedLinkError e) {
                // Without fonts the JDK's font manager fails to start (InternalError on OpenJDK 17,
                // the class then unusable): nothing else of the scene needs it.
                text = false;
            }
        }

        /** Moves back and forth between 0 and range. */
        private static int bounce(int position, int range) {
            if (range <= 0) return 0;
            int period = 2 * range;
            int p = position % period;
            return p <= range ? p : period - p;
        }
    }
}
