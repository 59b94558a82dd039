package org.zarvo.pi.framebuffer.cli;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/**
 * The {@code capture} command: what a framebuffer shows, read from its node as
 * {@link NodeScreen} reads it, to a PNG file.
 */
final class Capture {

    static final String USAGE = "capture DEVICE FILE.png";
    static final String HELP =
            "  capture DEVICE FILE    what DEVICE shows (16, 24 or 32 bpp), read from its node, to\n"
            + "                         the PNG file FILE\n";

    private Capture() {}

    static int run(List<String> args, PrintStream out) throws UsageException, IOException {
        return run(args, out, Paths.get("/"));
    }

    static int run(List<String> args, PrintStream out, Path root) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of(), 2, USAGE);
        if (parsed.positionalCount() < 2) throw new UsageException("capture needs a DEVICE and a FILE.png", USAGE);
        String device = parsed.positional(0, null);
        PngTarget png = PngTarget.check(parsed.positional(1, null), USAGE);
        NodeScreen screen = NodeScreen.of(device, root, "capture");
        FrameBufferInfo info = screen.info;
        int width = screen.width;
        int height = screen.height;
        int depth = screen.depth;
        long stride = screen.stride;
        byte[] memory = screen.read();
        BufferedImage image = decode(memory, width, height, (int) stride, depth);
        png.write(image);
        out.printf(Locale.ROOT, "%s (%s, %dx%d, %d bpp, rows of %d bytes) captured to %s%n", info.getPath(),
                info.getDriverName().isEmpty() ? "driver unknown" : info.getDriverName(), width, height, depth,
                stride, png);
        return 0;
    }

    /** The memory's pixels (see {@link NodeScreen#decode(byte[], int[])}) as an image. */
    static BufferedImage decode(byte[] memory, int width, int height, int stride, int depth) {
        int[] pixels = new int[width * height];
        NodeScreen.decode(memory, width, height, stride, depth, pixels);
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        image.setRGB(0, 0, width, height, pixels, 0, width);
        return image;
    }
}
