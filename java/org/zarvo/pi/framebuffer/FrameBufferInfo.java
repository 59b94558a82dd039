package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A framebuffer device of this machine as the kernel describes it in sysfs
 * ({@code /sys/class/graphics/fbN}), read without opening the device.
 *
 * <p>The resolution is the visible one: the current mode ({@code mode}) when the driver names
 * one, else the first listed mode ({@code modes}) when it fits the virtual size, else the virtual
 * size ({@code virtual_size}). The virtual size can be larger than what is shown when a driver
 * keeps room for panning; most panel drivers name no mode, and their virtual size is the panel's.
 * A value sysfs does not give reads as 0 (or an empty driver name).
 *
 * <pre>{@code
 * for (FrameBufferInfo info : FrameBufferInfo.list()) {
 *     System.out.println(info);  // /dev/fb1 (fb_ili9341) 320x240, 16 bpp, drawable, accessible
 * }
 * }</pre>
 */
public final class FrameBufferInfo {

    private static final Path SYS_CLASS_GRAPHICS = Paths.get("/sys/class/graphics");
    private static final Path DEV = Paths.get("/dev");
    private static final Pattern FB_ENTRY = Pattern.compile("fb([0-9]{1,9})");
    /** A mode line as fbdev writes it, for example {@code U:1920x1080p-60}. */
    private static final Pattern MODE_SIZE = Pattern.compile("([0-9]{1,9})x([0-9]{1,9})");
    private static final Pattern PAIR = Pattern.compile("\\s*([0-9]{1,9})\\s*,\\s*([0-9]{1,9})\\s*");

    private final int index;
    private final Path path;
    private final String driverName;
    private final int width;
    private final int height;
    private final int bitsPerPixel;
    private final boolean accessible;

    private FrameBufferInfo(int index, Path path, String driverName, int width, int height,
                            int bitsPerPixel, boolean accessible) {
        this.index = index;
        this.path = path;
        this.driverName = driverName;
        this.width = width;
        this.height = height;
        this.bitsPerPixel = bitsPerPixel;
        this.accessible = accessible;
    }

    /**
     * Lists every framebuffer of this machine, sorted by number.
     *
     * @return one entry per {@code /sys/class/graphics/fbN}; empty if there is none, or no
     *     {@code /sys/class/graphics} (for example in a container without sysfs)
     */
    public static List<FrameBufferInfo> list() {
        return list(SYS_CLASS_GRAPHICS, DEV);
    }

    /** The listing of a given sysfs class folder, with device nodes in devFolder; for tests. */
    static List<FrameBufferInfo> list(Path sysClassGraphics, Path devFolder) {
        List<FrameBufferInfo> found = new ArrayList<>();
        if (!Files.isDirectory(sysClassGraphics)) return found;
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(sysClassGraphics)) {
            for (Path entry : entries) {
                Matcher m = FB_ENTRY.matcher(entry.getFileName().toString());
                if (m.matches()) found.add(read(Integer.parseInt(m.group(1)), entry, devFolder));
            }
        } catch (IOException | SecurityException e) {
            // An unreadable class folder lists like an absent one: there is nothing to show.
            return new ArrayList<>();
        }
        found.sort(Comparator.comparingInt(info -> info.index));
        return Collections.unmodifiableList(found);
    }

    private static FrameBufferInfo read(int index, Path sysEntry, Path devFolder) {
        Path node = devFolder.resolve("fb" + index);
        int[] size = visibleSize(sysEntry);
        boolean accessible = Files.isReadable(node) && Files.isWritable(node);
        return new FrameBufferInfo(index, node, readLine(sysEntry.resolve("name")), size[0], size[1],
                parseInt(readLine(sysEntry.resolve("bits_per_pixel"))), accessible);
    }

    private static int[] visibleSize(Path sysEntry) {
        int[] virtual = pair(PAIR.matcher(readLine(sysEntry.resolve("virtual_size"))));
        int[] current = pair(MODE_SIZE.matcher(readLine(sysEntry.resolve("mode"))));
        if (current != null) return current;
        int[] listed = pair(MODE_SIZE.matcher(readLine(sysEntry.resolve("modes"))));
        if (listed != null && (virtual == null || (listed[0] <= virtual[0] && listed[1] <= virtual[1]))) {
            return listed;
        }
        return virtual != null ? virtual : new int[] {0, 0};
    }

    private static int[] pair(Matcher m) {
        if (!m.find()) return null;
        return new int[] {Integer.parseInt(m.group(1)), Integer.parseInt(m.group(2))};
    }

    /** The first line of a sysfs attribute, trimmed; empty if it is missing or unreadable. */
    private static String readLine(Path file) {
        try {
            List<String> lines = Files.readAllLines(file, StandardCharsets.UTF_8);
            return lines.isEmpty() ? "" : lines.get(0).trim();
        } catch (IOException | SecurityException e) {
            return "";
        }
    }

    private static int parseInt(String text) {
        try {
            return Integer.parseInt(text);
        } catch (NumberFormatException e) {
            return 0;
        }
    }

    /**
     * The device node, for example {@code /dev/fb1}: the name to give {@link FrameBuffer#open}.
     *
     * @return the absolute path of the node, whether or not it exists
     */
    public String getPath() {
        return path.toString();
    }

    /**
     * The driver's name from sysfs, for example {@code vc4drmfb} or {@code fb_ili9341}.
     *
     * @return the name, or an empty string if sysfs gives none
     */
    public String getDriverName() {
        return driverName;
    }

    /**
     * Visible pixels per row (see the class description for where it is read).
     *
     * @return the width, or 0 if sysfs gives none
     */
    public int getWidth() {
        return width;
    }

    /**
     * Visible rows (see the class description for where it is read).
     *
     * @return the height, or 0 if sysfs gives none
     */
    public int getHeight() {
        return height;
    }

    /**
     * The depth the driver reports.
     *
     * @return bits per pixel, or 0 if sysfs gives none
     */
    public int getBitsPerPixel() {
        return bitsPerPixel;
    }

    /**
     * Whether this library can draw on the device: it draws 16-bit 5-6-5 pixels only.
     *
     * @return whether the depth is 16
     */
    public boolean isDrawable() {
        return bitsPerPixel == 16;
    }

    /**
     * Whether this user may read and write the device node, as {@link FrameBuffer#open} needs.
     *
     * @return whether the node exists and is readable and writable by this process
     */
    public boolean isAccessible() {
        return accessible;
    }

    /**
     * A one-line description, for example
     * {@code /dev/fb1 (fb_ili9341) 320x240, 16 bpp, drawable, accessible}.
     *
     * @return the description
     */
    @Override
    public String toString() {
        return getPath() + (driverName.isEmpty() ? "" : " (" + driverName + ")") + " " + width + "x" + height
                + ", " + bitsPerPixel + " bpp, " + (isDrawable() ? "drawable" : "not drawable (needs 16 bpp)")
                + ", " + (accessible ? "accessible" : "no access");
    }
}
