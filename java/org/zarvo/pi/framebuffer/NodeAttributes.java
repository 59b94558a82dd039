package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.Set;

/**
 * What the file checks of a failed open need of a node: whether it is a framebuffer's or a DRM
 * card's, its owner, group and mode.
 */
final class NodeAttributes {
    /** A character device of the framebuffer major number. */
    final boolean framebufferNode;
    final boolean characterDevice;
    /** The major device number of a character or block device. */
    final long major;
    /** The minor number of a DRM node (a character device of the DRM major), else -1. */
    final long drmMinor;
    final int mode;
    final PosixFileAttributes posix;
    final String owner;
    final String group;
    final long uid;
    final long gid;
    final Set<PosixFilePermission> permissions;

    private NodeAttributes(PosixFileAttributes posix, Map<String, Object> unix) {
        this.mode = (Integer) unix.get("mode");
        long rdev = (Long) unix.get("rdev");
        // S_IFCHR.
        this.characterDevice = (mode & 0170000) == 0020000;
        this.major = DeviceNodes.major(rdev);
        this.framebufferNode = characterDevice && major == DeviceNodes.FRAMEBUFFER_MAJOR;
        this.drmMinor = characterDevice && major == DeviceNodes.DRM_MAJOR ? DeviceNodes.minor(rdev) : -1;
        this.posix = posix;
        this.owner = posix.owner().getName();
        this.group = posix.group().getName();
        this.uid = (Integer) unix.get("uid") & 0xFFFFFFFFL;
        this.gid = (Integer) unix.get("gid") & 0xFFFFFFFFL;
        this.permissions = posix.permissions();
    }

    /** The node's attributes (following links), or null if they cannot be read. */
    static NodeAttributes of(Path path) {
        try {
            return new NodeAttributes(Files.readAttributes(path, PosixFileAttributes.class),
                    Files.readAttributes(path, "unix:mode,rdev,uid,gid"));
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            return null;
        }
    }

    /**
     * What the node is, in the words of a person who knows a Pi's /dev, for anything but a
     * framebuffer's node (null); a DRM node is described by the card's own messages.
     */
    String kind() {
        if (posix.isDirectory()) return "a directory";
        if (posix.isRegularFile()) return "a regular file";
        switch (mode & 0170000) {
            case 0010000:
                return "a named pipe (FIFO)";
            case 0140000:
                return "a socket";
            case 0060000:
                return "a disk or a partition of one (a block device)";
            case 0020000:
                return framebufferNode ? null : characterDeviceKind(major);
            default:
                return "a node of an unknown type";
        }
    }

    /** The kinds of character device a program is likely to be pointed at by mistake, by major number. */
    private static String characterDeviceKind(long major) {
        if (major == 1) return "one of the kernel's memory devices, as /dev/null, /dev/zero and /dev/kmsg are";
        // tty and ttyS, /dev/tty and /dev/console, the pseudo-terminals, ttyAMA, ttyUSB, ttyACM.
        if (major == 4 || major == 5 || major >= 136 && major <= 143 || major == 204 || major == 188
                || major == 166) {
            return "a terminal (a text console, a serial line or a pseudo-terminal)";
        }
        if (major == 7) return "a copy of a text console's screen (/dev/vcsN)";
        if (major == 13) return "an input device (the node of a keyboard, a mouse or a touchscreen)";
        if (major == 81) return "a video capture device (a camera or a codec, video4linux)";
        if (major == 116) return "a sound device";
        if (major == DeviceNodes.DRM_MAJOR) return "a DRM node";
        return "a character device of major number " + major;
    }

    /** As ls shows it: the type's letter (by st_mode's type bits), then the permissions. */
    String modeString() {
        return "?pc?d?b?-?l?s???".charAt((mode >>> 12) & 0xF) + PosixFilePermissions.toString(permissions);
    }
}
