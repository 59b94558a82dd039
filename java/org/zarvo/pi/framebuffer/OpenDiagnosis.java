package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.function.Supplier;

/**
 * Why a device did not open, found after the fact with plain file checks: the native library
 * returns one code for a missing node, a node this user may not open, a directory and a node
 * without a driver, and prints its own lines where a program may not see them.
 */
final class OpenDiagnosis {

    private static final Path SYS_CLASS_GRAPHICS = Paths.get("/sys/class/graphics");
    private static final Path DEV = Paths.get("/dev");

    private final Path sysClassGraphics;
    private final Path devFolder;
    /** Whose rights are judged: the user this process runs as (access is asked of the kernel). */
    private final Machine machine = Machine.THIS;
    /** Says why a card did not open, with the cards listed from its machine. */
    private final CardDiagnosis cards;

    OpenDiagnosis(Path sysClassGraphics, Path devFolder) {
        this(sysClassGraphics, devFolder, Machine.THIS);
    }

    private OpenDiagnosis(Path sysClassGraphics, Path devFolder, Machine cards) {
        this.sysClassGraphics = sysClassGraphics;
        this.devFolder = devFolder;
        this.cards = new CardDiagnosis(this, cards);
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
        String card = DeviceNodes.cardNode(name);
        NodeAttributes cardNode = NodeAttributes.of(Paths.get(card));
        if (cardNode != null && cardNode.drmMinor >= 0) return cards.explain(name, card, cardNode, code);
        if (CardDiagnosis.isCardName(card)) return cards.explainMissing(name, card, cardNode);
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
        return cards.explain(name, step);
    }

    /** The user whose rights are judged. */
    Machine.Identity identity() {
        return machine.identity();
    }

    /** The framebuffers there are, for the sentences that list them. */
    List<FrameBufferInfo> framebuffers() {
        return FrameBufferInfo.list(sysClassGraphics, devFolder);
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
        NodeAttributes node = NodeAttributes.of(path);
        if (node == null) return "it exists, but its attributes cannot be read";
        // Rights are advised for a framebuffer alone: for a disk or a console they would hand it out.
        if (node.kind() != null) {
            return "it is " + node.kind() + ", not a framebuffer device node" + (node.characterDevice
                    ? " (those are character devices of major number " + DeviceNodes.FRAMEBUFFER_MAJOR + ")" : "") + ". "
                    + existingDevices();
        }
        if (!Files.isReadable(path) || !Files.isWritable(path)) return AccessAdvice.noPermission(path, node, machine.identity());
        return "it is a framebuffer device node that this user may read and write, but opening it failed: no "
                + "driver answers for it (a node left behind by a driver that is not loaded?), or the memory for "
                + "its frame ran out. " + existingDevices();
    }

    /**
     * What the system answers when it resolves the path, as the reason the node cannot be
     * opened; null when it resolves. A part of the path that is no folder, a loop of links, a
     * name too long: the system's own reason says it.
     */
    String lookUp(Path path, Supplier<String> existing) {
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
            NodeAttributes folder = NodeAttributes.of(closed);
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

    /** " (it is ...)" for a node that opened but is no framebuffer; empty if nothing more is known. */
    private static String whatItIsBesides(String name) {
        NodeAttributes node;
        try {
            node = NodeAttributes.of(Paths.get(name));
        } catch (InvalidPathException e) {
            return "";
        }
        if (node == null || node.kind() == null) return "";
        return " (it is " + node.kind() + (node.characterDevice ? "; a framebuffer's node is a character device of "
                + "major number " + DeviceNodes.FRAMEBUFFER_MAJOR : "") + ")";
    }

    /** The sentence that lists this machine's framebuffers, for a user who gave a wrong path. */
    String existingDevices() {
        return listed(framebuffers(), sysClassGraphics);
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


}
