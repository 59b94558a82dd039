package org.zarvo.pi.framebuffer;

import java.math.BigInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The two forms of device name that {@link FrameBuffer#open} accepts, checked before the native
 * library sees them: its own parser reads any other name as a dummy of 0 pixels, which would
 * only fail much later, in Java2D.
 */
final class DeviceName {

    static final String FORMS = "A device is named by the absolute path of its node (for example /dev/fb0, "
            + "or a DRM card as /dev/dri/cardN[:CONNECTOR], for example /dev/dri/card1:HDMI-A-2), "
            + "by its driver's name as driver:NAME (for example driver:fb_ili9341), "
            + "or as a dummy device dummy_WIDTHxHEIGHT with positive decimal sizes (for example dummy_320x240).";

    /** A framebuffer named by its driver, as sysfs gives the name: driver:fb_ili9341. */
    static final String DRIVER_PREFIX = "driver:";

    /**
     * The largest frame a dummy device holds: the native library keeps the last frame at 4 bytes
     * a pixel and refuses one of more than 2^32 - 1 bytes, so that no size overflows on 32 bits.
     */
    static final long MAX_DUMMY_PIXELS = 0xFFFF_FFFFL / 4;

    private static final Pattern DUMMY = Pattern.compile("dummy_([0-9]+)x([0-9]+)");
    /** Names a person types for a node: fb1, dev/fb1, ./fb1. */
    private static final Pattern NODE_LIKE = Pattern.compile("(?:\\./)?(?:dev/)?(fb[0-9]+)");
    /** Names a person types for a DRM card: card0, dri/card0, card1:HDMI-A-1. */
    private static final Pattern CARD_LIKE = Pattern.compile("(?:\\./)?(?:dri/)?(card[0-9]+(?::[A-Za-z0-9-]+)?)");
    /** Dummy names with another separator, case or spacing: Dummy_320X240, dummy-320x240, dummy320*240. */
    private static final Pattern DUMMY_LIKE =
            Pattern.compile("(?i)\\s*dummy[_-]?\\s*([0-9]+)\\s*[x*\u00d7,]\\s*([0-9]+)\\s*");
    private static final int QUOTE_LIMIT = 60;

    private DeviceName() {}

    /**
     * Refuses a name that is neither an absolute path nor exactly dummy_WIDTHxHEIGHT with sizes
     * above 0. Sizes too large for a dummy device pass: the native library refuses them with its
     * error code, as it refuses any device it cannot open.
     */
    static void check(String name) {
        if (name.startsWith("/")) {
            // The file system would cut the name at a NUL, the native library would not: refuse both.
            if (name.indexOf('\0') >= 0) throw refused(name, "a path cannot hold a NUL character", null);
            return;
        }
        if (name.startsWith(DRIVER_PREFIX)) {
            String driver = name.substring(DRIVER_PREFIX.length());
            if (driver.isEmpty()) throw refused(name, "driver: needs the driver's name", null);
            if (driver.chars().anyMatch(c -> c < 0x20 || c == 0x7F)) {
                throw refused(name, "a driver's name holds no control characters", null);
            }
            return;
        }
        Matcher dummy = DUMMY.matcher(name);
        if (dummy.matches()) {
            if (isZero(dummy.group(1)) || isZero(dummy.group(2))) {
                throw refused(name, "a dummy device needs a width and a height above 0", null);
            }
            return;
        }
        throw refused(name, null, likelyMeant(name));
    }

    /**
     * The node a name stands for: a driver:NAME leads to the one framebuffer of that driver, or
     * where no framebuffer has it to the one DRM card of that driver; any other name is its own.
     * Called after {@link #check}.
     *
     * @throws FrameBufferException if no framebuffer or card, or more than one, has the driver
     */
    static String resolve(String name) throws FrameBufferException {
        if (!name.startsWith(DRIVER_PREFIX)) return name;
        return FrameBufferInfo.nodeOfDriver(name.substring(DRIVER_PREFIX.length()), Machine.THIS);
    }

    /** Whether a dummy name that {@link #check} accepted asks for more pixels than a dummy holds. */
    static boolean isTooLargeDummy(String name) {
        Matcher dummy = DUMMY.matcher(name);
        if (!dummy.matches()) return false;
        BigInteger pixels = new BigInteger(dummy.group(1)).multiply(new BigInteger(dummy.group(2)));
        return pixels.compareTo(BigInteger.valueOf(MAX_DUMMY_PIXELS)) > 0;
    }

    /** The name that was probably meant, or null when nothing close is clear. */
    static String likelyMeant(String name) {
        String trimmed = name.trim();
        if (!trimmed.equals(name) && (trimmed.startsWith("/") || DUMMY.matcher(trimmed).matches())) {
            return trimmed;
        }
        Matcher node = NODE_LIKE.matcher(trimmed);
        if (node.matches()) return "/dev/" + node.group(1);
        Matcher card = CARD_LIKE.matcher(trimmed);
        if (card.matches()) return "/dev/dri/" + card.group(1);
        if (trimmed.startsWith("dev/")) return "/" + trimmed;
        Matcher dummy = DUMMY_LIKE.matcher(name);
        if (dummy.matches() && !isZero(dummy.group(1)) && !isZero(dummy.group(2))) {
            return "dummy_" + dummy.group(1) + "x" + dummy.group(2);
        }
        return null;
    }

    private static IllegalArgumentException refused(String name, String reason, String meant) {
        StringBuilder message = new StringBuilder("not a device name: ").append(quote(name));
        if (reason != null) message.append(" (").append(reason).append(')');
        if (meant != null) message.append(" (did you mean ").append(quote(meant)).append("?)");
        message.append(". ").append(FORMS);
        return new IllegalArgumentException(message.toString());
    }

    private static boolean isZero(String digits) {
        return digits.chars().allMatch(c -> c == '0');
    }

    /** The name in quotes, control characters escaped and a very long name shortened, for a one-line message. */
    static String quote(String name) {
        StringBuilder quoted = new StringBuilder("\"");
        int shown = Math.min(name.length(), QUOTE_LIMIT);
        if (shown < name.length() && Character.isHighSurrogate(name.charAt(shown - 1))) shown--;
        for (int i = 0; i < shown; i++) {
            char c = name.charAt(i);
            if (c == '"' || c == '\\') {
                quoted.append('\\').append(c);
            } else if (c < 0x20 || c == 0x7F || Character.isSurrogate(c) && !isPaired(name, i)) {
                quoted.append(String.format("\\u%04x", (int) c));
            } else {
                quoted.append(c);
            }
        }
        quoted.append('"');
        if (shown < name.length()) quoted.append("... (").append(name.length()).append(" characters)");
        return quoted.toString();
    }

    private static boolean isPaired(String s, int i) {
        char c = s.charAt(i);
        if (Character.isHighSurrogate(c)) return i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1));
        return i > 0 && Character.isHighSurrogate(s.charAt(i - 1));
    }
}
