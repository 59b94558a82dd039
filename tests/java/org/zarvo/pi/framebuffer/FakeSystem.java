package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * A system's root folder made by a test: sysfs's graphics and vtconsole classes, /dev nodes as
 * plain files, /proc/cmdline and /proc/self/status, the boot partition, /etc/passwd and
 * /etc/group, laid out as the kernel and Debian write them.
 */
public final class FakeSystem {

    /** A user id that owns none of the test's files. */
    public static final long USER_ID = 4242;
    /** A group id that none of the test's files has. */
    public static final long OTHER_GROUP = 4343;

    public final Path root;

    public FakeSystem(Path root) {
        this.root = root;
    }

    /** A path of the system, under the root. */
    public Path path(String absolute) {
        return root.resolve(absolute.substring(1));
    }

    /** Writes a file of the system, making its folders. */
    public FakeSystem file(String absolute, String content) {
        try {
            Path file = path(absolute);
            Files.createDirectories(file.getParent());
            Files.write(file, content.getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return this;
    }

    /**
     * A framebuffer fbN as fbdev's sysfs entry describes it (name, virtual_size, bits_per_pixel,
     * stride), and its node in /dev, mode 660, holding memory bytes.
     */
    public FakeSystem framebuffer(int n, String name, int width, int height, int depth, byte[] memory) {
        String entry = "/sys/class/graphics/fb" + n + "/";
        file(entry + "name", name + "\n");
        file(entry + "virtual_size", width + "," + height + "\n");
        file(entry + "bits_per_pixel", depth + "\n");
        file(entry + "stride", (width * depth / 8) + "\n");
        try {
            Path node = path("/dev/fb" + n);
            Files.createDirectories(node.getParent());
            Files.write(node, memory);
            mode("/dev/fb" + n, "rw-rw----");
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return this;
    }

    public FakeSystem framebuffer(int n, String name, int width, int height, int depth) {
        return framebuffer(n, name, width, height, depth, new byte[0]);
    }

    /**
     * A DRM card and its connected connectors, under the device that it and its fbdev emulation
     * fbN share: sysfs links both entries' device to it, as the kernel does.
     */
    public FakeSystem drmCard(int card, int fb, String device, String... connectors) {
        try {
            Path shared = Files.createDirectories(path("/sys/devices/platform/" + device));
            for (String entry : new String[] {"/sys/class/drm/card" + card, "/sys/class/graphics/fb" + fb}) {
                Files.createDirectories(path(entry));
                Files.createSymbolicLink(path(entry + "/device"), shared);
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        file("/sys/class/drm/card" + card + "/dev", "226:" + card + "\n");
        for (String connector : connectors) {
            file("/sys/class/drm/card" + card + "-" + connector + "/status", "connected\n");
        }
        return this;
    }

    /**
     * A DRM card (card0) as sysfs links it: its entry in the drm class with the card's device
     * numbers, its device (platform/card0-device) bound to the driver, the driver built as the
     * module (empty: built in).
     */
    public FakeSystem drmCardOfDriver(String card, String driver, String module) {
        try {
            Path device = Files.createDirectories(path("/sys/devices/platform/" + card + "-device"));
            Path bound = Files.createDirectories(path("/sys/bus/platform/drivers/" + driver));
            if (!module.isEmpty() && !Files.isSymbolicLink(bound.resolve("module"))) {
                Files.createSymbolicLink(bound.resolve("module"), Files.createDirectories(path("/sys/module/" + module)));
            }
            Files.createSymbolicLink(device.resolve("driver"), bound);
            Path entry = Files.createDirectories(path("/sys/class/drm/" + card));
            Files.createSymbolicLink(entry.resolve("device"), device);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return file("/sys/class/drm/" + card + "/dev", "226:" + card.substring("card".length()) + "\n");
    }

    /** A connector of a card (card1, HDMI-A-1): its status (connected, disconnected) and modes, one a line. */
    public FakeSystem drmConnector(String card, String name, String status, String modes) {
        return file("/sys/class/drm/" + card + "-" + name + "/status", status + "\n")
                .file("/sys/class/drm/" + card + "-" + name + "/modes", modes);
    }

    /**
     * A u32 property of a platform device's device tree node: the node under
     * /sys/firmware/devicetree/base, the device's of_node linked to it, the value one big-endian
     * cell as the kernel shows every property there.
     */
    public FakeSystem deviceTreeU32(String device, String node, String property, long value) {
        try {
            Path tree = Files.createDirectories(path("/sys/firmware/devicetree/base/" + node));
            Path link = Files.createDirectories(path("/sys/devices/platform/" + device)).resolve("of_node");
            if (!Files.isSymbolicLink(link)) Files.createSymbolicLink(link, tree);
            byte[] cell = java.nio.ByteBuffer.allocate(4).putInt((int) value).array();
            Files.write(tree.resolve(property), cell);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return this;
    }

    public FakeSystem mode(String absolute, String permissions) {
        try {
            Files.setPosixFilePermissions(path(absolute), PosixFilePermissions.fromString(permissions));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return this;
    }

    /** fbcon's entry in the graphics class, there whenever the console is built in. */
    public FakeSystem fbcon() {
        return file("/sys/class/graphics/fbcon/cursor_blink", "1\n");
    }

    /** The text consoles: vtcon0 the VGA/dummy one, vtcon1 fbcon, bound or not. */
    public FakeSystem consoles(boolean fbconBound) {
        file("/sys/class/vtconsole/vtcon0/name", "(S) dummy device\n");
        file("/sys/class/vtconsole/vtcon0/bind", "0\n");
        file("/sys/class/vtconsole/vtcon1/name", "(M) frame buffer device\n");
        return file("/sys/class/vtconsole/vtcon1/bind", fbconBound ? "1\n" : "0\n");
    }

    public FakeSystem cmdline(String line) {
        return file("/proc/cmdline", line + "\n");
    }

    /**
     * The process's user, pi, as /proc/self/status gives it, in the nodes' group or not; and the
     * user database, which lists pi in the nodes' group and in video when listedInVideo (as
     * usermod -aG does before the next login).
     */
    public FakeSystem user(boolean inNodesGroup, boolean listedInVideo) {
        long group = inNodesGroup ? nodeGroup() : OTHER_GROUP;
        file("/proc/self/status", "Name:\tjava\nUid:\t" + USER_ID + "\t" + USER_ID + "\t" + USER_ID + "\t" + USER_ID
                + "\nGid:\t" + OTHER_GROUP + "\t" + OTHER_GROUP + "\t" + OTHER_GROUP + "\t" + OTHER_GROUP
                + "\nGroups:\t" + group + " \n");
        file("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\npi:x:" + USER_ID + ":" + OTHER_GROUP
                + "::/home/pi:/bin/bash\n");
        String members = listedInVideo ? "pi" : "";
        String nodes = nodeGroupName();
        return file("/etc/group", nodes + ":x:" + nodeGroup() + ":" + members + "\n"
                + (nodes.equals("video") ? "" : "video:x:44:" + members + "\n"));
    }

    /** The group id the test's files get: the group of this test process. */
    public long nodeGroup() {
        try {
            Path probe = Files.createTempFile(root, "gid", "");
            long gid = ((Integer) Files.getAttribute(probe, "unix:gid")) & 0xFFFFFFFFL;
            Files.delete(probe);
            return gid;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The name of that group, as messages name a node's group. */
    public String nodeGroupName() {
        try {
            Path probe = Files.createTempFile(root, "group", "");
            String name = Files.readAttributes(probe, java.nio.file.attribute.PosixFileAttributes.class).group()
                    .getName();
            Files.delete(probe);
            return name;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The name of the owner the test's files get. */
    public String nodeOwnerName() {
        try {
            Path probe = Files.createTempFile(root, "owner", "");
            String name = Files.getOwner(probe).getName();
            Files.delete(probe);
            return name;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
