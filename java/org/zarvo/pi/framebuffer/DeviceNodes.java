package org.zarvo.pi.framebuffer;

import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The kernel's numbers and names for the device nodes this library opens: the major numbers of
 * Documentation/admin-guide/devices.txt, Linux's dev_t split as glibc splits it, and a node's
 * path read for the sysfs entry it stands for.
 */
final class DeviceNodes {

    /** The major device number of every framebuffer node. */
    static final int FRAMEBUFFER_MAJOR = 29;
    /** The major device number of DRM nodes: cards below minor 64, render nodes from 128. */
    static final int DRM_MAJOR = 226;
    static final int FIRST_RENDER_MINOR = 64;
    /** The major device number of input nodes (/dev/input/eventN from minor 64). */
    static final int INPUT_MAJOR = 13;

    /**
     * A framebuffer's node and a DRM card's (a connector may follow the card after a colon). A
     * listing under another root names its nodes under that root: the node's own name tells.
     */
    private static final Pattern FRAMEBUFFER_NODE = Pattern.compile("/(?:.*/)?dev/(fb[0-9]{1,9})");
    private static final Pattern CARD_NODE = Pattern.compile("/(?:.*/)?dev/dri/(card[0-9]{1,9})(?::.*)?");

    private DeviceNodes() {
    }

    /** The major number of a dev_t (glibc's gnu_dev_major). */
    static long major(long rdev) {
        return ((rdev >>> 32) & 0xFFFFF000L) | ((rdev >>> 8) & 0xFFFL);
    }

    /** The minor number of a dev_t (glibc's gnu_dev_minor). */
    static long minor(long rdev) {
        return (rdev & 0xFFL) | ((rdev >>> 12) & 0xFFFFFF00L);
    }

    /** Whether the numbers are a DRM card's node: the DRM major, below the render nodes. */
    static boolean isCard(long major, long minor) {
        return major == DRM_MAJOR && minor < FIRST_RENDER_MINOR;
    }

    /** The node of a card's device name: the path before a ":CONNECTOR" that follows its last slash. */
    static String cardNode(String deviceName) {
        int colon = deviceName.indexOf(':', deviceName.lastIndexOf('/') + 1);
        return colon < 0 ? deviceName : deviceName.substring(0, colon);
    }

    /** The sysfs name of the framebuffer a node path stands for ({@code fb1}), or null. */
    static String framebufferOf(String path) {
        return nameIn(FRAMEBUFFER_NODE, path);
    }

    /** The sysfs name of the DRM card a node path (or card:connector) stands for ({@code card1}), or null. */
    static String cardOf(String path) {
        return nameIn(CARD_NODE, path);
    }

    private static String nameIn(Pattern node, String path) {
        if (path == null) return null;
        Matcher m = node.matcher(path);
        return m.matches() ? m.group(1) : null;
    }
}
