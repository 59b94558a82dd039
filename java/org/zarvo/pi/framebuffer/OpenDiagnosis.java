package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Collections;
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
    /** Whose rights are judged: the user this process runs as (access is asked of the kernel). */
    private final Machine machine = Machine.THIS;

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
        // Java drops a trailing slash, the system does not: it asks for a folder.
        if (name.length() > 1 && name.endsWith("/")) return trailingSlash(name, path);
        String lookup = lookUp(path);
        if (lookup != null) return lookup;
        Attributes node = Attributes.of(path);
        if (node == null) return "it exists, but its attributes cannot be read";
        if (node.type != S_IFCHR) {
            return "it is " + node.typeName() + ", not a framebuffer device node. " + existingDevices();
        }
        if (!Files.isReadable(path) || !Files.isWritable(path)) return noPermission(path, node, machine.identity());
        return "it is a character device (" + node.numbers() + ") that this user may read and write, but opening "
                + "it failed: no driver answers for it (a node left behind by a driver that is not loaded?), "
                + "or the memory for its frame ran out. " + existingDevices();
    }

    /**
     * What the system answers when it resolves the path, as the reason the node cannot be
     * opened; null when it resolves.
     */
    private String lookUp(Path path) {
        try {
            path.toRealPath();
            return null;
        } catch (NoSuchFileException e) {
            if (Files.isSymbolicLink(path)) {
                return "it is a symbolic link to " + linkTarget(path) + ", which does not exist. " + existingDevices();
            }
            return "it does not exist. " + existingDevices();
        } catch (AccessDeniedException e) {
            Path closed = firstClosedFolderAbove(path);
            if (closed != null) {
                Attributes folder = Attributes.of(closed);
                return "user " + machine.identity().name + " may not look into the folder " + closed + " above it"
                        + (folder != null ? " (owner " + folder.owner + ", group " + folder.group + ", mode "
                                + folder.modeString() + ")" : "")
                        + ": each folder on the way needs the x permission for this user";
            }
            return "the system refused to look it up (" + reason(e) + ")";
        } catch (FileSystemException e) {
            return lookUpFailure(path, e);
        } catch (IOException | SecurityException e) {
            return "the system refused to look it up (" + e.getMessage() + ")";
        }
    }

    /**
     * ENOTDIR, ELOOP, ENAMETOOLONG and the rest, told by the system's reason; the structure of the
     * path confirms the first where the reason comes in another language.
     */
    private String lookUpFailure(Path path, FileSystemException e) {
        String reason = reason(e);
        Path notFolder = firstNonFolderAbove(path);
        if (reason.startsWith("Not a directory") || notFolder != null) {
            return notFolder != null ? notAFolder(path, notFolder)
                    : "a part of its path is not a folder (" + reason + ")";
        }
        if (reason.startsWith("Too many levels of symbolic links")) {
            return "its symbolic links never reach a file: they form a loop, or more than 40 follow each other ("
                    + describeLinks(path) + ")";
        }
        if (reason.startsWith("File name too long")) {
            return "the name is too long for the system (a part of the path longer than 255 bytes, or the "
                    + "whole longer than 4095)";
        }
        return "the system refused to look it up (" + reason + ")";
    }

    private static String reason(FileSystemException e) {
        String reason = e.getReason();
        return reason != null ? reason : e.toString();
    }

    private String trailingSlash(String name, Path path) {
        String lookup = lookUp(path);
        Attributes target = lookup == null ? Attributes.of(path) : null;
        if (target != null && target.type == S_IFDIR) {
            return "it is a directory, not a framebuffer device node. " + existingDevices();
        }
        if (target != null) {
            return "the name ends in a slash, which asks for a folder, and " + name.replaceAll("/+$", "") + " is "
                    + target.typeName() + ": give the name without the slash";
        }
        return "the name ends in a slash, which asks for a folder; as for " + name.replaceAll("/+$", "")
                + " without the slash, " + (lookup != null ? lookup : "its attributes cannot be read");
    }

    /** The first folder on the way to path, as written, that is something else; null if none is. */
    private static Path firstNonFolderAbove(Path path) {
        Path absolute = path.toAbsolutePath();
        for (int i = 1; i < absolute.getNameCount(); i++) {
            Path above = absolute.getRoot().resolve(absolute.subpath(0, i));
            if (!Files.exists(above)) return null;
            if (!Files.isDirectory(above)) return above;
        }
        return null;
    }

    /** The first folder on the way to path that this user may not search (no x for it); null if none. */
    private static Path firstClosedFolderAbove(Path path) {
        Path absolute = path.toAbsolutePath();
        for (int i = 0; i < absolute.getNameCount(); i++) {
            Path folder = i == 0 ? absolute.getRoot() : absolute.getRoot().resolve(absolute.subpath(0, i));
            if (Files.isDirectory(folder) && !Files.isExecutable(folder)) return folder;
        }
        return null;
    }

    private String notAFolder(Path path, Path notFolder) {
        Attributes what = Attributes.of(notFolder);
        return notFolder + " is " + (what != null ? what.typeName() : "no folder") + ", not a folder, so " + path
                + " names nothing. " + existingDevices();
    }

    /** The first links of a chain, to show a loop: a -> b -> a. */
    private static String describeLinks(Path path) {
        StringBuilder chain = new StringBuilder(path.toString());
        Path at = path;
        for (int i = 0; i < 4 && Files.isSymbolicLink(at); i++) {
            try {
                Path target = Files.readSymbolicLink(at);
                chain.append(" -> ").append(target);
                at = at.resolveSibling(target);
            } catch (IOException | SecurityException e) {
                return chain.toString();
            }
        }
        if (Files.isSymbolicLink(at)) chain.append(" -> ...");
        return chain.toString();
    }

    /** Why this user may not open a node, and the fix that fits its groups and the node's mode. */
    private static String noPermission(Path path, Attributes node, Machine.Identity user) {
        return "user " + user.name + " may not read and write it (owner " + node.owner + ", group " + node.group
                + ", mode " + node.modeString() + "). " + accessFix(path, node, user);
    }

    private static String accessFix(Path path, Attributes node, Machine.Identity user) {
        boolean groupRead = node.permissions.contains(PosixFilePermission.GROUP_READ);
        boolean groupMay = groupRead && node.permissions.contains(PosixFilePermission.GROUP_WRITE);
        if (node.uid >= 0 && node.uid == user.uid) {
            return "It is the user's own, but its mode does not let the owner read and write it: sudo chmod u+rw "
                    + path;
        }
        if (node.gid >= 0 && user.groups.contains(node.gid) && groupMay) {
            return "The user is in its group " + node.group + ", which may read and write it: something else "
                    + "refuses (an access control list, getfacl " + path + " shows it, or a security module)";
        }
        if (node.gid >= 0 && user.groups.contains(node.gid)) {
            return "The user is in its group " + node.group + " already, but the group may not "
                    + (groupRead ? "write" : "read and write") + " it: sudo chmod g+rw " + path
                    + " (a udev rule with MODE=\"0660\" makes this last across reboots)";
        }
        if (groupMay) {
            if (user.listedGroups.contains(node.group)) {
                return "The user was added to the group " + node.group + ", but this session started before: log "
                        + "out and in again (id shows the groups a session has)";
            }
            return "Add the user to the group " + node.group + ": sudo usermod -aG " + node.group + " $USER, then "
                    + "log out and in again (a running session keeps its old groups)";
        }
        String join = user.listedGroups.contains("video") ? ", then log out and in again (the user is listed in "
                + "the group video already)" : ", then add the user to the group: sudo usermod -aG video $USER, and "
                + "log out and in again (a running session keeps its old groups)";
        if (node.group.equals("video")) {
            return "Its group may not read and write it either: give it mode 660 (sudo chmod 660 " + path
                    + "; a udev rule makes this last across reboots)" + join;
        }
        return "Its group may not read and write it either: give it the group video and mode 660 (sudo chgrp video "
                + path + " && sudo chmod 660 " + path + "; a udev rule makes this last across reboots)" + join;
    }

    /** For a node the machine's user may not open: what keeps it out and the fix. */
    static String accessProblem(Path node, Machine machine) {
        Attributes attributes = Attributes.of(node);
        if (attributes == null) return "there is no node " + node + " (udev makes it when the driver loads)";
        return noPermission(node, attributes, machine.identity());
    }

    /** Whether a user may read and write the node by its mode bits (ACLs are not looked at). */
    static boolean mayReadAndWrite(Path node, Machine.Identity user) {
        Attributes a = Attributes.of(node);
        if (a == null) return false;
        if (user.uid == 0) return true;
        PosixFilePermission read = PosixFilePermission.OTHERS_READ;
        PosixFilePermission write = PosixFilePermission.OTHERS_WRITE;
        if (a.uid == user.uid) {
            read = PosixFilePermission.OWNER_READ;
            write = PosixFilePermission.OWNER_WRITE;
        } else if (user.groups.contains(a.gid)) {
            read = PosixFilePermission.GROUP_READ;
            write = PosixFilePermission.GROUP_WRITE;
        }
        return a.permissions.contains(read) && a.permissions.contains(write);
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
            return "This machine has no framebuffer devices in " + sysClassGraphics + " ("
                    + classFolderHolds(sysClassGraphics) + "): is the display's driver loaded?";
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

    /**
     * What the graphics class folder holds when it holds no framebuffer: fbcon's entry is there
     * whenever the console is built in, and is no device to draw on.
     */
    static String classFolderHolds(Path sysClassGraphics) {
        if (!Files.isDirectory(sysClassGraphics)) return "there is no such folder";
        List<String> names = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(sysClassGraphics)) {
            for (Path entry : entries) names.add(entry.getFileName().toString());
        } catch (IOException | SecurityException e) {
            return "it cannot be read";
        }
        if (names.isEmpty()) return "it is empty";
        Collections.sort(names);
        return "only " + String.join(", ", names);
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
        final long uid;
        final long gid;
        final Set<PosixFilePermission> permissions;

        private Attributes(int type, long rdev, String owner, String group, long uid, long gid,
                           Set<PosixFilePermission> permissions) {
            this.type = type;
            this.rdev = rdev;
            this.owner = owner;
            this.group = group;
            this.uid = uid;
            this.gid = gid;
            this.permissions = permissions;
        }

        /** The node's attributes (following links), or null if they cannot be read. */
        static Attributes of(Path path) {
            try {
                PosixFileAttributes posix = Files.readAttributes(path, PosixFileAttributes.class);
                int type;
                long rdev = -1;
                long uid = -1;
                long gid = -1;
                try {
                    // The JDK's "unix" view is the only one that tells a character device from a block device.
                    type = ((Integer) Files.getAttribute(path, "unix:mode")) & S_IFMT;
                    rdev = ((Long) Files.getAttribute(path, "unix:rdev"));
                    uid = ((Integer) Files.getAttribute(path, "unix:uid")) & 0xFFFFFFFFL;
                    gid = ((Integer) Files.getAttribute(path, "unix:gid")) & 0xFFFFFFFFL;
                } catch (UnsupportedOperationException | IllegalArgumentException | ClassCastException e) {
                    type = posix.isDirectory() ? S_IFDIR : posix.isRegularFile() ? S_IFREG
                            : posix.isSymbolicLink() ? S_IFLNK : S_IFCHR;
                }
                return new Attributes(type, rdev, posix.owner().getName(), posix.group().getName(), uid, gid,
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
