package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Who besides this user could change a file before the JVM maps it, and copies of the native
 * library that no other user can change: the rule the loader applies to every file it loads.
 *
 * <p>A file can be changed by its owner, by whoever may write it, and, by renaming it or any
 * folder above it away and putting their own in its place, by whoever may write a folder on the
 * way from the root. So every folder on the way must belong to this user or to root and be
 * writable by neither its group nor others unless it has the sticky bit (as {@code /tmp} has),
 * and the file must belong to this user or root and be writable by neither. The group's bits
 * count whatever the group is, even the owner's private group: on a file with an access list
 * they show the list's mask, so a user the list lets write shows there and nowhere else. This
 * holds against other users, not against root or other processes of this same user.
 *
 * <p>What cannot be told is a refusal: a folder whose owner and mode cannot be read, or one that
 * belongs to a user other than root while this process's own user is unknown (it is read from
 * {@code /proc/self}, else from the module {@code jdk.security.auth}).
 */
final class PrivateFiles {

    /** A user id that no process has: this process's where neither source tells it. */
    static final long UNKNOWN_UID = -1;

    private static final int STICKY = 01000;
    private static final int GROUP_WRITE = 0020;
    private static final int OTHERS_WRITE = 0002;

    /**
     * The copies this class writes: the PID namespace, PID and start time (in milliseconds since
     * the epoch) of the process that wrote it, then createTempFile's random number.
     */
    static final String COPY_PREFIX = "libpiframebuffer-";
    static final Pattern COPY_NAME = Pattern.compile("libpiframebuffer-(\\d+)-(\\d+)-(\\d+)-\\d+\\.so");

    /** How far apart two views of one process's start time may be. */
    private static final long SAME_START_MILLIS = 1000;

    /** How old a copy of a process that is gone must be to be deleted. */
    private static final long STALE_AFTER_MILLIS = 60_000;

    private PrivateFiles() {}

    /**
     * This process's user id: its effective user id as {@code /proc/self/status} gives it, where
     * that is this process's own entry (an empty folder mounted over /proc is not), else the
     * real user id as the module jdk.security.auth reads it; {@link #UNKNOWN_UID} where neither
     * is there. (The owner of /proc/self is root for a JVM binary given file capabilities.)
     */
    static long ownUid() {
        try {
            Path self = Paths.get("/proc/self");
            if (Files.readSymbolicLink(self).toString().equals(Long.toString(ProcessHandle.current().pid()))) {
                for (String line : Files.readAllLines(self.resolve("status"), StandardCharsets.ISO_8859_1)) {
                    String[] ids = line.split("\\s+");
                    if (ids[0].equals("Uid:") && ids.length > 2) return Long.parseLong(ids[2]);
                }
            }
        } catch (IOException | RuntimeException e) {
            // no procfs here: ask the JDK
        }
        try {
            Class<?> unix = Class.forName("com.sun.security.auth.module.UnixSystem");
            return (Long) unix.getMethod("getUid").invoke(unix.getConstructor().newInstance());
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            return UNKNOWN_UID;
        }
    }

    /**
     * Why a user other than uid (and root) could put another file in place of one created in
     * folder, or null if none could: a folder on the way from the root that belongs to another
     * user, or that the group or others may write without the sticky bit. Said of "the copy".
     */
    static String replaceableBy(Path folder, long uid) {
        return replaceableBy(folder, uid, "it", "the copy");
    }

    /**
     * Why a user other than uid (and root) could change a library file before it is loaded, or
     * null if none could: the file's owner and mode, then every folder above it.
     *
     * @param file the file's real path, so that the folders checked are the ones it is read through
     */
    static String changeableBy(Path file, long uid) {
        Access access;
        try {
            access = Access.of(file);
        } catch (IOException | RuntimeException e) {
            return "its owner and mode cannot be read (" + reason(e) + ")";
        }
        String owner = access.ownerFault(uid, "it", "change it before it is loaded");
        if (owner != null) return owner;
        String writers = access.writers();
        if (writers != null) {
            return writers + " may write it (mode " + access.permissions() + "), and could change it before it is loaded";
        }
        return replaceableBy(file.getParent(), uid, "its folder " + file.getParent(), "it");
    }

    /**
     * The folder rule, the folder named self in messages and what it holds named thing.
     */
    private static String replaceableBy(Path folder, long uid, String self, String thing) {
        for (Path step = folder.toAbsolutePath(); step != null; step = step.getParent()) {
            String which = step.equals(folder.toAbsolutePath()) ? self : "the folder " + step + " above it";
            Access access;
            try {
                access = Access.of(step);
            } catch (IOException | RuntimeException e) {
                // Not knowing who may write there is no proof that no one may.
                return "the owner and mode of " + which + " cannot be read (" + reason(e)
                        + "), so whether another user could replace " + thing + " before it is loaded is unknown";
            }
            String owner = access.ownerFault(uid, which, "replace " + thing + " before it is loaded");
            if (owner != null) return owner;
            if ((access.mode & STICKY) != 0) continue;
            String writers = access.writers();
            if (writers != null) {
                return writers + " may write in " + which + " (mode " + access.permissions()
                        + ", no sticky bit), and could replace " + thing + " before it is loaded";
            }
        }
        return null;
    }

    /** A file's or folder's owner and mode, read without following a link. */
    private static final class Access {
        final long owner;
        final int mode;
        final PosixFileAttributes posix;

        private Access(long owner, int mode, PosixFileAttributes posix) {
            this.owner = owner;
            this.mode = mode;
            this.posix = posix;
        }

        static Access of(Path path) throws IOException {
            Map<String, Object> attributes = Files.readAttributes(path, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            return new Access((Integer) attributes.get("uid") & 0xFFFFFFFFL, (Integer) attributes.get("mode"),
                    Files.readAttributes(path, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS));
        }

        /**
         * What is wrong with the owner for a process of user uid, or null if nothing: said of
         * the file named which, that its owner could do what could says.
         */
        String ownerFault(long uid, String which, String could) {
            if (owner == 0 || owner == uid) return null;
            String said = which + " belongs to the user " + posix.owner().getName() + ", who could " + could;
            return uid != UNKNOWN_UID ? said : said + " if that is not this process's user, which cannot be told here"
                    + " (it is read from /proc/self, else from the module jdk.security.auth, and neither is there)";
        }

        /**
         * Who besides the owner may write, by the mode: every user, or the group (on a file with
         * an access list, the most any entry of the list may do); null if neither.
         */
        String writers() {
            if ((mode & OTHERS_WRITE) != 0) return "every user";
            if ((mode & GROUP_WRITE) != 0) return "the group " + posix.group().getName() + " or an entry of its access list";
            return null;
        }

        String permissions() {
            return PosixFilePermissions.toString(posix.permissions());
        }
    }

    private static String reason(Exception e) {
        return e instanceof IOException ? IoWords.reason((IOException) e) : String.valueOf(e.getMessage());
    }

    /**
     * Writes bytes into a new file of java.io.tmpdir that only this user may read and write,
     * after checking that no other user could replace it there. Copies that killed processes of
     * this user left in the folder are deleted first (see {@link #deleteStaleCopies}). The file
     * is also deleted at exit in case it is never loaded.
     */
    static Path write(InputStream in) throws IOException {
        Path folder;
        try {
            // The real path: the checked folders are then the ones the copy is loaded through.
            folder = Paths.get(System.getProperty("java.io.tmpdir")).toRealPath();
        } catch (InvalidPathException e) {
            throw new IOException(NativeLoader.unwritableName(), e);
        }
        long uid = ownUid();
        String unsafe = replaceableBy(folder, uid);
        if (unsafe != null) throw new UnsafeFolderException(unsafe);
        Writer writer = Writer.ofThisProcess();
        deleteStaleCopies(folder, uid, writer);
        Path file = Files.createTempFile(folder, COPY_PREFIX + writer.namespace + "-" + writer.pid + "-" + writer.start
                + "-", ".so", PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        file.toFile().deleteOnExit();
        // Written through the existing file: Files.copy would replace it with one of default mode.
        try (OutputStream out = Files.newOutputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            in.transferTo(out);
        } catch (IOException e) {
            delete(file);
            throw e;
        }
        return file;
    }

    static void delete(Path file) {
        try {
            Files.deleteIfExists(file);
        } catch (IOException e) {
            file.toFile().deleteOnExit();
        }
    }

    /** A temporary folder that other users could change, with the reason as its message. */
    static final class UnsafeFolderException extends IOException {
        private static final long serialVersionUID = 1L;

        UnsafeFolderException(String reason) {
            super(reason);
        }
    }

    /**
     * The process a copy's name tells: its PID namespace (the inode of /proc/self/ns/pid), its
     * PID and its start time; a zero namespace where /proc does not tell it.
     */
    static final class Writer {
        final long namespace;
        final long pid;
        final long start;

        Writer(long namespace, long pid, long start) {
            this.namespace = namespace;
            this.pid = pid;
            this.start = start;
        }

        static Writer ofThisProcess() {
            ProcessHandle self = ProcessHandle.current();
            return new Writer(pidNamespace(), self.pid(), startOf(self));
        }

        /**
         * A live process of the same PID namespace, by PID and start time. Start times a second
         * apart count as one: a process's own view of its start may differ from another's by
         * some milliseconds (qemu-user makes up /proc/self/stat), and a PID taken again within a
         * second is rare enough to leave its copy for a later load.
         */
        boolean isAlive() {
            return ProcessHandle.of(pid).map(process -> process.isAlive()
                    && Math.abs(startOf(process) - start) < SAME_START_MILLIS).orElse(false);
        }

        private static long startOf(ProcessHandle process) {
            return process.info().startInstant().map(instant -> instant.toEpochMilli()).orElse(0L);
        }

        private static long pidNamespace() {
            try {
                Matcher inode = Pattern.compile("pid:\\[(\\d+)\\]")
                        .matcher(Files.readSymbolicLink(Paths.get("/proc/self/ns/pid")).toString());
                return inode.matches() ? Long.parseLong(inode.group(1)) : 0;
            } catch (IOException | RuntimeException e) {
                return 0;
            }
        }
    }

    /**
     * Deletes the copies in folder that a process of this user wrote and was killed before it
     * could delete (the few milliseconds between writing a copy and loading it): regular files
     * of this user named as {@link #COPY_NAME} says, written over a minute ago in this PID
     * namespace by a process that is gone, or whose PID another process has now. Nothing is deleted where /proc cannot
     * tell the namespace, the process's start time or this user; a link is never followed.
     */
    static void deleteStaleCopies(Path folder, long uid, Writer self) {
        if (self.namespace == 0 || self.start == 0 || uid == UNKNOWN_UID) return;
        try (DirectoryStream<Path> copies = Files.newDirectoryStream(folder, COPY_PREFIX + "*.so")) {
            for (Path copy : copies) {
                if (isStale(copy, uid, self)) delete(copy);
            }
        } catch (IOException | RuntimeException e) {
            // A folder that cannot be listed keeps its old copies; the new one is written all the same.
        }
    }

    private static boolean isStale(Path copy, long uid, Writer self) {
        Matcher name = COPY_NAME.matcher(copy.getFileName().toString());
        if (!name.matches()) return false;
        try {
            Writer writer = new Writer(Long.parseLong(name.group(1)), Long.parseLong(name.group(2)),
                    Long.parseLong(name.group(3)));
            if (writer.namespace != self.namespace || writer.isAlive()) return false;
            Map<String, Object> attributes = Files.readAttributes(copy, "unix:uid,mode,lastModifiedTime",
                    LinkOption.NOFOLLOW_LINKS);
            boolean regular = ((Integer) attributes.get("mode") & 0170000) == 0100000;
            // A copy being written lives for milliseconds: an old one is past doubt, whatever a
            // JDK of another version makes of its writer's start time.
            boolean old = ((FileTime) attributes.get("lastModifiedTime")).toMillis()
                    < System.currentTimeMillis() - STALE_AFTER_MILLIS;
            return regular && old && (((Integer) attributes.get("uid")) & 0xFFFFFFFFL) == uid;
        } catch (IOException | RuntimeException e) {
            return false; // gone already, or a number too long: not one of ours to judge
        }
    }
}
