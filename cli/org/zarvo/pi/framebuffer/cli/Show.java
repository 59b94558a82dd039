package org.zarvo.pi.framebuffer.cli;

import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import org.zarvo.pi.framebuffer.DrmCardInfo;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/** The {@code show} command: an image file scaled to fit the device, centred on black, pushed once. */
final class Show {

    static final String USAGE = "show IMAGE [DEVICE] [--png FILE]";
    static final String HELP =
            "  show IMAGE [DEVICE]    an image file (PNG, JPEG, GIF, BMP, TIFF) scaled to fit and\n"
            + "       [--png FILE]      centred on DEVICE (default /dev/fb0); --png writes the frame sent\n";
    /** The first framebuffer: the panel on most boards with one display, HDMI on a Pi with two. */
    private static final String DEFAULT_DEVICE = "/dev/fb0";

    private Show() {}

    static int run(List<String> args, PrintStream out, Startup startup) throws UsageException, IOException {
        return run(args, out, startup, Paths.get("/"));
    }

    /** Runs on the system under root, which decides whether there is a framebuffer to show on by default. */
    static int run(List<String> args, PrintStream out, Startup startup, Path root) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of("--png"), 2, USAGE);
        if (parsed.positionalCount() == 0) throw new UsageException("show needs an IMAGE file", USAGE);
        String imageFile = parsed.positional(0, null);
        if (imageFile.isEmpty()) throw new UsageException("no IMAGE file given: its name is empty", USAGE);
        String device = parsed.positional(1, DEFAULT_DEVICE);
        PngTarget png = PngTarget.check(parsed.option("--png"), USAGE);
        ImageFile.check(imageFile);
        if (parsed.positionalCount() < 2 && FrameBufferInfo.list(root).isEmpty()) {
            // A PC, or a board whose display driver is not loaded: /dev/fb0 would only be missing.
            throw new IOException(FrameBufferInfo.describeEmptyListing(root) + ", so show has no device to show "
                    + imageFile + " on: give a dummy device, and watch it in a window with java -D"
                    + FrameBuffer.DUMMY_PROPERTY + "=window -jar piframebuffer.jar show " + imageFile + " dummy_320x240");
        }
        // A dummy opens in a window where a display answers, as the demo's does.
        try (FrameBuffer fb = Demo.openShown(device, startup)) {
            // Read for the device's size: a photo many times larger is decoded reduced.
            ImageFile image = ImageFile.read(imageFile, fb.getWidth(), fb.getHeight());
            BufferedImage frame = new BufferedImage(fb.getWidth(), fb.getHeight(), BufferedImage.TYPE_INT_RGB);
            int[] placed = drawFitted(image.image, image.width, image.height, frame);
            fb.update(frame);
            boolean shown = fb.getBitsPerPixel() == 0 && Demo.inWindow(device);
            out.printf(Locale.ROOT, "%s (%dx%d) shown on %s (%dx%d) as %dx%d at %d,%d%s%n", imageFile,
                    image.width, image.height, device, frame.getWidth(), frame.getHeight(),
                    placed[2], placed[3], placed[0], placed[1],
                    shown ? " (dummy: shown in a window until you close it)"
                    : fb.getBitsPerPixel() == 0 ? " (dummy: nothing is shown)" : "");
            if (image.warning != null) {
                out.println(imageFile + ": " + image.warning
                        + " (the file is damaged or truncated: shown as far as it decodes)");
            }
            if (png != null) {
                png.write(frame);
                out.println("frame written to " + png);
            }
            if (shown) Demo.untilWindowClosed(device);
            if (DrmCardInfo.isCardNode(fb.getDeviceName())) untilStopped(out);
            return 0;
        }
    }

    /** A card shows the frame only while it is held: show holds it until the program is stopped. */
    private static void untilStopped(PrintStream out) {
        out.println("a DRM card shows a frame only while a program holds it: shown until this program is "
                + "stopped (Ctrl-C), then the console comes back");
        out.flush();
        try {
            Thread.sleep(Long.MAX_VALUE);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /**
     * Draws an image as large as it fits into the frame, keeping the proportions of an image of
     * the given size: those of the file, which an image decoded reduced keeps only up to rounding.
     *
     * @return where it went: x, y, width, height
     */
    static int[] drawFitted(BufferedImage image, int imageWidth, int imageHeight, BufferedImage frame) {
        double scale = Math.min((double) frame.getWidth() / imageWidth, (double) frame.getHeight() / imageHeight);
        int width = Math.max(1, (int) Math.round(imageWidth * scale));
        int height = Math.max(1, (int) Math.round(imageHeight * scale));
        int x = (frame.getWidth() - width) / 2;
        int y = (frame.getHeight() - height) / 2;
        Graphics2D g = frame.createGraphics();
        try {
            g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_BILINEAR);
            g.setRenderingHint(RenderingHints.KEY_RENDERING, RenderingHints.VALUE_RENDER_QUALITY);
            g.drawImage(image, x, y, width, height, null);
        } finally {
            g.dispose();
        }
        return new int[] {x, y, width, height};
    }
}
