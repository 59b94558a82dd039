package org.zarvo.pi.framebuffer.cli;

import java.awt.image.BufferedImage;
import java.io.EOFException;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.zarvo.pi.framebuffer.DrmCardInfo;
import org.zarvo.pi.framebuffer.FrameBufferException;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/**
 * The {@code capture} command: what a framebuffer shows, read from its node (read(2) gives the
 * memory the screen shows, the shadow buffer under deferred I/O), to a PNG file. The geometry
 * comes from sysfs: the visible size, the depth, the row length ({@code stride}) and the panning
 * offset ({@code pan}).
 */
final class Capture {

    static final String USAGE = "capture DEVICE FILE.png";
    static final String HELP =
            "  capture DEVICE FILE    what DEVICE shows (16, 24 or 32 bpp), read from its node, to\n"
            + "                         the PNG file FILE\n";
    /** Names a person types for a node, as the device names of the other commands take them. */
    private static final Pattern NODE_LIKE = Pattern.compile("(?:\\./)?(?:dev/)?(fb[0-9]+)");
    private static final Pattern CARD_LIKE = Pattern.compile("(?:\\./)?(?:dev/)?(?:dri/)?(card[0-9]+)");
    private static final Pattern PAIR = Pattern.compile("\\s*([0-9]{1,9})\\s*,\\s*([0-9]{1,9})\\s*");

    private Capture() {}

    static int run(List<String> args, PrintStream out) throws UsageException, IOException {
        return run(args, out, Paths.get("/"));
    }

    static int run(List<String> args, PrintStream out, Path root) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of(), 2, USAGE);
        if (parsed.positionalCount() < 2) throw new UsageException("capture needs a DEVICE and a FILE.png", USAGE);
        String device = parsed.positional(0, null);
        PngTarget png = PngTarget.check(parsed.positional(1, null), USAGE);
        FrameBufferInfo info = find(device, FrameBufferInfo.list(root), root);
        Path entry = root.resolve("sys/class/graphics").resolve(Paths.get(info.getPath()).getFileName());
        int depth = info.getBitsPerPixel();
        if (depth != 16 && depth != 24 && depth != 32) {
            throw new IOException("cannot capture " + info.getPath() + ": it is set to " + depth
                    + " bits per pixel; capture reads 16, 24 and 32");
        }
        int width = info.getWidth();
        int height = info.getHeight();
        if (width <= 0 || height <= 0) {
            throw new IOException("cannot capture " + info.getPath() + ": sysfs gives no size for it (" + entry + ")");
        }
        int bytesPerPixel = depth / 8;
        long stride = number(entry.resolve("stride"), (long) width * bytesPerPixel);
        if (stride < (long) width * bytesPerPixel) {
            throw new IOException("cannot capture " + info.getPath() + ": its rows of " + stride + " bytes are shorter "
                    + "than " + width + " pixels of " + depth + " bits");
        }
        long[] pan = pair(entry.resolve("pan"));
        long offset = pan[1] * stride + pan[0] * bytesPerPixel;
        byte[] memory = read(Paths.get(info.getPath()), offset, stride * (height - 1) + (long) width * bytesPerPixel);
        BufferedImage image = decode(memory, width, height, (int) stride, depth);
        png.write(image);
        out.printf(Locale.ROOT, "%s (%s, %dx%d, %d bpp, rows of %d bytes) captured to %s%n", info.getPath(),
                info.getDriverName().isEmpty() ? "driver unknown" : info.getDriverName(), width, height, depth,
                stride, png);
        return 0;
    }

    /** The framebuffer a DEVICE argument names: its node, the same file by another path, or driver:NAME. */
    private static FrameBufferInfo find(String device, List<FrameBufferInfo> devices, Path root) throws IOException {
        if (device.startsWith("driver:")) {
            try {
                return FrameBufferInfo.findByDriver(device.substring(7), devices);
            } catch (FrameBufferException e) {
                List<DrmCardInfo> cards = DrmCardInfo.ofDriver(device.substring(7), DrmCardInfo.list(root));
                if (cards.size() == 1) throw new IOException(cardRefusal(device, cards.get(0).getFrameBufferPath()), e);
                throw e;
            }
        }
        if (!device.startsWith("/")) {
            String meant = likelyNode(device);
            throw new IllegalArgumentException("not a device to capture: " + device
                    + (meant != null ? " (did you mean " + meant + "?)" : "") + " (give /dev/fbN or "
                    + "driver:NAME; a dummy device shows nothing)");
        }
        String card = CardRows.cardName(device, root);
        if (card != null) throw new IOException(cardRefusal(device, CardRows.emulationOf(card, root)));
        Path node = Paths.get(device);
        for (FrameBufferInfo info : devices) {
            Path listed = Paths.get(info.getPath());
            if (listed.equals(node)) return info;
            try {
                if (Files.exists(listed) && Files.isSameFile(listed, node)) return info;
            } catch (IOException | SecurityException e) {
                // not this one
            }
        }
        StringBuilder known = new StringBuilder();
        for (FrameBufferInfo info : devices) known.append(known.length() > 0 ? ", " : "").append(info.getPath());
        throw new IOException("cannot capture " + device
                + ": it is none of the framebuffers in " + root.resolve("sys/class/graphics") + " ("
                + (devices.isEmpty() ? "there are none" : known) + ")");
    }

    /** The node a name typed without its folder stands for (fb1, dev/fb1, ./fb1, dri/card0), or null. */
    static String likelyNode(String name) {
        Matcher node = NODE_LIKE.matcher(name.trim());
        if (node.matches()) return "/dev/" + node.group(1);
        Matcher card = CARD_LIKE.matcher(name.trim());
        if (card.matches()) return "/dev/dri/" + card.group(1);
        return name.trim().startsWith("dev/") ? "/" + name.trim() : null;
    }

    /**
     * A card's buffer is the program's that holds the card, and no file to read; the screen of a
     * card nobody holds is its fbdev emulation's, which capture reads.
     */
    private static String cardRefusal(String device, String emulation) {
        String show = "show IMAGE " + device + " --png FILE";
        return "cannot capture " + device + ": it is a DRM card, and capture reads a framebuffer node; "
                + (emulation != null ? "capture the card's " + emulation + " instead (its fbdev emulation, on "
                        + "screen while no program holds the card), or keep the frame show pushes with " + show
                        : "this card has none (no /dev/fbN shares its device: its fbdev emulation is off), so keep "
                        + "the frame show pushes with " + show);
    }

    /** Reads length bytes from offset, as the node gives them: fbdev's read stops at the end of its memory. */
    private static byte[] read(Path node, long offset, long length) throws IOException {
        if (length > Integer.MAX_VALUE - 8) throw new IOException("cannot capture " + node + ": it is too large");
        ByteBuffer buffer = ByteBuffer.allocate((int) length);
        try (FileChannel channel = FileChannel.open(node, StandardOpenOption.READ)) {
            long at = offset;
            while (buffer.hasRemaining()) {
                int n = channel.read(buffer, at);
                if (n < 0) {
                    throw new EOFException("cannot capture " + node + ": it holds " + at + " bytes, and the screen "
                            + "takes " + (offset + length));
                }
                at += n;
            }
        } catch (NoSuchFileException e) {
            throw new IOException("cannot capture " + node + ": it does not exist", e);
        } catch (AccessDeniedException e) {
            throw new IOException("cannot capture " + node + ": this user may not read it (java -jar "
                    + "piframebuffer.jar doctor says how to get access)", e);
        }
        return buffer.array();
    }

    /**
     * Pixels in the byte order of a little-endian framebuffer: 16 bpp RGB565, 24 bpp B, G, R,
     * 32 bpp B, G, R, X. A channel narrower than 8 bits is widened by repeating its top bits,
     * as pixman (and so QEMU's screendump) does.
     */
    static BufferedImage decode(byte[] memory, int width, int height, int stride, int depth) {
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        int[] row = new int[width];
        for (int y = 0; y < height; y++) {
            int at = y * stride;
            for (int x = 0; x < width; x++) {
                switch (depth) {
                    case 16:
                        row[x] = rgbOf565((memory[at] & 0xFF) | (memory[at + 1] & 0xFF) << 8);
                        at += 2;
                        break;
                    default:  // 24 and 32: blue, green, red (and a byte not shown)
                        row[x] = (memory[at + 2] & 0xFF) << 16 | (memory[at + 1] & 0xFF) << 8 | (memory[at] & 0xFF);
                        at += depth / 8;
                        break;
                }
            }
            image.setRGB(0, y, width, 1, row, 0, width);
        }
        return image;
    }

    /**
     * The colour of a 5-6-5 word as 0x00RRGGBB, each channel widened by repeating its top bits:
     * the colour the library's dummy window shows for a pixel that narrows to this word. The
     * library's own widening is not part of its API, so this one is written here too (a test
     * holds the two equal).
     */
    static int rgbOf565(int word) {
        int r = word >>> 11;
        int g = (word >>> 5) & 0x3F;
        int b = word & 0x1F;
        return ((r << 3 | r >>> 2) << 16) | ((g << 2 | g >>> 4) << 8) | (b << 3 | b >>> 2);
    }

    private static long number(Path file, long fallback) {
        String text = SysfsText.firstLine(file);
        try {
            return text.isEmpty() ? fallback : Long.parseLong(text);
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    /** The panning offset x,y; 0,0 where sysfs gives none. */
    private static long[] pair(Path file) {
        Matcher m = PAIR.matcher(SysfsText.firstLine(file));
        return m.matches() ? new long[] {Long.parseLong(m.group(1)), Long.parseLong(m.group(2))} : new long[] {0, 0};
    }
}
