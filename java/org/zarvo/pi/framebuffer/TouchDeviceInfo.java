package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A touchscreen of this machine as sysfs describes it, without opening it: an input event device
 * with absolute X and Y axes that udev would call a touchscreen: it has the
 * {@code INPUT_PROP_DIRECT} property or says a touch with {@code BTN_TOUCH} (as resistive
 * controllers' drivers such as ads7846 do, without the property), and is no pen tablet, touchpad
 * or absolute mouse. Its ranges come only from the device itself, once a {@link TouchScreen}
 * opens it.
 */
public final class TouchDeviceInfo {

    private static final Pattern EVENT_ENTRY = Pattern.compile("event([0-9]{1,9})");
    private static final int INPUT_PROP_DIRECT = 1;
    private static final int ABS_X = 0;
    private static final int ABS_Y = 1;
    private static final int ABS_PRESSURE = 0x18;
    private static final int ABS_MT_SLOT = 0x2f;
    private static final int BTN_LEFT = 0x110;
    private static final int BTN_TOOL_PEN = 0x140;
    private static final int BTN_TOOL_FINGER = 0x145;
    private static final int BTN_TOUCH = 0x14a;
    private static final int BTN_STYLUS = 0x14b;

    private final int index;
    private final String path;
    private final String name;
    private final String busDevice;
    private final boolean multiTouch;
    private final boolean pressure;
    private final boolean readable;
    private final String group;
    private final String accessFix;

    private TouchDeviceInfo(int index, String path, String name, String busDevice, boolean multiTouch,
            boolean pressure, boolean readable, String group, String accessFix) {
        this.index = index;
        this.path = path;
        this.name = name;
        this.busDevice = busDevice;
        this.multiTouch = multiTouch;
        this.pressure = pressure;
        this.readable = readable;
        this.group = group;
        this.accessFix = accessFix;
    }

    /**
     * The touchscreens of this machine, by event number.
     *
     * @return the touchscreens; empty where there is none or sysfs cannot be read
     */
    public static List<TouchDeviceInfo> list() {
        return list(Machine.THIS);
    }

    /**
     * The touchscreens of a system whose files are under another root folder (see
     * {@link FrameBufferInfo#list(Path)}).
     *
     * @param root the folder that stands for the system's {@code /}
     * @return the touchscreens, by event number
     * @throws NullPointerException if root is null
     */
    public static List<TouchDeviceInfo> list(Path root) {
        return list(Machine.under(Objects.requireNonNull(root, "root")));
    }

    static List<TouchDeviceInfo> list(Machine machine) {
        List<TouchDeviceInfo> found = new ArrayList<>();
        Path inputs = machine.resolve("/sys/class/input");
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(inputs)) {
            for (Path entry : entries) {
                Matcher m = EVENT_ENTRY.matcher(entry.getFileName().toString());
                if (!m.matches()) continue;
                TouchDeviceInfo info = read(Integer.parseInt(m.group(1)), entry, machine);
                if (info != null) found.add(info);
            }
        } catch (IOException | SecurityException e) {
            return found;
        }
        found.sort(Comparator.comparingInt(info -> info.index));
        return found;
    }

    private static TouchDeviceInfo read(int index, Path entry, Machine machine) {
        Path device = entry.resolve("device");
        long[] props = bitmap(Machine.firstLine(device.resolve("properties")));
        String absText = Machine.firstLine(device.resolve("capabilities/abs"));
        String keyText = Machine.firstLine(device.resolve("capabilities/key"));
        long[] abs = bitmap(absText);
        long[] keys = bitmap(keyText);
        if (!isTouchscreen(props, abs, keys, kernelWordBits(absText, keyText, machine))) return null;
        Path node = machine.resolve("/dev/input/event" + index);
        String busDevice = "";
        try {
            busDevice = device.resolve("device").toRealPath().toString();
        } catch (IOException | SecurityException e) {
            // A virtual device (uinput) has no bus device.
        }
        return new TouchDeviceInfo(index, "/dev/input/event" + index, Machine.firstLine(device.resolve("name")),
                busDevice, wordBit(abs, ABS_MT_SLOT), bit(abs, ABS_PRESSURE), readable(node, machine),
                group(node), readable(node, machine) ? "" : AccessAdvice.inputAccessProblem(node, machine));
    }

    /**
     * udev's test (its input_id builtin) for a device with absolute X and Y: a pen or stylus makes
     * it a tablet, a finger tool without the direct property a touchpad, a left button a mouse (a
     * touch monitor in mouse mode); else BTN_TOUCH or the direct property make it a touchscreen.
     */
    static boolean isTouchscreen(long[] props, long[] abs, long[] keys, int wordBits) {
        if (!bit(abs, ABS_X) || !bit(abs, ABS_Y)) return false;
        boolean direct = bit(props, INPUT_PROP_DIRECT);
        if (keyBit(keys, BTN_TOOL_PEN, wordBits) || keyBit(keys, BTN_STYLUS, wordBits)) return false;
        if (keyBit(keys, BTN_TOOL_FINGER, wordBits) && !direct) return false;
        if (keyBit(keys, BTN_LEFT, wordBits)) return false;
        return direct || keyBit(keys, BTN_TOUCH, wordBits);
    }

    /**
     * The kernel's word size, which sysfs bitmaps are written in: the absolute axes fit one 64-bit
     * word, so two words say 32 bits; a word of more than eight digits says 64. Where neither
     * tells (a resistive controller's X, Y and pressure), the width of the kernel's own addresses
     * in /proc/kallsyms does (a 32-bit program may run on a 64-bit kernel), else the JVM's.
     */
    static int kernelWordBits(String absText, String keyText, Machine machine) {
        String[] absWords = absText.trim().split("\\s+");
        if (absWords.length == 2) return 32;
        for (String text : new String[] {absText, keyText}) {
            for (String word : text.trim().split("\\s+")) {
                if (word.length() > 8) return 64;
            }
        }
        int space = -1;
        // Only its first line: the whole file is megabytes.
        try (java.io.BufferedReader symbols = Files.newBufferedReader(machine.resolve("/proc/kallsyms"))) {
            String symbol = symbols.readLine();
            if (symbol != null) space = symbol.indexOf(' ');
        } catch (IOException | SecurityException e) {
            // No kallsyms (or a system under another root without one): the JVM's size below.
        }
        if (space == 16) return 64;
        if (space == 8) return 32;
        return System.getProperty("os.arch", "").contains("64") ? 64 : 32;
    }

    /** A bit of a bitmap of words of the kernel's size, lowest word first. */
    private static boolean keyBit(long[] words, int bit, int wordBits) {
        int word = bit / wordBits;
        return word < words.length && (words[word] >>> (bit % wordBits) & 1) != 0;
    }

    /**
     * A sysfs bitmap: hex words, the most significant first, each of the kernel's word size, which
     * a word of more than eight digits shows to be 64 bits. Kept as the words given, lowest last.
     */
    private static long[] bitmap(String text) {
        if (text.isEmpty()) return new long[0];
        String[] words = text.trim().split("\\s+");
        long[] values = new long[words.length];
        for (int i = 0; i < words.length; i++) {
            try {
                values[words.length - 1 - i] = Long.parseUnsignedLong(words[i], 16);
            } catch (NumberFormatException e) {
                return new long[0];
            }
        }
        return values;
    }

    /** A bit of the lowest word, where 32- and 64-bit kernels agree. */
    private static boolean bit(long[] words, int bit) {
        return words.length > 0 && (words[0] >>> bit & 1) != 0;
    }

    /** A bit above 31: in the second 32-bit word, or the first 64-bit one. */
    private static boolean wordBit(long[] words, int bit) {
        if (words.length == 1) return (words[0] >>> bit & 1) != 0;
        return words.length > 1 && (words[1] >>> (bit - 32) & 1) != 0;
    }

    private static boolean readable(Path node, Machine machine) {
        return machine.live ? Files.isReadable(node) : Files.exists(node);
    }

    private static String group(Path node) {
        try {
            return Files.readAttributes(node, PosixFileAttributes.class).group().getName();
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            return "";
        }
    }

    /**
     * The touchscreen that belongs to a framebuffer: the one on the same bus as the panel's
     * controller (two chip selects of one SPI bus, say, as the XPT2046 beside an ILI9341), else
     * the only touchscreen there is.
     *
     * @param framebufferPath the framebuffer's node, for example {@code /dev/fb1}
     * @param touchscreens the machine's touchscreens, as {@link #list()} gives them
     * @param root the folder that stands for the system's {@code /}
     * @return the touchscreen, or null where none or several could be meant
     */
    static TouchDeviceInfo forFramebuffer(String framebufferPath, List<TouchDeviceInfo> touchscreens, Path root) {
        String panel = panelBusDevice(framebufferPath, root);
        if (!panel.isEmpty()) {
            Path panelParent = java.nio.file.Paths.get(panel).getParent();
            for (TouchDeviceInfo info : touchscreens) {
                if (!info.busDevice.isEmpty() && java.nio.file.Paths.get(info.busDevice).getParent().equals(panelParent)) {
                    return info;
                }
            }
        }
        return touchscreens.size() == 1 ? touchscreens.get(0) : null;
    }

    /**
     * The bus device behind a framebuffer's node or a DRM card's, or "" for a dummy or one sysfs
     * does not show.
     */
    static String panelBusDevice(String framebufferPath, Path root) {
        String card = DeviceNodes.cardOf(framebufferPath);
        String fb = DeviceNodes.framebufferOf(framebufferPath);
        Path device;
        if (card != null) {
            device = Machine.under(root).resolve("/sys/class/drm").resolve(card).resolve("device");
        } else if (fb != null) {
            device = Machine.under(root).sysClassGraphics().resolve(fb).resolve("device");
        } else {
            return "";
        }
        try {
            return device.toRealPath().toString();
        } catch (IOException | SecurityException e) {
            return "";
        }
    }

    /** Why no touchscreen was found for a framebuffer, with the ones there are. */
    static String noneFound(String fbPath, List<TouchDeviceInfo> touchscreens) {
        if (touchscreens.isEmpty()) {
            return "no touchscreen found for " + fbPath + ": /sys/class/input lists no input device with absolute X"
                    + " and Y axes and a touch key or the direct-input property; load the touch controller's driver (for an"
                    + " XPT2046 the panel's overlay with its touch part, see docs/touch.md)";
        }
        return "no touchscreen can be told to be " + fbPath + "'s: " + listing(touchscreens)
                + "; name one with TouchScreen.open(fb, device)";
    }

    static String listing(List<TouchDeviceInfo> touchscreens) {
        if (touchscreens.isEmpty()) return "there is no touchscreen";
        StringBuilder text = new StringBuilder("the touchscreens are ");
        for (int i = 0; i < touchscreens.size(); i++) {
            text.append(i == 0 ? "" : ", ").append(touchscreens.get(i));
        }
        return text.toString();
    }

    /** @return the event device's node, for example {@code /dev/input/event0} */
    public String getPath() {
        return path;
    }

    /** @return the name the driver gives, for example {@code ADS7846 Touchscreen} */
    public String getName() {
        return name;
    }

    /** @return the path of the bus device in sysfs (the SPI or I2C node), "" for a virtual one */
    public String getBusDevice() {
        return busDevice;
    }

    /** @return whether it reports several contacts (multi-touch protocol B) */
    public boolean isMultiTouch() {
        return multiTouch;
    }

    /** @return whether it reports pressure (resistive controllers do) */
    public boolean hasPressure() {
        return pressure;
    }

    /** @return whether this user may read its node */
    public boolean isReadable() {
        return readable;
    }

    /** @return the group of its node, usually {@code input}; "" where it cannot be read */
    public String getGroup() {
        return group;
    }

    /**
     * What keeps this user from reading the node, and the fix for its owner, group and mode.
     *
     * @return for example {@code user pi may not read /dev/input/event0 (owner root, group input,
     *     mode crw-rw----). Add the user to the group input: ...}; empty where the user may read it
     */
    public String getAccessFix() {
        return accessFix;
    }

    /**
     * The framebuffer this touchscreen belongs to, among the framebuffers given.
     *
     * @param framebuffers for example {@link FrameBufferInfo#list()}
     * @return the framebuffer whose panel sits on the same bus, else the only framebuffer when
     *     this is the only touchscreen; null when none can be told
     */
    public FrameBufferInfo findPanel(List<FrameBufferInfo> framebuffers) {
        return findPanel(framebuffers, java.nio.file.Paths.get("/"));
    }

    /**
     * As {@link #findPanel(List)}, for a system whose files are under another root folder.
     *
     * @param framebuffers for example {@link FrameBufferInfo#list(Path)}
     * @param root the folder that stands for the system's {@code /}
     * @return the framebuffer, or null when none can be told
     */
    public FrameBufferInfo findPanel(List<FrameBufferInfo> framebuffers, Path root) {
        if (!busDevice.isEmpty()) {
            Path parent = java.nio.file.Paths.get(busDevice).getParent();
            for (FrameBufferInfo fb : framebuffers) {
                String bus = panelBusDevice(fb.getPath(), root);
                if (!bus.isEmpty() && java.nio.file.Paths.get(bus).getParent().equals(parent)) return fb;
            }
        }
        return framebuffers.size() == 1 && list(root).size() == 1 ? framebuffers.get(0) : null;
    }

    /**
     * The device's axis ranges as it reports them, read by opening it: for example
     * {@code x 0-4095, y 0-4095, pressure 0-255}.
     *
     * @return the ranges, or "" where the device cannot be opened (no access) or the native
     *     library cannot be loaded
     */
    public String describeRanges() {
        try (TouchDevice device = TouchDevice.open(path, false)) {
            StringBuilder text = new StringBuilder();
            String[] names = {"x", "y", "pressure"};
            int[] axes = {device.positionAxis(false), device.positionAxis(true), device.pressureAxis()};
            for (int i = 0; i < axes.length; i++) {
                if (!device.hasAxis(axes[i])) continue;
                text.append(text.length() > 0 ? ", " : "").append(names[i]).append(' ')
                        .append(device.minimum(axes[i])).append('-').append(device.maximum(axes[i]));
            }
            return text.toString();
        } catch (IOException | UnsatisfiedLinkError e) {
            return "";
        }
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof TouchDeviceInfo && ((TouchDeviceInfo) other).path.equals(path);
    }

    @Override
    public int hashCode() {
        return path.hashCode();
    }

    /** @return for example {@code /dev/input/event0 "ADS7846 Touchscreen" single-touch, pressure} */
    @Override
    public String toString() {
        return path + " \"" + name + "\" " + (multiTouch ? "multi-touch" : "single-touch") + (pressure ? ", pressure" : "");
    }
}
