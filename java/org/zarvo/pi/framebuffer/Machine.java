package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * The files a machine describes itself by (sysfs, /proc, /dev, the boot partition, the user
 * database), under a root folder: / for this machine, another folder for a tree made to stand
 * for a board.
 */
final class Machine {

    static final Machine THIS = new Machine(Paths.get("/"), true);

    final Path root;
    /**
     * Whether this is the running system: then the kernel's own access check answers for this
     * process. Under another root it would answer for the files of the tree, not for the user the
     * tree's /proc/self/status names, so the mode bits are compared by hand.
     */
    final boolean live;

    private Machine(Path root, boolean live) {
        this.root = root;
        this.live = live;
    }

    /** A tree laid out like a system's root folder. */
    static Machine under(Path root) {
        return root.toAbsolutePath().normalize().equals(Paths.get("/")) ? THIS : new Machine(root, false);
    }

    Path resolve(String absolute) {
        return root.resolve(absolute.substring(1));
    }

    Path sysClassGraphics() {
        return resolve("/sys/class/graphics");
    }

    Path dev() {
        return resolve("/dev");
    }

    /** The kernel command line in effect, or an empty string where /proc does not give it. */
    String cmdline() {
        return firstLine(resolve("/proc/cmdline"));
    }

    /**
     * A file of the Pi's boot partition, where it is on this system: /boot/firmware since
     * Bookworm, /boot before; null on a system that has neither.
     */
    Path bootFile(String name) {
        for (String folder : new String[] {"/boot/firmware/", "/boot/"}) {
            Path file = resolve(folder + name);
            if (Files.isRegularFile(file)) return file;
        }
        return null;
    }

    /** The words of the kernel command line in effect that start with prefix, in order. */
    List<String> cmdlineWords(String prefix) {
        List<String> found = new ArrayList<>();
        for (String word : cmdline().split("\\s+")) {
            if (word.startsWith(prefix)) found.add(word);
        }
        return found;
    }

    /** The real and effective user and every group of this process, from /proc/self/status. */
    Identity identity() {
        long uid = -1;
        Set<Long> groups = new LinkedHashSet<>();
        for (String line : lines(resolve("/proc/self/status"))) {
            String[] fields = line.trim().split("\\s+");
            if (fields[0].equals("Uid:") && fields.length > 2) uid = parseId(fields[2]);
            if (fields[0].equals("Gid:") && fields.length > 2) groups.add(parseId(fields[2]));
            if (fields[0].equals("Groups:")) {
                for (int i = 1; i < fields.length; i++) groups.add(parseId(fields[i]));
            }
        }
        String name = live ? System.getProperty("user.name", "this user") : userName(uid);
        return new Identity(uid, groups, name, groupsListing(name));
    }

    private String userName(long uid) {
        for (String line : lines(resolve("/etc/passwd"))) {
            String[] fields = line.split(":");
            if (fields.length > 2 && parseId(fields[2]) == uid) return fields[0];
        }
        return uid >= 0 ? "with id " + uid : "this user";
    }

    /** The groups /etc/group lists the user in: those a new login session gets. */
    private Set<String> groupsListing(String user) {
        Set<String> names = new LinkedHashSet<>();
        for (String line : lines(resolve("/etc/group"))) {
            String[] fields = line.split(":", -1);
            if (fields.length < 4) continue;
            for (String member : fields[3].split(",")) {
                if (member.trim().equals(user)) names.add(fields[0]);
            }
        }
        return names;
    }

    private static long parseId(String text) {
        try {
            return Long.parseLong(text);
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    /**
     * A sysfs or procfs value's first line, trimmed; a byte that is no UTF-8 stands as U+FFFD
     * rather than emptying the value. Empty where the file is missing or unreadable.
     */
    static String firstLine(Path file) {
        try {
            String text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
            int end = text.indexOf('\n');
            return (end < 0 ? text : text.substring(0, end)).trim();
        } catch (IOException | SecurityException e) {
            return "";
        }
    }

    static List<String> lines(Path file) {
        try {
            return Files.readAllLines(file, StandardCharsets.UTF_8);
        } catch (IOException | SecurityException | java.io.UncheckedIOException e) {
            return Collections.emptyList();
        }
    }

    /** A user as the kernel checks file access for it, with the groups a new login would give it. */
    static final class Identity {
        final long uid;
        final Set<Long> groups;
        final String name;
        final Set<String> listedGroups;

        Identity(long uid, Set<Long> groups, String name, Set<String> listedGroups) {
            this.uid = uid;
            this.groups = groups;
            this.name = name;
            this.listedGroups = listedGroups;
        }
    }
}
