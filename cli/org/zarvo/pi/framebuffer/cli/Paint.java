package org.zarvo.pi.framebuffer.cli;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.PrintStream;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.TouchEvent;
import org.zarvo.pi.framebuffer.TouchScreen;

/**
 * The {@code paint} command: draws where the panel is touched, a colour per finger, through the
 * library; on a PC in the dummy's window, with the mouse.
 */
final class Paint {

    static final String USAGE = "paint [DEVICE] [--touch TOUCHDEVICE] [--seconds N] [--png FILE] [--web [ADDRESS:]PORT]";
    static final String HELP =
            "  paint [DEVICE]         draws where DEVICE's panel (default dummy_320x240: its window's\n"
            + "       [--touch TOUCH]   mouse, where a display answers) is touched, for N seconds\n"
            + "       [--seconds N]     (default 60); --png writes the last frame; --web [A:]P shows\n"
            + "       [--png FILE]      it in a browser, whose pointer paints on a dummy\n"
            + "       [--web [A:]P]\n";
    private static final String DEFAULT_DEVICE = "dummy_320x240";
    private static final int DEFAULT_SECONDS = 60;
    private static final Color[] FINGERS = {Color.YELLOW, Color.CYAN, Color.MAGENTA, Color.GREEN, Color.ORANGE};

    private Paint() {}

    static int run(List<String> args, PrintStream out, Startup startup) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of("--touch", "--seconds", "--png", "--web"), 1, USAGE);
        String device = parsed.positional(0, DEFAULT_DEVICE);
        Demo.askWebView(device, parsed.option("--web"), "", USAGE);
        int seconds = parsed.positiveOption("--seconds", DEFAULT_SECONDS, USAGE);
        PngTarget png = PngTarget.check(parsed.option("--png"), USAGE);
        String touchDevice = parsed.option("--touch");
        try (FrameBuffer fb = Demo.openShown(device, startup);
                TouchScreen touch = touchDevice == null ? touchOfAWatchedDummy(fb, "paint", () -> TouchScreen.open(fb))
                        : TouchScreen.open(fb, touchDevice)) {
            out.println("painting on " + fb.getDeviceName() + " with " + touch + " for " + seconds + " s");
            BufferedImage image = fb.createImage();
            int strokes = paint(fb, touch, image, seconds * 1000L);
            out.println(strokes + " stroke(s) painted");
            if (png != null) {
                png.write(image);
                out.println("last frame written to " + png);
            }
            return 0;
        }
    }

    /**
     * The touch panel opened for a device, unless it is a dummy without a window: a dummy is
     * touched through its window's mouse only, so no touch can come and waiting would be in vain.
     * The panel is not even opened then, so that its own line does not say it twice.
     *
     * @throws IOException for a dummy with no window, saying so
     */
    static TouchScreen touchOfAWatchedDummy(FrameBuffer fb, String command, TouchOpener open) throws IOException {
        org.zarvo.pi.framebuffer.web.WebView web = org.zarvo.pi.framebuffer.web.WebView.find(fb.getDeviceName());
        if (fb.isDummy() && (web == null || !web.isTouchable()) && !Demo.inWindow(fb.getDeviceName())) {
            throw new IOException(command + " on " + fb.getDeviceName() + " stops at once: a dummy device is touched only "
                    + "through its window's mouse, and it has no window here (a window needs a display that answers, "
                    + "DISPLAY, and the full Java runtime); give a touchscreen with --touch, or run where a display answers");
        }
        return open.open();
    }

    /** Opens a touch panel. */
    interface TouchOpener {
        TouchScreen open() throws IOException;
    }

    /**
     * Paints the touches until the time is up or the touches end (a script's).
     *
     * @return how many strokes were painted
     */
    static int paint(FrameBuffer fb, TouchScreen touch, BufferedImage image, long millis) throws IOException {
        Graphics2D g = image.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_OFF);
        g.setColor(Color.BLACK);
        g.fillRect(0, 0, image.getWidth(), image.getHeight());
        g.setStroke(new BasicStroke(3, BasicStroke.CAP_ROUND, BasicStroke.JOIN_ROUND));
        fb.update(image);
        Map<Integer, int[]> last = new HashMap<>();
        int strokes = 0;
        long end = System.currentTimeMillis() + millis;
        try {
            for (long left; (left = end - System.currentTimeMillis()) > 0; ) {
                TouchEvent e = touch.poll(left);
                if (e == null) break;
                g.setColor(FINGERS[Math.floorMod(e.getId(), FINGERS.length)]);
                int[] from = last.get(e.getId());
                if (e.getType() == TouchEvent.Type.PRESS) {
                    strokes++;
                    g.drawLine(e.getX(), e.getY(), e.getX(), e.getY());
                } else if (from != null) {
                    g.drawLine(from[0], from[1], e.getX(), e.getY());
                }
                if (e.getType() == TouchEvent.Type.RELEASE) {
                    last.remove(e.getId());
                } else {
                    last.put(e.getId(), new int[] {e.getX(), e.getY()});
                }
                fb.update(image);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            g.dispose();
        }
        return strokes;
    }
}
