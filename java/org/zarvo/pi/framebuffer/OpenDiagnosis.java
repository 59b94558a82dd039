package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Set;

/**
 * Why a device did not open, found after the fact with plain file checks: the native library
 * returns one code for a missing node, a node this user may not open, a directory and a node
 * without a driver, and prints its own lines where a program may not see them.
 */
final class OpenDiagnosis {

    /** The major device number of every framebuffer node (Documentation/admin-guide/devices.txt). */
    static final int FRAMEBUFFER_MAJOR = 29;

    private static final Path SYS_CLASS_GRAPHICS = Paths.get("/sys/class/graphics");
    private static final Path DEV = Paths.get("/dev");

    // File types of st_mode, as the "unix:mode" attribute gives them.
    private static final int S_IFMT = 0170000;
    private static final int S_IFSOCK = 0140000;
    private static final int S_IFLNK = 0120000;
    private static final int S_IFREG = 0100000;
    private static final int S_IFBLK = 0060000;
    private static final int S_IFDIR = 0040000;
    private static final int S_IFCHR = 0020000;
    private static final int S_IFIFO = 0010000;

    private final Path sysClassGraphics;
    private final Path devFolder;

    OpenDiagnosis(Path sysClassGraphics, Path devFolder) {
        this.sysClassGraphics = sysClassGraphics;
        this.devFolder = devFolder;
    }

    /** Looks at this machine's /dev and /sys/class/graphics. */
    static OpenDiagnosis ofThisMachine() {
        return new OpenDiagnosis(SYS_CLASS_GRAPHICS, DEV);
    }

    /** The whole message of a failed open: what failed, why, and what to do about it. */
    String explain(String name, int code) {
        if (!name.startsWith("/")) return explainDummy(name, code);
        switch (code) {
            case FrameBufferException.CANNOT_OPEN:
                return "cannot open framebuffer device " + name + ": " + whyNotOpened(name);
            case FrameBufferException.NO_FIXED_INFO:
                return name + " is not a framebuffer device: it answered no screen information"
                        + whatItIsBesides(name) + ". " + existingDevices();
            case FrameBufferException.NO_VARIABLE_INFO:
                return "cannot open framebuffer device " + name
                        + ": its driver answered no variable screen information (FBIOGET_VSCREENINFO)";
            case FrameBufferException.CANNOT_MAP:
                return "cannot open framebuffer device " + name + ": its memory could not be mapped "
                        + "(the driver refused a shared mapping, or the process is out of address space)";
            default:
                return "cannot open framebuffer device " + name + " (error " + code + ")";
        }
    }

    private static String explainDummy(String name, int code) {
        String quoted = DeviceName.quote(name);
        if (code != FrameBufferException.CANNOT_OPEN) {
            return "cannot open dummy device " + quoted + " (error " + code + ")";
        }
        if (DeviceName.isTooLargeDummy(name)) {
            return "cannot open dummy device " + quoted + ": it is too large; a dummy device holds at most "
                    + DeviceName.MAX_DUMMY_PIXELS + " pixels (its last frame, 4 bytes a pixel, must fit in 4 GiB)";
        }
        return "cannot open dummy device " + quoted + ": the memory for its frame could not be allocated";
    }

    private String whyNotOpened(String name) {
        Path path;
        try {
            path = Paths.get(name);
        } catch (InvalidPathException e) {
            return "it is not a path this system can name (" + e.getReason() + ")";
        }
        if (!Files.exists(path) && !Files.notExists(path)) {
            return "user " + System.getProperty("user.name", "this user") + " may not look into a folder above it "
                    + "(each folder on the way needs the x permission for this user)";
        }
        if (!Files.exists(path)) {
            String link = Files.isSymbolicLink(path) ? "it is a symbolic link to " + linkTarget(path)
                    + ", which does not exist. " : "it does not exist. ";
            return link + existingDevices();
        }
        Attributes node = Attributes.of(path);
        if (node == null) return "it exists, but its attributes cannot be read (a folder above it may be closed to this user)";
        if (node.type != S_IFCHR) {
            return "it is " + node.typeName() + ", not a framebuffer device node. " + existingDevices();
        }
        if (!Files.isReadable(path) || !Files.isWritable(path)) return noPermission(path, node);
        return "it is a character device (" + node.numbers() + ") that this user may read and write, but opening "
                + "it failed: no driver answers for it (a node left behind by a driver that is not loaded?), "
                + "or the memory for its frame ran out. " + existingDevices();
    }

    private static String noPermission(Path path, Attributes node) {
        String user = System.getProperty("user.name", "this user");
        StringBuilder message = new StringBuilder("user ").append(user)
                .append(" may not read and write it (owner ").append(node.owner).append(", group ")
                .append(node.group).append(", mode ").append(node.modeString()).append("). ");
        if (node.permissions.contains(PosixFilePermission.GROUP_READ)
                && node.permissions.contains(PosixFilePermission.GROUP_WRITE)) {
            message.append("Add the user to the group ").append(node.group).append(": sudo usermod -aG ")
                    .append(node.group).append(" $USER, then log out and in again (a running session keeps "
                            + "its old groups)");
        } else {
            message.append("Its group may not read and write it either: give it the group video and mode 660 "
                    + "(sudo chgrp video ").append(path).append(" && sudo chmod 660 ").append(path)
                    .append("; a udev rule makes this last across reboots), add the user to the group: "
                            + "sudo usermod -aG video $USER, then log out and in again");
        }
        return message.toString();
    }

    /** ", it is a ..." for a node that opened but is no framebuffer; empty if nothing more is known. */
    private static String whatItIsBesides(String name) {
        Attributes node;
        try {
            node = Attributes.of(Paths.get(name));
        } catch (InvalidPathException e) {
            return "";
        }
        if (node == null) return "";
        if (node.type == S_IFCHR && node.major() != FRAMEBUFFER_MAJOR) {
            return " (it is a character device " + node.numbers() + "; framebuffer devices have the major number "
                    + FRAMEBUFFER_MAJOR + ")";
        }
        return node.type == S_IFCHR ? "" : " (it is " + node.typeName() + ")";
    }

    /** The sentence that lists this machine's framebuffers, for a user who gave a wrong path. */
    String existingDevices() {
        List<FrameBufferInfo> devices = FrameBufferInfo.list(sysClassGraphics, devFolder);
        if (devices.isEmpty()) {
            return "This machine has no framebuffer devices (nothing in " + sysClassGraphics
                    + "): is the display's driver loaded?";
        }
        StringBuilder list = new StringBuilder("Framebuffer devices of this machine: ");
        for (int i = 0; i < devices.size(); i++) {
            FrameBufferInfo info = devices.get(i);
            if (i > 0) list.append(", ");
            list.append(info.getPath());
            if (!info.getDriverName().isEmpty()) list.append(" (").append(info.getDriverName()).append(')');
        }
        return list.append('.').toString();
    }

    private static String linkTarget(Path link) {
        try {
            return Files.readSymbolicLink(link).toString();
        } catch (IOException | SecurityException e) {
            return "a path that cannot be read";
        }
    }

    /** What the file checks need of a node: its type, device numbers, owner, group and permissions. */
    private static final class Attributes {
        final int type;
        final long rdev;
        final String owner;
        final String group;
        final Set<PosixFilePermission> permissions;

        private Attributes(int type, long rdev, String owner, String group, Set<PosixFilePermission> permissions) {
            this.type = type;
            this.rdev = rdev;
            this.owner = owner;
            this.group = group;
            this.permissions = permissions;
        }

        /** The node's attributes (following links), or null if they cannot be read. */
        static Attributes of(Path path) {
            try {
                PosixFileAttributes posix = Files.readAttributes(path, PosixFileAttributes.class);
                int type;
                long rdev = -1;
                try {
                    // The JDK's "unix" view is the only one that tells a character device from a block device.
                    type = ((Integer) Files.getAttribute(path, "unix:mode")) & S_IFMT;
                    rdev = ((Long) Files.getAttribute(path, "unix:rdev"));
                } catch (UnsupportedOperationException | IllegalArgumentException | ClassCastException e) {
                    type = posix.isDirectory() ? S_IFDIR : posix.isRegularFile() ? S_IFREG
                            : posix.isSymbolicLink() ? S_IFLNK : S_IFCHR;
                }
                return new Attributes(type, rdev, posix.owner().getName(), posix.group().getName(),
                        posix.permissions());
            } catch (IOException | UnsupportedOperationException | SecurityException e) {
                return null;
            }
        }

        String typeName() {
            switch (type) {
                case S_IFDIR: return "a directory";
                case S_IFREG: return "a regular file";
                case S_IFBLK: return "a block device (" + numbers() + ")";
                case S_IFIFO: return "a named pipe";
                case S_IFSOCK: return "a socket";
                case S_IFLNK: return "a symbolic link";
                case S_IFCHR: return "a character device (" + numbers() + ")";
                default: return "a special file";
            }
        }

        /** Linux's encoding of dev_t (glibc's gnu_dev_major and gnu_dev_minor). */
        int major() {
            return (int) (((rdev >>> 32) & 0xFFFFF000L) | ((rdev >>> 8) & 0xFFFL));
        }

        int minor() {
            return (int) (((rdev >>> 12) & 0xFFFFFF00L) | (rdev & 0xFFL));
        }

        String numbers() {
            return rdev < 0 ? "device numbers unknown" : major() + ":" + minor();
        }

        String modeString() {
            char kind = type == S_IFCHR ? 'c' : type == S_IFBLK ? 'b' : type == S_IFDIR ? 'd' : '-';
            return kind + PosixFilePermissions.toString(permissions);
        }
    }
}
