package org.zarvo.pi.framebuffer;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;

/**
 * Finds and loads the native library, once per class loader. In order:
 * <ol>
 * <li>the file named by the system property {@value FrameBuffer#LIBRARY_PROPERTY}, if it is set;</li>
 * <li>the copy for this processor carried in the jar under {@code native/linux-ARCH/}. On 32-bit
 * ARM the JVM's float ABI picks the folder: {@code linux-arm} for a hard-float JVM (Raspberry
 * Pi OS, Debian armhf), {@code linux-armel} for a soft-float one (Debian armel), as the JVM's
 * own binary is marked. Both are ARMv6 code, not used on a processor that /proc/cpuinfo says is
 * older;</li>
 * <li>only where the jar carries none for this processor, {@code libpiframebuffer.so} in the
 * first folder of {@code java.library.path} that holds one.</li>
 * </ol>
 * So a library another version left on the system (Debian's java.library.path includes
 * {@code /usr/lib/x86_64-linux-gnu/jni}) never takes the jar's place. A named file that fails
 * is not replaced by the jar's copy: a broken install should be seen, not hidden.
 *
 * <p>What is loaded is always a private copy: the library's bytes are read once (from the jar,
 * or from the file), checked, written to a new file of {@code java.io.tmpdir} that only this
 * user may read, and that copy is loaded. So the bytes checked are the bytes mapped, whatever
 * happens to the file meanwhile. The check: the library must be built for this JVM's processor,
 * carry the version mark of these classes (the version they were built as, {@link #VERSION},
 * not what the manifest of a jar holding them says, which for a fat or shaded jar is the
 * program's) and define every entry point that {@link FrameBuffer} and {@link TouchDevice} bind
 * to, or it is refused with its name and version. The JVM would load a file of another version
 * and fail only at the first call, naming neither. The ELF file is read by {@link ElfFile}, the
 * jar's folder chosen by {@link PlatformFolders} (on 32-bit ARM from {@link ArmPlatform}), and
 * a failed load explained with {@link Mounts}.
 *
 * <p>No other user may be able to change a file before it is loaded (see {@link PrivateFiles}):
 * a file named by the property or found on java.library.path must belong to this user or root,
 * be writable by neither its group nor others, and so must every folder above it unless it has
 * the sticky bit; the temporary folder must pass the same rule for its folders. Anything else is
 * refused with the reason, as is a folder whose owner and mode cannot be read or whose owner
 * cannot be compared with this process's user (no /proc). This holds against other users, not
 * against root or other processes of this same user, who may change the folders' modes.
 *
 * <p>The copy is deleted as soon as it is loaded (or failed to load): the process keeps its
 * mapping, and nothing is left in the temporary folder once the library is loaded, even if the
 * JVM is killed later. A JVM killed in the few milliseconds between writing the copy and loading
 * it leaves the copy behind (owner-only, named with that JVM's PID and start time); a later
 * load by the same user in that folder deletes it once it is a minute old and no live process
 * has that PID and start time.
 *
 * <p>The JVM lets only one class loader load a given file. Each load here maps a copy of its
 * own, so another class loader (an application server, a plugin host, a test runner) loading
 * these classes again gets the library too: the library keeps no global state, so two copies in
 * one process are fine.
 */
final class NativeLoader {

    /**
     * The native methods of each class, which the library must define. Written out rather than
     * found by reflection, which would load every class the methods' signatures name (AWT's
     * among them, absent from a runtime of java.base alone).
     */
    private static final Map<Class<?>, List<String>> NATIVE_METHODS = Map.of(
            FrameBuffer.class, List.of("closeDevice", "getDeviceBitsPerPixel", "getDeviceFrameCost", "getDeviceHeight",
                    "getDeviceWidth", "openDevice", "updateDeviceBuffer"),
            TouchDevice.class, List.of("closeTouchDevice", "describeTouchDevice", "openTouchDevice",
                    "pollTouchDevice", "wakeTouchDevice"));

    /** The JNI names of the native methods, each with its class's name, sorted. */
    private static final Map<String, String> ENTRY_POINT_CLASSES = entryPointsOf(NATIVE_METHODS);

    /** The JNI names the JVM binds the native methods to, which a library must define. */
    static final List<String> ENTRY_POINTS = List.copyOf(ENTRY_POINT_CLASSES.keySet());

    /** What the library's bytes hold before its version, which ends at a NUL. */
    static final String VERSION_MARK = "piframebuffer-version=";

    /** The version these classes were built as, which the library must carry. */
    static final String VERSION = BuildVersion.VERSION;

    static final String FILE_NAME = System.mapLibraryName(FrameBuffer.LIBRARY_NAME);
    private static final String NAME_IT = "-D" + FrameBuffer.LIBRARY_PROPERTY + "=FILE";

    private static boolean loaded;

    private NativeLoader() {}

    /** Where a library file came from, which decides what a refusal advises. */
    enum Origin { PROPERTY, JAR, LIBRARY_PATH }

    /** A file to load, where it came from, and how messages name it. */
    static final class Library {
        final Path file;
        final Origin origin;
        /** The file as its user knows it: the jar's entry rather than the temporary copy of it. */
        final String shownAs;
        /** A private copy of ours in the temporary folder, deleted once loaded or refused. */
        final boolean temporary;

        Library(Path file, Origin origin, String shownAs, boolean temporary) {
            this.file = file;
            this.origin = origin;
            this.shownAs = shownAs;
            this.temporary = temporary;
        }
    }

    static synchronized void load() {
        if (loaded) return;
        load(locate(System.getProperty(FrameBuffer.LIBRARY_PROPERTY), System.getProperty("java.library.path"),
                System.getProperty("os.name"), System.getProperty("os.arch"), ArmPlatform.ofThisJvm(),
                NativeLoader.class.getClassLoader()), VERSION);
        loaded = true;
    }

    /**
     * The file to load: the one the property names, else the jar's copy for the platform
     * (extracted to a private temporary file), else the one on the library path.
     *
     * @throws UnsatisfiedLinkError if none applies; the message names the platform
     */
    static Library locate(String propertyFile, String libraryPath, String osName, String osArch,
            ArmPlatform arm, ClassLoader jar) {
        if (propertyFile != null && !propertyFile.isEmpty()) {
            return new Library(namedFile(propertyFile), Origin.PROPERTY, propertyFile, false);
        }
        UnsatisfiedLinkError noneInTheJar;
        String folder = null;
        try {
            folder = PlatformFolders.of(osName, osArch, arm, jar);
            noneInTheJar = jar.getResource(PlatformFolders.resourceName(folder)) == null
                    ? PlatformFolders.missing(PlatformFolders.describe(folder), jar) : null;
        } catch (UnsatisfiedLinkError e) {
            noneInTheJar = e;
        }
        if (noneInTheJar == null) {
            Path copy = extract(folder, jar);
            return new Library(copy, Origin.JAR, "the jar's " + PlatformFolders.resourceName(folder)
                    + " (copied to " + copy + ")", true);
        }
        Path onPath = findOnLibraryPath(libraryPath, FILE_NAME);
        if (onPath == null) throw noneInTheJar;
        return new Library(onPath, Origin.LIBRARY_PATH, onPath.toString(), false);
    }

    /** The property's value as a path; a name the file name encoding cannot write is refused. */
    private static Path namedFile(String propertyFile) {
        try {
            return Paths.get(propertyFile);
        } catch (InvalidPathException e) {
            throw new UnsatisfiedLinkError("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + propertyFile
                    + " cannot be a file name here: " + unwritableName() + ", or give a path in plain ASCII");
        }
    }

    /** Why a name the JVM took from the command line is no path: the locale's file name encoding. */
    static String unwritableName() {
        return "it holds characters that this system's file name encoding, " + System.getProperty("sun.jnu.encoding")
                + " (set by the locale: LC_ALL, LC_CTYPE or LANG), cannot write: run under a UTF-8 locale"
                + " such as LC_ALL=C.UTF-8";
    }

    /** The first folder of a path list (as java.library.path is written) that holds the file. */
    static Path findOnLibraryPath(String libraryPath, String fileName) {
        if (libraryPath == null) return null;
        for (String folder : libraryPath.split(File.pathSeparator)) {
            try {
                Path candidate = Paths.get(folder, fileName);
                if (!folder.isEmpty() && Files.isRegularFile(candidate)) return candidate.toAbsolutePath();
            } catch (InvalidPathException e) {
                // a folder the file name encoding cannot write holds nothing the JVM could load
            }
        }
        return null;
    }

    /**
     * Checks a library and loads it: the jar's copy as it is, a named or found file through a
     * private copy of the bytes that were checked. A temporary file is deleted whether it
     * loaded or not.
     *
     * @param version the version the library must carry; null to take any
     */
    static void load(Library library, String version) {
        Path copy = library.temporary ? library.file : null;
        try {
            byte[] bytes = vettedBytes(library, version);
            String shownAs = library.shownAs;
            if (copy == null) {
                copy = copy(bytes, library.shownAs);
                shownAs += " (copied to " + copy + ")";
            }
            try {
                System.load(copy.toString());
            } catch (UnsatisfiedLinkError e) {
                throw explained(e, copy, shownAs);
            }
        } finally {
            if (copy != null) PrivateFiles.delete(copy);
        }
    }

    /** A private copy of a library's bytes in the temporary folder. */
    private static Path copy(byte[] bytes, String shownAs) {
        try {
            return PrivateFiles.write(new java.io.ByteArrayInputStream(bytes));
        } catch (IOException e) {
            throw cannotCopy(shownAs, e);
        }
    }

    /**
     * The library's bytes, once it is known that no other user could have changed them and
     * that they fit these classes.
     *
     * @throws UnsatisfiedLinkError with the reason otherwise
     */
    private static byte[] vettedBytes(Library library, String version) {
        Path file = library.file;
        if (library.origin == Origin.PROPERTY) {
            String fault = namingFault(file);
            if (fault != null) throw new UnsatisfiedLinkError(fault);
        }
        byte[] bytes;
        try {
            if (!library.temporary) {
                // The real path, so that the folders checked are the ones the bytes are read through.
                file = file.toRealPath();
                String unsafe = PrivateFiles.changeableBy(file, PrivateFiles.ownUid());
                if (unsafe != null) {
                    throw new UnsatisfiedLinkError(library.shownAs + " is not safe to load: " + unsafe + "; "
                            + safeAdvice(library));
                }
            }
            try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
                bytes = in.readAllBytes();
            }
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("cannot read " + library.shownAs + ": " + IoWords.reason(e) + "; "
                    + advice(library, version));
        }
        String unfit = unfitness(bytes, library, version);
        if (unfit != null) throw new UnsatisfiedLinkError(unfit);
        return bytes;
    }

    /**
     * Why a library's bytes must not be loaded, or null if they may: no ELF shared library, or
     * one for another processor, of another version or lacking an entry point.
     */
    static String unfitness(byte[] bytes, Library library, String jarVersion) {
        String version = versionOf(bytes);
        ElfFile elf = ElfFile.of(bytes);
        Set<String> defined = elf == null ? null : elf.definedDynamicSymbols();
        if (defined == null) {
            return library.shownAs + " is not a shared library (no little-endian ELF header or symbol table); "
                    + advice(library, jarVersion);
        }
        String machine = PROCESSORS.get(elf.machine());
        String jvm = JVM_PROCESSORS.get(System.getProperty("os.arch"));
        if (machine != null && jvm != null && !machine.equals(jvm)) {
            // The JVM would say "wrong ELF class", after warning of a stack guard it cannot fix.
            return library.shownAs + " is a library for " + machine + ", and this JVM runs on " + jvm + "; "
                    + advice(library, jarVersion);
        }
        if (jarVersion != null && !jarVersion.equals(version)) {
            return library.shownAs + (version == null ? " carries no version mark (a build older than version "
                    + jarVersion + ", or another library)" : " is version " + version) + ", and this jar is version "
                    + jarVersion + "; " + advice(library, jarVersion);
        }
        List<String> missing = ENTRY_POINTS.stream().filter(name -> !defined.contains(name)).collect(Collectors.toList());
        if (missing.isEmpty()) return null;
        List<String> callers = missing.stream().map(ENTRY_POINT_CLASSES::get).distinct().collect(Collectors.toList());
        return library.shownAs + " (version " + (version == null ? "unknown" : version) + ") lacks entry points"
                + " that this jar's " + String.join(" and ", callers) + (callers.size() == 1 ? " calls: " : " call: ")
                + String.join(", ", missing) + "; " + advice(library, jarVersion);
    }

    /** The processors of the jar's libraries by ELF e_machine, and by the JVM's os.arch. */
    private static final Map<Integer, String> PROCESSORS = Map.of(62, "x86-64", ElfFile.EM_ARM, "32-bit ARM", 183, "aarch64");
    private static final Map<String, String> JVM_PROCESSORS =
            Map.of("amd64", "x86-64", "x86_64", "x86-64", "arm", "32-bit ARM", "aarch64", "aarch64");

    /**
     * The JNI names the JVM binds native methods to, each with its class's simple name: the
     * short form, as the names hold letters and digits only and no method is overloaded.
     */
    private static Map<String, String> entryPointsOf(Map<Class<?>, List<String>> nativeMethods) {
        Map<String, String> entryPoints = new TreeMap<>();
        nativeMethods.forEach((type, methods) -> methods.forEach(method -> entryPoints.put(
                "Java_" + type.getName().replace('.', '_') + "_" + method, type.getSimpleName())));
        return entryPoints;
    }

    /** What to do about a library that does not fit this jar, by where it came from. */
    private static String advice(Library library, String jarVersion) {
        String wanted = "the " + FILE_NAME + (jarVersion != null ? " of version " + jarVersion : " built with this jar");
        switch (library.origin) {
            case PROPERTY:
                return "name " + wanted + " with " + NAME_IT + ", or leave the property out to use the copy in the jar";
            case LIBRARY_PATH:
                return "put " + wanted + " in its place, or name it with " + NAME_IT;
            default:
                return "the jar was packed from two builds: pack it again from one (scripts/package.sh)";
        }
    }

    /** What to do about a library that another user could change, by where it came from. */
    private static String safeAdvice(Library library) {
        String where = "keep " + FILE_NAME + " where only this user or root may write it and every folder above it";
        return library.origin == Origin.PROPERTY
                ? where + ", or leave the property out to use the copy in the jar"
                : where + ", and put that folder on java.library.path or name the file with " + NAME_IT;
    }

    /**
     * A property naming a folder (the JVM would map it as a library and warn of a stack guard
     * before failing), a relative path (System.load takes absolute paths only), or no file.
     */
    private static String namingFault(Path file) {
        String property = "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file;
        String wayOut = ", or leave the property out to use the copy in the jar or java.library.path";
        if (Files.isDirectory(file)) {
            Path inside = file.toAbsolutePath().normalize().resolve(FILE_NAME);
            return property + " is a folder: give the absolute path of " + FILE_NAME
                    + (Files.isRegularFile(inside) ? " (" + inside + " is there)" : "") + wayOut;
        }
        if (!file.isAbsolute() && Files.exists(file)) {
            return property + " is not absolute: name the file by its absolute path ("
                    + file.toAbsolutePath().normalize() + " from this working folder)" + wayOut;
        }
        if (!file.isAbsolute() || !Files.isRegularFile(file)) {
            return property + " names no file: give the absolute path of " + FILE_NAME + wayOut;
        }
        return null;
    }

    /** The version a library's bytes carry after {@link #VERSION_MARK}, or null if none. */
    static String versionOf(byte[] library) {
        String text = new String(library, StandardCharsets.ISO_8859_1);
        int at = text.indexOf(VERSION_MARK);
        if (at < 0) return null;
        int start = at + VERSION_MARK.length();
        int end = text.indexOf('\0', start);
        return end < 0 || end - start > 64 ? null : text.substring(start, end);
    }

    /**
     * A failed System.load of a copy, named by the library it copies, with the reason a person
     * can act on where there is one: a temporary folder on a file system mounted noexec, which
     * cannot be mapped executable and which the dynamic loader reports only as "failed to map
     * segment from shared object".
     */
    private static UnsatisfiedLinkError explained(UnsatisfiedLinkError error, Path copy, String shownAs) {
        String mount = Mounts.noexecMountOf(copy);
        UnsatisfiedLinkError explained = new UnsatisfiedLinkError(mount == null
                ? "cannot load " + shownAs + ": " + error.getMessage() + olderCLibrary(error.getMessage())
                : "cannot load the native library from the temporary folder " + copy.getParent()
                        + ": it is on a file system mounted noexec (" + mount + "). Choose another"
                        + " temporary folder with -Djava.io.tmpdir=DIR (a folder only this user may write,"
                        + " not mounted noexec)");
        explained.initCause(error);
        return explained;
    }

    private static final Pattern GLIBC_NOT_FOUND = Pattern.compile("version `GLIBC_([0-9.]+)' not found");

    /**
     * What a dynamic linker's "version `GLIBC_2.34' not found" means to a board's owner: the
     * system is older than the one the library was built on (Raspberry Pi OS bullseye has 2.31).
     */
    static String olderCLibrary(String linkerMessage) {
        Matcher m = GLIBC_NOT_FOUND.matcher(linkerMessage == null ? "" : linkerMessage);
        if (!m.find()) return "";
        return ". This system's C library is older than glibc " + m.group(1) + ", which the library needs: it is built"
                + " on Debian 12 and runs on Debian 12 or Raspberry Pi OS bookworm (glibc 2.36) and later, to which"
                + " this system must be upgraded";
    }

    /** Copies the jar's library for a platform into a new temporary file. */
    static Path extract(String platformFolder, ClassLoader jar) {
        String resource = PlatformFolders.resourceName(platformFolder);
        try (InputStream in = jar.getResourceAsStream(resource)) {
            if (in == null) throw PlatformFolders.missing(PlatformFolders.describe(platformFolder), jar);
            return PrivateFiles.write(in);
        } catch (IOException e) {
            throw cannotCopy(resource, e);
        }
    }

    private static UnsatisfiedLinkError cannotCopy(String what, IOException e) {
        String wayOut = e instanceof PrivateFiles.UnsafeFolderException
                ? " (choose a folder that only this user may write with -Djava.io.tmpdir=DIR)"
                : " (choose another folder with -Djava.io.tmpdir=DIR)";
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot copy " + what
                + " to a temporary file in " + System.getProperty("java.io.tmpdir") + ": " + IoWords.reason(e) + wayOut);
        error.initCause(e);
        return error;
    }
}

