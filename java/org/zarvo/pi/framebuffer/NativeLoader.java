package org.zarvo.pi.framebuffer;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Finds and loads the native library, once per class loader. In order:
 * <ol>
 * <li>the file named by the system property {@value FrameBuffer#LIBRARY_PROPERTY};</li>
 * <li>{@code libpiframebuffer.so} in a folder of {@code java.library.path};</li>
 * <li>the copy for this processor carried in the jar under {@code native/linux-ARCH/}, copied
 * to a temporary file only this user can read.</li>
 * </ol>
 * A library found by the first two ways is loaded as it is, even if it fails: a broken install
 * should be seen, not hidden by the jar's copy.
 *
 * <p>A temporary file is deleted as soon as it is loaded (or failed to load): the process keeps
 * its mapping, and nothing is left in the temporary folder even if the JVM is killed.
 *
 * <p>The JVM lets only one class loader load a given file. When another class loader (an
 * application server, a plugin host, a test runner) already holds the installed file, this one
 * loads a temporary copy of it instead: the library keeps no global state, so two copies in one
 * process are fine.
 */
final class NativeLoader {

    /** Folder of the jar that holds one folder per platform, each with the library file. */
    static final String RESOURCE_FOLDER = "native";
    static final List<String> PLATFORM_FOLDERS = List.of("linux-x86_64", "linux-arm", "linux-aarch64");

    /** How the JDK (11 to 21) words a System.load of a file that another class loader holds. */
    private static final String HELD_BY_ANOTHER_LOADER = "already loaded in another classloader";

    private static boolean loaded;

    private NativeLoader() {}

    static synchronized void load() {
        if (loaded) return;
        Path installed = installedLibrary(System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                System.getProperty("java.library.path"));
        if (installed != null) {
            loadInstalled(installed);
        } else {
            ClassLoader jar = NativeLoader.class.getClassLoader();
            String folder = platformFolder(System.getProperty("os.name"), System.getProperty("os.arch"), jar);
            loadTemporary(extract(folder, jar));
        }
        loaded = true;
    }

    /**
     * The file to load: the one the property names, else the one on the library path, else the
     * jar's copy for the platform, extracted.
     *
     * @throws UnsatisfiedLinkError if none applies; the message names the platform
     */
    static Path locate(String propertyFile, String libraryPath, String osName, String osArch,
            ClassLoader jar) {
        Path installed = installedLibrary(propertyFile, libraryPath);
        if (installed != null) return installed;
        String folder = platformFolder(osName, osArch, jar);
        return extract(folder, jar);
    }

    /** The file the property names, else the one on the library path, else null. */
    static Path installedLibrary(String propertyFile, String libraryPath) {
        if (propertyFile != null && !propertyFile.isEmpty()) return Paths.get(propertyFile);
        return findOnLibraryPath(libraryPath, System.mapLibraryName(FrameBuffer.LIBRARY_NAME));
    }

    /** The first folder of a path list (as java.library.path is written) that holds the file. */
    static Path findOnLibraryPath(String libraryPath, String fileName) {
        if (libraryPath == null) return null;
        for (String folder : libraryPath.split(File.pathSeparator)) {
            if (folder.isEmpty()) continue;
            Path candidate = Paths.get(folder, fileName);
            if (Files.isRegularFile(candidate)) return candidate.toAbsolutePath();
        }
        return null;
    }

    /**
     * Loads an installed file, or a temporary copy of it when another class loader of this JVM
     * holds the file itself.
     */
    private static void loadInstalled(Path file) {
        try {
            System.load(file.toString());
        } catch (UnsatisfiedLinkError e) {
            String message = e.getMessage();
            if (message == null || !message.contains(HELD_BY_ANOTHER_LOADER)) throw explained(e, file, false);
            loadTemporary(copyToTemporaryFile(file));
        }
    }

    /** Loads a temporary copy and deletes it at once, whether it loaded or not. */
    private static void loadTemporary(Path copy) {
        try {
            System.load(copy.toString());
        } catch (UnsatisfiedLinkError e) {
            throw explained(e, copy, true);
        } finally {
            delete(copy);
        }
    }

    private static void delete(Path file) {
        try {
            Files.deleteIfExists(file);
        } catch (IOException e) {
            file.toFile().deleteOnExit();
        }
    }

    /**
     * A failed load, with the reason a person can act on where there is one: a property naming
     * no file (the JVM says only "Can't load library"), or a file on a file system mounted noexec,
     * which cannot be mapped executable and which the dynamic loader reports only as "failed to
     * map segment from shared object".
     */
    private static UnsatisfiedLinkError explained(UnsatisfiedLinkError error, Path file, boolean temporary) {
        if (!temporary && (!file.isAbsolute() || !Files.isRegularFile(file))) {
            // Only the property can name a file that is not there: the library path's was found.
            UnsatisfiedLinkError missing = new UnsatisfiedLinkError("-D" + FrameBuffer.LIBRARY_PROPERTY + "="
                    + file + " names no file: give the absolute path of "
                    + System.mapLibraryName(FrameBuffer.LIBRARY_NAME) + ", or leave the property out to use"
                    + " java.library.path or the copy in the jar");
            missing.initCause(error);
            return missing;
        }
        String mount = noexecMountOf(file);
        if (mount == null) return error;
        String fileName = System.mapLibraryName(FrameBuffer.LIBRARY_NAME);
        UnsatisfiedLinkError explained = new UnsatisfiedLinkError(temporary
                ? "cannot load the native library from the temporary folder " + file.getParent()
                        + ": it is on a file system mounted noexec (" + mount + "). Choose another"
                        + " temporary folder with -Djava.io.tmpdir=DIR (a folder this user may write,"
                        + " not mounted noexec), or install " + fileName + " elsewhere and name it with -D"
                        + FrameBuffer.LIBRARY_PROPERTY + "=FILE"
                : "cannot load " + file + ": it is on a file system mounted noexec (" + mount
                        + "). Move it to a folder that is not, and name it with -D"
                        + FrameBuffer.LIBRARY_PROPERTY + "=FILE or put that folder on java.library.path");
        explained.initCause(error);
        return explained;
    }

    /**
     * The mount point of the file system holding a file if it is mounted noexec, else null. The
     * last entry of /proc/self/mountinfo with the longest mount point above the file is the one
     * on top.
     */
    static String noexecMountOf(Path file) {
        try {
            Path real = file.toRealPath();
            String best = null;
            boolean noexec = false;
            for (String line : Files.readAllLines(Paths.get("/proc/self/mountinfo"))) {
                String[] fields = line.split(" ");
                if (fields.length < 6) continue;
                String mountPoint = unescapeMountField(fields[4]);
                if (!real.startsWith(mountPoint)) continue;
                if (best == null || mountPoint.length() >= best.length()) {
                    best = mountPoint;
                    noexec = List.of(fields[5].split(",")).contains("noexec");
                }
            }
            return noexec ? best : null;
        } catch (IOException | RuntimeException e) {
            return null; // no mount table to read: the JVM's own message stands
        }
    }

    /** mountinfo writes space, tab, newline and backslash in octal, as \040. */
    private static String unescapeMountField(String field) {
        StringBuilder text = new StringBuilder(field.length());
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length()) {
                try {
                    text.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                    i += 3;
                    continue;
                } catch (NumberFormatException e) {
                    // not an escape: kept as written
                }
            }
            text.append(c);
        }
        return text.toString();
    }

    /**
     * The jar's folder for a platform, from the JVM's os.name and os.arch: amd64 is what
     * OpenJDK reports on x86-64, arm on 32-bit ARM (armhf), aarch64 on 64-bit ARM.
     *
     * @throws UnsatisfiedLinkError for a platform no jar carries
     */
    static String platformFolder(String osName, String osArch, ClassLoader jar) {
        String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
        if (osName != null && osName.toLowerCase(Locale.ROOT).startsWith("linux")) {
            switch (arch) {
                case "amd64":
                case "x86_64":
                    return "linux-x86_64";
                case "arm":
                    return "linux-arm";
                case "aarch64":
                    return "linux-aarch64";
                default:
                    break;
            }
        }
        throw missingPlatform(osName + " " + osArch, jar);
    }

    /** The platform folders this jar holds a library for. */
    static List<String> carriedPlatforms(ClassLoader jar) {
        List<String> carried = new ArrayList<>();
        for (String folder : PLATFORM_FOLDERS) {
            if (jar.getResource(resourceName(folder)) != null) carried.add(folder);
        }
        return carried;
    }

    static String resourceName(String platformFolder) {
        return RESOURCE_FOLDER + "/" + platformFolder + "/"
                + System.mapLibraryName(FrameBuffer.LIBRARY_NAME);
    }

    /** Copies the jar's library for a platform into a new temporary file. */
    static Path extract(String platformFolder, ClassLoader jar) {
        String resource = resourceName(platformFolder);
        try (InputStream in = jar.getResourceAsStream(resource)) {
            if (in == null) throw missingPlatform(platformFolder, jar);
            return writeTemporaryFile(in);
        } catch (IOException e) {
            throw cannotCopy(resource, e);
        }
    }

    /** Copies an installed library into a new temporary file, for a second class loader. */
    static Path copyToTemporaryFile(Path file) {
        try (InputStream in = Files.newInputStream(file)) {
            return writeTemporaryFile(in);
        } catch (IOException e) {
            throw cannotCopy(file.toString(), e);
        }
    }

    /**
     * Writes a library into a new file of java.io.tmpdir. The file is created owner-only before a
     * byte is written, so no other user can read or swap it before it is loaded. It is also
     * deleted at exit in case it is never loaded.
     */
    private static Path writeTemporaryFile(InputStream in) throws IOException {
        Path file = Files.createTempFile("libpiframebuffer-", ".so",
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        file.toFile().deleteOnExit();
        // Written through the existing file: Files.copy would replace it with one of default mode.
        try (OutputStream out = Files.newOutputStream(file)) {
            in.transferTo(out);
        } catch (IOException e) {
            delete(file);
            throw e;
        }
        return file;
    }

    private static UnsatisfiedLinkError cannotCopy(String what, IOException e) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot copy " + what
                + " to a temporary file in " + System.getProperty("java.io.tmpdir") + ": " + reason(e)
                + " (choose another folder with -Djava.io.tmpdir=DIR)");
        error.initCause(e);
        return error;
    }

    /** What went wrong with a file, in words: the exceptions of java.nio.file carry only the path. */
    private static String reason(IOException e) {
        if (e instanceof NoSuchFileException) return "the folder does not exist";
        if (e instanceof AccessDeniedException) return "this user may not write there";
        if (e instanceof FileSystemException && ((FileSystemException) e).getReason() != null) {
            return ((FileSystemException) e).getReason();
        }
        return e.getMessage();
    }

    private static UnsatisfiedLinkError missingPlatform(String platform, ClassLoader jar) {
        List<String> carried = carriedPlatforms(jar);
        return new UnsatisfiedLinkError("no native " + System.mapLibraryName(FrameBuffer.LIBRARY_NAME)
                + " for " + platform + " in the jar (it carries "
                + (carried.isEmpty() ? "none" : String.join(", ", carried))
                + "); put the library on java.library.path or name the file with -D"
                + FrameBuffer.LIBRARY_PROPERTY + "=FILE");
    }
}
