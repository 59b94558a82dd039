package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A framebuffer device of this machine as the kernel describes it in sysfs
 * ({@code /sys/class/graphics/fbN}), read without opening the device.
 *
 * <p>The resolution is the visible one: the current mode ({@code mode}) when the driver names
 * one, else the one listed mode ({@code modes}) that fits the virtual size ({@code virtual_size}),
 * or of several that fit the one as wide as the virtual size, else the virtual size. The kernel
 * lists every mode ever set, the newest first, so the first listed is not the current one once
 * {@code fbset} went back to an earlier mode. The virtual size can be larger than what is shown
 * when a driver keeps room for panning; most panel drivers name no mode, and their virtual size
 * is the panel's. A value sysfs does not give reads as 0 (or an empty driver name).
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
    /** The system the entry was read from, for the fixes that depend on its files. */
    private final Machine machine;

    private FrameBufferInfo(int index, Path path, String driverName, int width, int height,
                            int bitsPerPixel, boolean accessible, Machine machine) {
        this.machine = machine;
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

    /**
     * Lists the framebuffers of a system whose files are under another root folder: its
     * {@code sys/class/graphics}, {@code dev}, {@code proc} (the kernel command line, the user
     * from {@code proc/self/status}), {@code boot} and {@code etc}. Access is judged by the node's
     * mode bits for the user that {@code proc/self/status} names. The root {@code /} is this
     * machine, as {@link #list()}.
     *
     * @param root the folder that stands for the system's {@code /}
     * @return one entry per framebuffer there, sorted by number
     * @throws NullPointerException if root is null
     */
    public static List<FrameBufferInfo> list(Path root) {
        Machine machine = Machine.under(Objects.requireNonNull(root, "root"));
        return list(machine.sysClassGraphics(), machine.dev(), machine);
    }

    /**
     * The framebuffer whose driver has the given name, for a program that names its panel by its
     * driver: the number of a panel's node depends on which driver the kernel loaded first.
     *
     * <pre>{@code
     * FrameBuffer fb = FrameBuffer.open(FrameBufferInfo.findByDriver("fb_ili9341").getPath());
     * }</pre>
     *
     * @param driverName the name as {@link #getDriverName()} gives it, for example {@code fb_ili9341},
     *     or a DRM driver's own name for its fbdev emulation: {@code vc4} for {@code vc4drmfb},
     *     {@code panel-mipi-dbi} for {@code panel-mipi-dbid} (fbdev cuts names to 15 characters)
     * @return the one framebuffer of that driver
     * @throws FrameBufferException if no framebuffer or more than one has that driver; the
     *     message lists those that exist, or the ones that match, and names the DRM card of that
     *     driver where one has it ({@code FrameBuffer.open("driver:NAME")} opens that card when
     *     no framebuffer has the driver)
     * @throws NullPointerException if driverName is null
     */
    public static FrameBufferInfo findByDriver(String driverName) throws FrameBufferException {
        Objects.requireNonNull(driverName, "driverName");
        // Said as for a missing node where there is none: what /sys/class/graphics holds, and the driver to load.
        return find(driverName, list(), SYS_CLASS_GRAPHICS);
    }

    /**
     * The framebuffer of the given driver among a listing, for example one of {@link #list(Path)}.
     *
     * @param driverName the name as {@link #getDriverName()} gives it, or a DRM driver's own name
     *     (see {@link #findByDriver(String)})
     * @param devices the framebuffers to choose from
     * @return the one framebuffer of that driver
     * @throws FrameBufferException if none or more than one of them has that driver
     * @throws NullPointerException if driverName or devices is null
     */
    public static FrameBufferInfo findByDriver(String driverName, List<FrameBufferInfo> devices)
            throws FrameBufferException {
        return find(Objects.requireNonNull(driverName, "driverName"), Objects.requireNonNull(devices, "devices"),
                null);
    }

    private static FrameBufferInfo find(String driverName, List<FrameBufferInfo> devices, Path sysClassGraphics)
            throws FrameBufferException {
        List<FrameBufferInfo> matches = matching(driverName, devices);
        if (matches.size() == 1) return matches.get(0);
        String name = DeviceName.DRIVER_PREFIX + driverName;
        if (matches.isEmpty()) {
            String card = sysClassGraphics == null ? null : onlyCardNode(driverName, Machine.THIS);
            throw new FrameBufferException(name, FrameBufferException.CANNOT_OPEN, "no framebuffer has the driver "
                    + DeviceName.quote(driverName) + ". " + OpenDiagnosis.listed(devices, sysClassGraphics)
                    + (card == null ? "" : " The DRM card " + card + " has that driver: open it by that name, or as "
                            + name));
        }
        throw new FrameBufferException(name, FrameBufferException.CANNOT_OPEN, matches.size()
                + " framebuffers have the driver " + DeviceName.quote(driverName) + ": " + paths(matches)
                + "; name the one meant by its path");
    }

    private static List<FrameBufferInfo> matching(String driverName, List<FrameBufferInfo> devices) {
        List<FrameBufferInfo> matches = new ArrayList<>();
        for (FrameBufferInfo info : devices) {
            if (Drivers.isDrmEmulationOf(info.driverName, driverName)) matches.add(info);
        }
        return matches;
    }

    /**
     * The node driver:NAME opens: the one framebuffer of that driver, so that a name that
     * opened a framebuffer keeps opening it where its card has one too; where no framebuffer has
     * it (a kernel built without fbdev nodes, a DRM driver without fbdev emulation), the one DRM
     * card of that driver.
     */
    static String nodeOfDriver(String driverName, Machine machine) throws FrameBufferException {
        List<FrameBufferInfo> devices = list(machine.sysClassGraphics(), machine.dev(), machine);
        if (!matching(driverName, devices).isEmpty()) return find(driverName, devices, null).getPath();
        List<DrmCardInfo> cards = DrmCardInfo.list(machine);
        List<DrmCardInfo> matches = DrmCardInfo.ofDriver(driverName, cards);
        String name = DeviceName.DRIVER_PREFIX + driverName;
        if (matches.size() == 1) return matches.get(0).getPath();
        if (matches.isEmpty()) {
            throw new FrameBufferException(name, FrameBufferException.CANNOT_OPEN, "no framebuffer "
                    + (cards.isEmpty() ? "" : "or DRM card ") + "has the driver " + DeviceName.quote(driverName) + ". "
                    + OpenDiagnosis.listed(devices, machine.sysClassGraphics()) + DrmCardInfo.listed(cards));
        }
        StringBuilder paths = new StringBuilder();
        for (DrmCardInfo card : matches) paths.append(paths.length() > 0 ? " and " : "").append(card.getPath());
        throw new FrameBufferException(name, FrameBufferException.CANNOT_OPEN, matches.size() + " DRM cards with a "
                + "display have the driver " + DeviceName.quote(driverName) + ": " + paths + "; name the one meant by "
                + "its path");
    }

    /** The node of the one card of a driver, where exactly one has it; null otherwise. */
    private static String onlyCardNode(String driverName, Machine machine) {
        List<DrmCardInfo> matches = DrmCardInfo.ofDriver(driverName, DrmCardInfo.list(machine));
        return matches.size() == 1 ? matches.get(0).getPath() : null;
    }

    /**
     * Why {@link #list(Path)} lists nothing for a system, for a program that tells its user: for
     * example {@code no framebuffer devices in /sys/class/graphics (only fbcon)}. fbcon's entry is
     * there whenever the kernel's console is built in, and is no device to draw on.
     *
     * @param root the folder that stands for the system's {@code /}, {@code /} for this machine
     * @return the sentence, without a full stop
     * @throws NullPointerException if root is null
     */
    public static String describeEmptyListing(Path root) {
        Path graphics = Machine.under(Objects.requireNonNull(root, "root")).sysClassGraphics();
        return "no framebuffer devices in " + graphics + " (" + OpenDiagnosis.classFolderHolds(graphics) + ")";
    }

    private static String paths(List<FrameBufferInfo> devices) {
        StringBuilder text = new StringBuilder();
        for (FrameBufferInfo info : devices) text.append(text.length() > 0 ? " and " : "").append(info.getPath());
        return text.toString();
    }

    /** The listing of a given sysfs class folder, with device nodes in devFolder; for tests. */
    static List<FrameBufferInfo> list(Path sysClassGraphics, Path devFolder) {
        return list(sysClassGraphics, devFolder, Machine.THIS);
    }

    private static List<FrameBufferInfo> list(Path sysClassGraphics, Path devFolder, Machine machine) {
        List<FrameBufferInfo> found = new ArrayList<>();
        if (!Files.isDirectory(sysClassGraphics)) return found;
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(sysClassGraphics)) {
            for (Path entry : entries) {
                Matcher m = FB_ENTRY.matcher(entry.getFileName().toString());
                if (m.matches()) found.add(read(Integer.parseInt(m.group(1)), entry, devFolder, machine));
            }
        } catch (IOException | SecurityException e) {
            // An unreadable class folder lists like an absent one: there is nothing to show.
            return new ArrayList<>();
        }
        found.sort(Comparator.comparingInt(info -> info.index));
        return Collections.unmodifiableList(found);
    }

    private static FrameBufferInfo read(int index, Path sysEntry, Path devFolder, Machine machine) {
        Path node = devFolder.resolve("fb" + index);
        int[] size = visibleSize(sysEntry);
        boolean accessible = machine.live ? Files.isReadable(node) && Files.isWritable(node)
                : AccessAdvice.mayReadAndWrite(node, machine.identity());
        return new FrameBufferInfo(index, node, Machine.firstLine(sysEntry.resolve("name")), size[0], size[1],
                parseInt(Machine.firstLine(sysEntry.resolve("bits_per_pixel"))), accessible, machine);
    }

    private static int[] visibleSize(Path sysEntry) {
        int[] virtual = pair(PAIR.matcher(Machine.firstLine(sysEntry.resolve("virtual_size"))));
        int[] current = pair(MODE_SIZE.matcher(Machine.firstLine(sysEntry.resolve("mode"))));
        if (current != null) return current;
        List<int[]> fitting = new ArrayList<>();
        List<int[]> asWide = new ArrayList<>();
        for (String line : Machine.lines(sysEntry.resolve("modes"))) {
            int[] listed = pair(MODE_SIZE.matcher(line));
            if (listed == null || virtual != null && (listed[0] > virtual[0] || listed[1] > virtual[1])) continue;
            fitting.add(listed);
            if (virtual != null && listed[0] == virtual[0]) asWide.add(listed);
        }
        if (fitting.size() == 1) return fitting.get(0);
        if (asWide.size() == 1) return asWide.get(0);
        return virtual != null ? virtual : new int[] {0, 0};
    }

    private static int[] pair(Matcher m) {
        if (!m.find()) return null;
        return new int[] {Integer.parseInt(m.group(1)), Integer.parseInt(m.group(2))};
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
     * The framebuffer's number, N of {@code /dev/fbN}: the number the kernel's console takes in
     * {@code fbcon=map:N} and {@code con2fbmap}.
     *
     * @return the number of its sysfs entry {@code fbN}
     */
    public int getNumber() {
        return index;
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

    Machine machine() {
        return machine;
    }

    /**
     * What kind of device the driver is, for example "the Pi's display output under the vc4 KMS
     * driver (DRM fbdev emulation)" or "an fbtft panel driver (staging, SPI or parallel panels)".
     *
     * @return a short description in words, for a person setting up the device
     */
    public String getDriverDescription() {
        return Drivers.describe(driverName);
    }

    /**
     * Whether the driver sends what is written to its memory to the screen by deferred I/O: it
     * collects the written pages and sends them some milliseconds later, as DRM's fbdev emulation
     * of small panels and fbtft do, and simpledrm's. The Pi's HDMI output and the framebuffers
     * the firmware sets up show the memory itself.
     *
     * @return whether the driver is one known to do so
     */
    public boolean isDeferredIo() {
        return Drivers.isDeferredIo(driverName);
    }

    /**
     * How to set this device to 16 bits per pixel, for this driver and this system: the kernel
     * command line's {@code video=} for a DRM driver (whose format cannot change while it runs),
     * {@code framebuffer_depth=16} for the Pi firmware's framebuffer, the device tree's
     * {@code bpp} for fbtft, {@code fbset} only where the driver accepts it; the files named are
     * the ones this system has ({@code /boot/firmware/} or {@code /boot/}).
     *
     * @return the fix, or an empty string if the device is at 16 already
     */
    public String getDepthFix() {
        return isDrawable() ? "" : Drivers.depthFix(machine, getPath(), driverName, width, height);
    }

    /**
     * Why this user may not read and write the node, and the fix that fits the user's groups and
     * the node's owner, group and mode.
     *
     * @return the reason and the fix, or an empty string if the user may
     */
    public String getAccessFix() {
        return accessible ? "" : AccessAdvice.accessProblem(path, machine);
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
