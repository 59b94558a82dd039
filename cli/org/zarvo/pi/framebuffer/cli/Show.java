package org.zarvo.pi.framebuffer.cli;

import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import javax.imageio.ImageIO;
import org.zarvo.pi.framebuffer.FrameBuffer;

/** The {@code show} command: an image file scaled to fit the device, centred on black, pushed once. */
final class Show {

    static final String USAGE = "show IMAGE [DEVICE] [--png FILE]";
    /** The first framebuffer: the panel on most boards with one display, HDMI on a Pi with two. */
    private static final String DEFAULT_DEVICE = "/dev/fb0";

    private Show() {}

    static int run(List<String> args, PrintStream out) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of("--png"), 2, USAGE);
        if (parsed.positionalCount() == 0) throw new UsageException("show needs an IMAGE file", USAGE);
        String imageFile = parsed.positional(0, null);
        String device = parsed.positional(1, DEFAULT_DEVICE);
        BufferedImage image = read(imageFile);
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            BufferedImage frame = new BufferedImage(fb.getWidth(), fb.getHeight(), BufferedImage.TYPE_INT_RGB);
            int[] placed = drawFitted(image, frame);
            fb.update(frame);
            out.printf(Locale.ROOT, "%s (%dx%d) shown on %s (%dx%d) as %dx%d at %d,%d%s%n", imageFile,
                    image.getWidth(), image.getHeight(), device, frame.getWidth(), frame.getHeight(),
                    placed[2], placed[3], placed[0], placed[1],
                    fb.getBitsPerPixel() == 0 ? " (dummy: nothing is shown)" : "");
            String png = parsed.option("--png");
            if (png != null) {
                Main.writePng(frame, png);
                out.println("frame written to " + png);
            }
            return 0;
        }
    }

    /**
     * Reads an image file.
     *
     * @throws IOException if the file is missing or unreadable, or no ImageIO reader knows its format
     */
    private static BufferedImage read(String imageFile) throws IOException {
        File file = new File(imageFile);
        if (!file.isFile()) {
            throw new IOException("cannot read " + imageFile + ": "
                    + (file.exists() ? "not a file" : "no such file"));
        }
        if (!Files.isReadable(file.toPath())) throw new IOException("cannot read " + imageFile + ": no permission");
        BufferedImage image = ImageIO.read(file);
        if (image == null) {
            throw new IOException("cannot read " + imageFile + ": not an image this JVM reads (PNG, JPEG, GIF, BMP, TIFF)");
        }
        return image;
    }

    /**
     * Draws an image as large as it fits into the frame, keeping its proportions, centred on black.
     *
     * @return where it went: x, y, width, height
     */
    static int[] drawFitted(BufferedImage image, BufferedImage frame) {
        double scale = Math.min((double) frame.getWidth() / image.getWidth(),
                (double) frame.getHeight() / image.getHeight());
        int width = Math.max(1, (int) Math.round(image.getWidth() * scale));
        int height = Math.max(1, (int) Math.round(image.getHeight() * scale));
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
