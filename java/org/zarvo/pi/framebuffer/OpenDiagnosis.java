package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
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
import java.util.Map;
import java.util.Set;
import java.util.function.Supplier;
import java.util.regex.Pattern;

/**
 * Why a device did not open, found after the fact with plain file checks: the native library
 * returns one code for a missing node, a node this user may not open, a directory and a node
 * without a driver, and prints its own lines where a program may not see them.
 */
final class OpenDiagnosis {

    private static final Path SYS_CLASS_GRAPHICS = Paths.get("/sys/class/graphics");
    private static final Path DEV = Paths.get("/dev");

    /** A card's node as a person names it: the file name the kernel gives DRM cards. */
    private static final Pattern CARD_FILE = Pattern.compile("card[0-9]{1,9}");

    private final Path sysClassGraphics;
    private final Path devFolder;
    /** Whose rights are judged: the user this process runs as (access is asked of the kernel). */
    private final Machine machine = Machine.THIS;
    /** Where the DRM cards are listed from, for a card that did not open. */
    private final Machine cards;

    OpenDiagnosis(Path sysClassGraphics, Path devFolder) {
        this(sysClassGraphics, devFolder, Machine.THIS);
    }

    private OpenDiagnosis(Path sysClassGraphics, Path devFolder, Machine cards) {
        this.sysClassGraphics = sysClassGraphics;
        this.devFolder = devFolder;
        this.cards = cards;
    }

    /** Looks at this machine's /dev and /sys/class/graphics. */
    static OpenDiagnosis ofThisMachine() {
        return new OpenDiagnosis(SYS_CLASS_GRAPHICS, DEV);
    }

    /** Lists the framebuffers and DRM cards of a system under another root folder. */
    static OpenDiagnosis under(Path root) {
        Machine system = Machine.under(root);
        return new OpenDiagnosis(system.sysClassGraphics(), system.dev(), system);
    }

    /** The whole message of a failed open: what failed, why, and what to do about it. */
    String explain(String name, int code) {
        if (!name.startsWith("/")) return explainDummy(name, code);
        String card = cardPath(name);
        Attributes cardNode = Attributes.of(Paths.get(card));
        if (cardNode != null && cardNode.drmMinor >= 0) return explainCard(name, card, cardNode, code);
        if (isCardName(card)) return explainMissingCard(name, card, cardNode);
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

    /** The whole message of a DRM card's open that failed at STEP. */
    String explain(String name, CardStep step) {
        String card = cardPath(name);
        Attributes node = Attributes.of(Paths.get(card));
        // The node went away or changed since the library looked: what the code says.
        if (node == null || node.drmMinor < 0) return explain(name, step.code);
        String what = "cannot open DRM card " + name + ": ";
        Path path = Paths.get(card);
        switch (step) {
            case CANNOT_OPEN:
                if (!Files.isReadable(path) || !Files.isWritable(path)) {
                    return what + noPermission(path, node, machine.identity());
                }
                return what + "the system refused to open the node though this user may read and write it: no "
                        + "driver answers for it (a node left behind by a driver that is not loaded, or a card "
                        + "whose device is gone). " + existingDevices();
            case NO_RGB565:
                return what + "its display takes no RGB565 pixels, the only form the library writes. The "
                        + "library's output names the formats the display offers";
            case NO_BUFFER:
                return what + "the card could not create, map or show a 16 bpp buffer of the display's mode. "
                        + "The library's output names the step that failed";
            case NO_MEMORY:
                return what + "the memory for its frame could not be allocated";
            case MASTER_REFUSED:
            case NO_MODES:
            case NO_DISPLAY:
            default:
                return explainCard(name, card, node, step.code);
        }
    }

    /** The node of a card name: the path before a ":CONNECTOR" that follows its last slash. */
    static String cardPath(String name) {
        int colon = name.indexOf(':', name.lastIndexOf('/') + 1);
        return colon < 0 ? name : name.substring(0, colon);
    }

    /** A DRM node (/dev/dri/cardN, optionally :CONNECTOR): the library's codes mean other steps there. */
    private String explainCard(String name, String card, Attributes node, int code) {
        String what = "cannot open DRM card " + name + ": ";
        if (node.drmMinor >= DeviceNodes.FIRST_RENDER_MINOR) {
            return what + "it is a render node, which drives no display; open the card itself, /dev/dri/cardN";
        }
        Path path = Paths.get(card);
        switch (code) {
            case FrameBufferException.CANNOT_OPEN:
                if (!Files.isReadable(path) || !Files.isWritable(path)) {
                    return what + noPermission(path, node, machine.identity());
                }
                return what + "another program drives its display as the card's DRM master (a desktop, or another "
                        + "program drawing on the card). Stop that program, or open the display's /dev/fbN instead. "
                        + existingDevices();
            case FrameBufferException.NO_FIXED_INFO:
                return what + "its driver sets no display modes (a card that only renders); open the card that "
                        + "drives the display";
            case FrameBufferException.NO_VARIABLE_INFO:
                return what + (card.equals(name) ? "no display is connected to it"
                        : "its connector " + name.substring(card.length() + 1) + " is missing or has no display")
                        + " (or no CRTC can drive one). The library's output lists the card's connectors; name a "
                        + "connected one after the card, as in " + card + ":HDMI-A-1";
            case FrameBufferException.CANNOT_MAP:
                return what + "its display takes no RGB565 pixels, the only form the library writes, or the card "
                        + "could not create, map or show a 16 bpp buffer. The library's output names the formats "
                        + "the display offers";
            default:
                return what + "error " + code;
        }
    }

    /** Whether a path names a DRM card by its file name (card0), followed through links where they resolve. */
    private static boolean isCardName(String card) {
        Path path;
        try {
            path = Paths.get(card);
        } catch (InvalidPathException e) {
            return false;
        }
        Path file = path.getFileName();
        if (file != null && CARD_FILE.matcher(file.toString()).matches()) return true;
        try {
            Path real = path.toRealPath().getFileName();
            return real != null && CARD_FILE.matcher(real.toString()).matches();
        } catch (IOException | SecurityException e) {
            return false;
        }
    }

    /**
     * A card's name whose node is no DRM card node (missing, a file, a link to nothing): the
     * library took it for a framebuffer, but the person meant a card and is told of cards.
     */
    private String explainMissingCard(String name, String card, Attributes node) {
        String subject = "cannot open DRM card " + (card.equals(name) ? card
                : card + " (connector " + name.substring(card.length() + 1) + ")") + ": ";
        if (node == null) {
            String lookup = lookUp(Paths.get(card), this::existingCards);
            return subject + (lookup != null ? lookup : "it exists, but its attributes cannot be read");
        }
        return subject + "it is " + (node.kind() != null ? node.kind() : "a framebuffer device node")
                + ", not a DRM card node (those are character devices of major number " + DeviceNodes.DRM_MAJOR
                + " under /dev/dri). " + existingCards();
    }

    /** The sentence that lists this machine's DRM cards, and the framebuffers or a dummy where it has none. */
    String existingCards() {
        List<DrmCardInfo> found = DrmCardInfo.list(cards);
        if (!found.isEmpty()) return DrmCardInfo.listed(found).trim();
        Path drm = cards.resolve("/sys/class/drm");
        List<FrameBufferInfo> framebuffers = FrameBufferInfo.list(sysClassGraphics, devFolder);
        return "This machine has no DRM cards (" + (Files.isDirectory(drm) ? drm + " lists none"
                : "there is no " + drm) + "): no display driver of the DRM kind is loaded. "
                + (framebuffers.isEmpty() ? "Nor has it a framebuffer: to develop here, draw on a dummy device "
                        + "such as dummy_320x240" : "Open a framebuffer instead. " + listed(framebuffers, null));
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
        if (name.length() > 1 && name.endsWith("/") && !Files.isDirectory(path)) {
            String bare = name.replaceAll("/+$", "");
            return "the name ends in a slash, which asks for a folder; " + (Files.exists(path)
                    ? bare + " is no folder: give the name without the slash" : "as for " + bare + " without it, "
                    + whyNotOpened(bare));
        }
        String lookup = lookUp(path, this::existingDevices);
        if (lookup != null) return lookup;
        Attributes node = Attributes.of(path);
        if (node == null) return "it exists, but its attributes cannot be read";
        // Rights are advised for a framebuffer alone: for a disk or a console they would hand it out.
        if (node.kind() != null) {
            return "it is " + node.kind() + ", not a framebuffer device node" + (node.characterDevice
                    ? " (those are character devices of major number " + DeviceNodes.FRAMEBUFFER_MAJOR + ")" : "") + ". "
                    + existingDevices();
        }
        if (!Files.isReadable(path) || !Files.isWritable(path)) return noPermission(path, node, machine.identity());
        return "it is a framebuffer device node that this user may read and write, but opening it failed: no "
                + "driver answers for it (a node left behind by a driver that is not loaded?), or the memory for "
                + "its frame ran out. " + existingDevices();
    }

    /**
     * What the system answers when it resolves the path, as the reason the node cannot be
     * opened; null when it resolves. A part of the path that is no folder, a loop of links, a
     * name too long: the system's own reason says it.
     */
    private String lookUp(Path path, Supplier<String> existing) {
        try {
            path.toRealPath();
            return null;
        } catch (NoSuchFileException e) {
            if (Files.isSymbolicLink(path)) {
                return "it is a symbolic link to " + linkTarget(path) + ", which does not exist. " + existing.get();
            }
            return "it does not exist. " + existing.get();
        } catch (AccessDeniedException e) {
            Path closed = firstClosedFolderAbove(path);
            if (closed == null) return "the system refused to look it up: " + IoWords.reason(e);
            Attributes folder = Attributes.of(closed);
            return "user " + machine.identity().name + " may not look into the folder " + closed + " above it"
                    + (folder != null ? " (owner " + folder.owner + ", group " + folder.group + ", mode "
                            + folder.modeString() + ")" : "")
                    + ": each folder on the way needs the x permission for this user";
        } catch (IOException e) {
            return "the system cannot look it up: " + IoWords.reason(e) + ". " + existing.get();
        } catch (SecurityException e) {
            return "the system cannot look it up: " + e.getMessage();
        }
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

    /** Why this user may not open a node, and the fix that fits its groups and the node's mode. */
    private static String noPermission(Path path, Attributes node, Machine.Identity user) {
        return "user " + user.name + " may not read and write it (owner " + node.owner + ", group " + node.group
                + ", mode " + node.modeString() + "). " + accessFix(path, node, user);
    }

    private static String accessFix(Path path, Attributes node, Machine.Identity user) {
        boolean groupRead = node.permissions.contains(PosixFilePermission.GROUP_READ);
        boolean groupMay = groupRead && node.permissions.contains(PosixFilePermission.GROUP_WRITE);
        if (node.uid == user.uid) {
            return "It is the user's own, but its mode does not let the owner read and write it: sudo chmod u+rw "
                    + path;
        }
        if (user.groups.contains(node.gid) && groupMay) {
            return "The user is in its group " + node.group + ", which may read and write it: something else "
                    + "refuses (an access control list, getfacl " + path + " shows it, or a security module)";
        }
        if (user.groups.contains(node.gid)) {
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

    /**
     * For an input event node the machine's user may not read: its owner, group and mode, and a
     * fix that works for it. Rights are advised for an input node alone, and never the group
     * root: a node that udev gave no group (root:root 0600, as devtmpfs makes it) gets the
     * group input, which Debian's and Raspberry Pi OS's own udev rules give every event node.
     */
    static String inputAccessProblem(Path node, Machine machine) {
        Attributes a = Attributes.of(node);
        if (a == null) return "there is no node " + node + " (udev makes it when the device's driver loads)";
        if (!a.characterDevice || a.major != DeviceNodes.INPUT_MAJOR) {
            return node + " is " + (a.kind() != null ? a.kind() : "a framebuffer device node") + ", not an input event "
                    + "node: name a /dev/input/eventN node (java -jar piframebuffer.jar list shows the touchscreens)";
        }
        Machine.Identity user = machine.identity();
        String said = "user " + user.name + " may not read " + node + " (owner " + a.owner + ", group " + a.group
                + ", mode " + a.modeString() + "). ";
        boolean groupRead = a.permissions.contains(PosixFilePermission.GROUP_READ);
        if (a.uid == user.uid) return said + "It is the user's own, but its mode does not let the owner read it: sudo "
                + "chmod u+r " + node;
        if (groupRead && user.groups.contains(a.gid)) {
            return said + "The user is in its group " + a.group + ", which may read it: something else refuses (an "
                    + "access control list, getfacl " + node + " shows it, or a security module)";
        }
        if (groupRead && a.gid != 0) return said + joinGroup(a.group, user);
        String rule = "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_TOUCHSCREEN}==\"1\", GROUP=\"input\", "
                + "MODE=\"0660\"";
        boolean hasInput = false;
        for (String line : Machine.lines(machine.resolve("/etc/group"))) hasInput |= line.startsWith("input:");
        return said + "No group but root's may read it: udev gives event nodes the group input and mode 660 where its "
                + "rules run, and did not here. " + (hasInput ? "Until" : "Make the group first: sudo groupadd --system "
                + "input. Then, until") + " the node is made again: sudo chgrp input " + node + " && sudo chmod 660 "
                + node + "; for every boot, a udev rule: echo '" + rule + "' | sudo tee "
                + "/etc/udev/rules.d/70-touchscreen.rules. " + joinGroup("input", user);
    }

    /** The step that puts the user in a group, or says a new login is what is missing. */
    private static String joinGroup(String group, Machine.Identity user) {
        if (user.listedGroups.contains(group)) {
            return "The user was added to the group " + group + ", but this session started before: log out and in "
                    + "again (id shows the groups a session has)";
        }
        return "Add the user to the group " + group + ": sudo usermod -aG " + group + " $USER, then log out and in "
                + "again (a running session keeps its old groups)";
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

    /** " (it is ...)" for a node that opened but is no framebuffer; empty if nothing more is known. */
    private static String whatItIsBesides(String name) {
        Attributes node;
        try {
            node = Attributes.of(Paths.get(name));
        } catch (InvalidPathException e) {
            return "";
        }
        if (node == null || node.kind() == null) return "";
        return " (it is " + node.kind() + (node.characterDevice ? "; a framebuffer's node is a character device of "
                + "major number " + DeviceNodes.FRAMEBUFFER_MAJOR : "") + ")";
    }

    /** The sentence that lists this machine's framebuffers, for a user who gave a wrong path. */
    String existingDevices() {
        return listed(FrameBufferInfo.list(sysClassGraphics, devFolder), sysClassGraphics);
    }

    /**
     * The sentence that lists framebuffers; for none, what the class folder holds where it is
     * known (null: a listing given by the caller, whose folder is not).
     */
    static String listed(List<FrameBufferInfo> devices, Path sysClassGraphics) {
        if (devices.isEmpty()) {
            return sysClassGraphics == null ? "This machine has no framebuffer devices."
                    : "This machine has no framebuffer devices in " + sysClassGraphics + " ("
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

    /** What the file checks need of a node: whether it is a framebuffer's, its owner, group and mode. */
    private static final class Attributes {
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

        private Attributes(PosixFileAttributes posix, Map<String, Object> unix) {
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
        static Attributes of(Path path) {
            try {
                return new Attributes(Files.readAttributes(path, PosixFileAttributes.class),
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
}
