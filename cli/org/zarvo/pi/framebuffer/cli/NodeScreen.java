package org.zarvo.pi.framebuffer.cli;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.zarvo.pi.framebuffer.DrmCardInfo;
import org.zarvo.pi.framebuffer.FrameBufferException;
import org.zarvo.pi.framebuffer.FrameBufferInfo;
import org.zarvo.pi.framebuffer.Rgb565;

/**
 * What a framebuffer shows, read from its node (read(2) gives the memory the screen shows, the
 * shadow buffer under deferred I/O), for {@code capture} and {@code view}. The geometry comes
 * from sysfs: the visible size, the depth, the row length ({@code stride}) and the panning
 * offset ({@code pan}). Of java.base alone: {@code view} runs where AWT is not.
 */
final class NodeScreen {

    /** Names a person types for a node, as the device names of the other commands take them. */
    private static final Pattern NODE_LIKE = Pattern.compile("(?:\\./)?(?:dev/)?(fb[0-9]+)");
    private static final Pattern CARD_LIKE = Pattern.compile("(?:\\./)?(?:dev/)?(?:dri/)?(card[0-9]+)");
    private static final Pattern PAIR = Pattern.compile("\\s*([0-9]{1,9})\\s*,\\s*([0-9]{1,9})\\s*");

    final FrameBufferInfo info;
    final int width;
    final int height;
    final int depth;
    final long stride;
    private final long offset;
    private final String verb;

    private NodeScreen(FrameBufferInfo info, int width, int height, int depth, long stride, long offset, String verb) {
        this.info = info;
        this.width = width;
        this.height = height;
        this.depth = depth;
        this.stride = stride;
        this.offset = offset;
        this.verb = verb;
    }

    /**
     * The screen of a DEVICE argument: /dev/fbN, the same file by another path, or driver:NAME.
     *
     * @param verb the command, for the messages: "cannot capture /dev/fb1: ..."
     */
    static NodeScreen of(String device, Path root, String verb) throws IOException {
        FrameBufferInfo info = find(device, FrameBufferInfo.list(root), root, verb);
        Path entry = root.resolve("sys/class/graphics").resolve(Paths.get(info.getPath()).getFileName());
        int depth = info.getBitsPerPixel();
        if (depth != 16 && depth != 24 && depth != 32) {
            throw new IOException("cannot " + verb + " " + info.getPath() + ": it is set to " + depth
                    + " bits per pixel; " + verb + " reads 16, 24 and 32");
        }
        int width = info.getWidth();
        int height = info.getHeight();
        if (width <= 0 || height <= 0) {
            throw new IOException("cannot " + verb + " " + info.getPath() + ": sysfs gives no size for it (" + entry + ")");
        }
        int bytesPerPixel = depth / 8;
        long stride = number(entry.resolve("stride"), (long) width * bytesPerPixel);
        if (stride < (long) width * bytesPerPixel) {
            throw new IOException("cannot " + verb + " " + info.getPath() + ": its rows of " + stride + " bytes are shorter "
                    + "than " + width + " pixels of " + depth + " bits");
        }
        long[] pan = pair(entry.resolve("pan"));
        return new NodeScreen(info, width, height, depth, stride, pan[1] * stride + pan[0] * bytesPerPixel, verb);
    }

    /** The screen's memory as the node holds it now. */
    byte[] read() throws IOException {
        return read(Paths.get(info.getPath()), offset, stride * (height - 1) + (long) width * (depth / 8), verb);
    }

    /**
     * The memory's pixels as 0x00RRGGBB, in the byte order of a little-endian framebuffer: 16 bpp
     * RGB565, 24 bpp B, G, R, 32 bpp B, G, R, X; a channel narrower than 8 bits widened by
     * repeating its top bits, as pixman (and so QEMU's screendump) does.
     */
    void decode(byte[] memory, int[] pixels) {
        decode(memory, width, height, (int) stride, depth, pixels);
    }

    static void decode(byte[] memory, int width, int height, int stride, int depth, int[] pixels) {
        for (int y = 0; y < height; y++) {
            int at = y * stride;
            for (int x = 0, i = y * width; x < width; x++, i++) {
                if (depth == 16) {
                    pixels[i] = Rgb565.toPixel((memory[at] & 0xFF) | (memory[at + 1] & 0xFF) << 8);
                    at += 2;
                } else {
                    pixels[i] = (memory[at + 2] & 0xFF) << 16 | (memory[at + 1] & 0xFF) << 8 | (memory[at] & 0xFF);
                    at += depth / 8;
                }
            }
        }
    }

    /** The framebuffer a DEVICE argument names: its node, the same file by another path, or driver:NAME. */
    private static FrameBufferInfo find(String device, List<FrameBufferInfo> devices, Path root, String verb) throws IOException {
        if (device.startsWith("driver:")) {
            try {
                return FrameBufferInfo.findByDriver(device.substring(7), devices);
            } catch (FrameBufferException e) {
                List<DrmCardInfo> cards = DrmCardInfo.ofDriver(device.substring(7), DrmCardInfo.list(root));
                if (cards.size() == 1) throw new IOException(cardRefusal(device, cards.get(0).getFrameBufferPath(), verb), e);
                throw e;
            }
        }
        if (!device.startsWith("/")) {
            String meant = likelyNode(device);
            throw new IllegalArgumentException("not a device to " + verb + ": " + device
                    + (meant != null ? " (did you mean " + meant + "?)" : "") + " (give /dev/fbN or "
                    + "driver:NAME; a dummy device shows nothing)");
        }
        DrmCardInfo card = DrmCardInfo.ofDevice(device, DrmCardInfo.list(root));
        if (card != null || DrmCardInfo.isCardNode(device)) {
            throw new IOException(cardRefusal(device, card != null ? card.getFrameBufferPath() : null, verb));
        }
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
        throw new IOException("cannot " + verb + " " + device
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
    private static String cardRefusal(String device, String emulation, String verb) {
        String show = "show IMAGE " + device + " --png FILE";
        return "cannot " + verb + " " + device + ": it is a DRM card, and " + verb + " reads a framebuffer node; "
                + (emulation != null ? verb + " the card's " + emulation + " instead (its fbdev emulation, on "
                        + "screen while no program holds the card), or keep the frame show pushes with " + show
                        : "this card has none (no /dev/fbN shares its device: its fbdev emulation is off), so keep "
                        + "the frame show pushes with " + show);
    }

    /** Reads length bytes from offset, as the node gives them: fbdev's read stops at the end of its memory. */
    private static byte[] read(Path node, long offset, long length, String verb) throws IOException {
        if (length > Integer.MAX_VALUE - 8) throw new IOException("cannot " + verb + " " + node + ": it is too large");
        ByteBuffer buffer = ByteBuffer.allocate((int) length);
        try (FileChannel channel = FileChannel.open(node, StandardOpenOption.READ)) {
            long at = offset;
            while (buffer.hasRemaining()) {
                int n = channel.read(buffer, at);
                if (n < 0) {
                    throw new EOFException("cannot " + verb + " " + node + ": it holds " + at + " bytes, and the screen "
                            + "takes " + (offset + length));
                }
                at += n;
            }
        } catch (NoSuchFileException e) {
            throw new IOException("cannot " + verb + " " + node + ": it does not exist", e);
        } catch (AccessDeniedException e) {
            throw new IOException("cannot " + verb + " " + node + ": this user may not read it (java -jar "
                    + "piframebuffer.jar doctor says how to get access)", e);
        }
        return buffer.array();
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
