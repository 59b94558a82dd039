package org.zarvo.pi.framebuffer.demo;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.GradientPaint;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.util.Locale;
import javax.imageio.ImageIO;
import org.zarvo.pi.framebuffer.FrameBuffer;

/**
 * Renders an animation with Java2D and pushes it to a framebuffer device.
 *
 * <pre>usage: Demo [device] [--frames N] [--png FILE]</pre>
 */
public final class Demo {

    private static final String USAGE = "usage: Demo [device] [--frames N] [--png FILE]\n"
            + "  device      /dev/fbN or dummy_WIDTHxHEIGHT (default dummy_320x240)\n"
            + "  --frames N  number of frames to push (default 300)\n"
            + "  --png FILE  write the last frame sent to FILE as a PNG picture";

    private String device = "dummy_320x240";
    private int frames = 300;
    private File png;

    public static void main(String[] args) {
        System.setProperty("java.awt.headless", "true");
        Demo demo = new Demo();
        try {
            demo.parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println(e.getMessage());
            System.err.println(USAGE);
            System.exit(2);
        }
        try {
            System.exit(demo.run());
        } catch (IOException e) {
            System.err.println("demo: " + e.getMessage());
            System.exit(1);
        }
    }

    private void parse(String[] args) {
        boolean deviceSeen = false;
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            if (arg.equals("--frames")) {
                frames = positive(valueAfter(args, i++));
            } else if (arg.equals("--png")) {
                png = new File(valueAfter(args, i++));
            } else if (arg.equals("-h") || arg.equals("--help")) {
                throw new IllegalArgumentException("");
            } else if (!arg.startsWith("--") && !deviceSeen) {
                device = arg;
                deviceSeen = true;
            } else {
                throw new IllegalArgumentException("unknown argument: " + arg);
            }
        }
    }

    private static String valueAfter(String[] args, int i) {
        if (i + 1 >= args.length) throw new IllegalArgumentException(args[i] + " needs a value");
        return args[i + 1];
    }

    private static int positive(String text) {
        try {
            int value = Integer.parseInt(text);
            if (value > 0) return value;
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new IllegalArgumentException("--frames needs a positive number, not " + text);
    }

    private int run() throws IOException {
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            int width = fb.getWidth();
            int height = fb.getHeight();
            int depth = fb.getBitsPerPixel();
            System.out.printf(Locale.ROOT, "device %s: %dx%d, %d bpp%s%n", device, width, height, depth,
                    depth == 0 ? " (dummy: frames are compared, nothing is shown)" : "");
            if (width <= 0 || height <= 0) {
                System.err.println("demo: " + device + " has no pixels to draw on");
                return 1;
            }
            if (depth != 0 && depth != 16) {
                System.err.println("demo: " + device + " runs at " + depth
                        + " bpp; only 16 bpp is shown (try: fbset -depth 16)");
                return 1;
            }
            BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
            Scene scene = new Scene(width, height);
            int changed = 0;
            long start = System.nanoTime();
            long pushNanos = 0;
            for (int frame = 0; frame < frames; frame++) {
                scene.draw(image, frame);
                long before = System.nanoTime();
                if (fb.update(image)) changed++;
                pushNanos += System.nanoTime() - before;
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            System.out.printf(Locale.ROOT, "%d frames in %.2f s: %.1f frames/s, %.1f us per push%n",
                    frames, seconds, frames / seconds, pushNanos / 1e3 / frames);
            System.out.printf(Locale.ROOT, "%d of %d updates reported a change%n", changed, frames);
            if (png != null) {
                ImageIO.write(image, "png", png);
                System.out.println("last frame written to " + png);
            }
            return 0;
        }
    }

    /** A gradient sky, a bouncing ball, a turning bar and a frame counter, the same for any size. */
    private static final class Scene {
        private final int width;
        private final int height;
        private final int ball;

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
            g.setColor(Color.WHITE);
            g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, Math.max(8, height / 16)));
            g.drawString("frame " + frame, 4, height - 6);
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
