package org.zarvo.pi.framebuffer;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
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
 * program's) and define every entry point that {@link FrameBuffer} binds to, or it is refused
 * with its name and version. The JVM would load a file of another version and fail only at
 * the first call, naming neither.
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

    /** Folder of the jar that holds one folder per platform, each with the library file. */
    static final String RESOURCE_FOLDER = "native";
    static final List<String> PLATFORM_FOLDERS =
            List.of("linux-x86_64", "linux-arm", "linux-armel", "linux-aarch64");

    /** The JNI names of FrameBuffer's native methods, which a library must define. */
    static final List<String> ENTRY_POINTS = List.of("openDevice", "closeDevice", "getDeviceWidth",
            "getDeviceHeight", "getDeviceBitsPerPixel", "updateDeviceBuffer", "getDeviceFrameCost").stream()
            .map(method -> "Java_org_zarvo_pi_framebuffer_FrameBuffer_" + method).collect(Collectors.toList());

    /** What the library's bytes hold before its version, which ends at a NUL. */
    static final String VERSION_MARK = "piframebuffer-version=";

    /** The version these classes were built as, which the library must carry. */
    static final String VERSION = BuildVersion.VERSION;

    private static final String FILE_NAME = System.mapLibraryName(FrameBuffer.LIBRARY_NAME);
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
            folder = platformFolder(osName, osArch, arm, jar);
            noneInTheJar = jar.getResource(resourceName(folder)) == null ? missingPlatform(describe(folder), jar) : null;
        } catch (UnsatisfiedLinkError e) {
            noneInTheJar = e;
        }
        if (noneInTheJar == null) {
            Path copy = extract(folder, jar);
            return new Library(copy, Origin.JAR, "the jar's " + resourceName(folder) + " (copied to " + copy + ")", true);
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
        Set<String> defined = definedDynamicSymbols(bytes);
        if (defined == null) {
            return library.shownAs + " is not a shared library (no little-endian ELF header or symbol table); "
                    + advice(library, jarVersion);
        }
        String machine = PROCESSORS.get(ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).getShort(18) & 0xffff);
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
        return library.shownAs + " (version " + (version == null ? "unknown" : version) + ") lacks entry points"
                + " that this jar's FrameBuffer calls: " + String.join(", ", missing) + "; " + advice(library, jarVersion);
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

    private static final int SHT_DYNSYM = 11;

    /** The processors of the jar's libraries by ELF e_machine, and by the JVM's os.arch. */
    private static final Map<Integer, String> PROCESSORS = Map.of(62, "x86-64", 40, "32-bit ARM", 183, "aarch64");
    private static final Map<String, String> JVM_PROCESSORS =
            Map.of("amd64", "x86-64", "x86_64", "x86-64", "arm", "32-bit ARM", "aarch64", "aarch64");

    /**
     * The names that the dynamic symbol table of a little-endian ELF file (32- or 64-bit)
     * defines, which are the ones the JVM can bind natives to; null for any other file.
     */
    static Set<String> definedDynamicSymbols(byte[] file) {
        ByteBuffer elf = ByteBuffer.wrap(file).order(ByteOrder.LITTLE_ENDIAN);
        try {
            if (elf.getInt(0) != 0x464c457f || (file[4] != 1 && file[4] != 2) || file[5] != 1) return null;
            boolean wide = file[4] == 2;
            long sections = wide ? elf.getLong(0x28) : elf.getInt(0x20) & 0xffffffffL;
            int headerSize = elf.getShort(wide ? 0x3a : 0x2e) & 0xffff;
            int count = elf.getShort(wide ? 0x3c : 0x30) & 0xffff;
            Set<String> names = null;
            for (int i = 0; i < count; i++) {
                int header = Math.toIntExact(sections + (long) i * headerSize);
                if (elf.getInt(header + 4) != SHT_DYNSYM) continue;
                int table = offset(elf, header + (wide ? 24 : 16), wide);
                int end = Math.addExact(table, offset(elf, header + (wide ? 32 : 20), wide));
                int stringsHeader = Math.toIntExact(sections + (long) elf.getInt(header + (wide ? 40 : 24)) * headerSize);
                int strings = offset(elf, stringsHeader + (wide ? 24 : 16), wide);
                names = new HashSet<>();
                for (int symbol = table; symbol + (wide ? 24 : 16) <= end; symbol += wide ? 24 : 16) {
                    if (elf.getShort(symbol + (wide ? 6 : 14)) == 0) continue; // SHN_UNDEF: wanted, not given
                    int name = Math.addExact(strings, elf.getInt(symbol));
                    int nul = name;
                    while (file[nul] != 0) nul++;
                    names.add(new String(file, name, nul - name, StandardCharsets.ISO_8859_1));
                }
            }
            return names;
        } catch (IndexOutOfBoundsException | ArithmeticException e) {
            return null; // cut short or damaged
        }
    }

    private static int offset(ByteBuffer elf, int at, boolean wide) {
        return Math.toIntExact(wide ? elf.getLong(at) : elf.getInt(at) & 0xffffffffL);
    }

    /**
     * A failed System.load of a copy, named by the library it copies, with the reason a person
     * can act on where there is one: a temporary folder on a file system mounted noexec, which
     * cannot be mapped executable and which the dynamic loader reports only as "failed to map
     * segment from shared object".
     */
    private static UnsatisfiedLinkError explained(UnsatisfiedLinkError error, Path copy, String shownAs) {
        String mount = noexecMountOf(copy);
        UnsatisfiedLinkError explained = new UnsatisfiedLinkError(mount == null
                ? "cannot load " + shownAs + ": " + error.getMessage()
                : "cannot load the native library from the temporary folder " + copy.getParent()
                        + ": it is on a file system mounted noexec (" + mount + "). Choose another"
                        + " temporary folder with -Djava.io.tmpdir=DIR (a folder only this user may write,"
                        + " not mounted noexec)");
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
     * OpenJDK reports on x86-64, arm on 32-bit ARM, aarch64 on 64-bit ARM. On 32-bit ARM the
     * float ABI of this JVM picks between the two builds.
     *
     * @throws UnsatisfiedLinkError for a platform no jar carries, or an ARM processor older than
     *     ARMv6
     */
    static String platformFolder(String osName, String osArch, ClassLoader jar) {
        return platformFolder(osName, osArch, ArmPlatform.ofThisJvm(), jar);
    }

    static String platformFolder(String osName, String osArch, ArmPlatform arm, ClassLoader jar) {
        String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
        if (osName != null && osName.toLowerCase(Locale.ROOT).startsWith("linux")) {
            switch (arch) {
                case "amd64":
                case "x86_64":
                    return "linux-x86_64";
                case "arm":
                    if (arm.architecture > 0 && arm.architecture < 6) throw olderArm(arm, jar);
                    return arm.softFloat() ? "linux-armel" : "linux-arm";
                case "aarch64":
                    return "linux-aarch64";
                default:
                    break;
            }
        }
        throw missingPlatform(osName + " " + osArch, jar);
    }

    /**
     * What decides between the jar's 32-bit ARM builds: the float ABI of the running JVM, and
     * the architecture of the processor. Each comes with where it was read, for messages.
     */
    static final class ArmPlatform {
        /** EF_ARM_ABI_FLOAT_HARD and _SOFT of e_flags (the ARM ELF ABI), set by binutils 2.24 on. */
        private static final int FLOAT_HARD = 0x400;
        private static final int FLOAT_SOFT = 0x200;
        private static final int PT_INTERP = 3;
        private static final int EM_ARM = 40;
        /** "CPU architecture: 5TEJ", and the ELF platform in "model name : ... (v5l)". */
        private static final Pattern CPU_ARCHITECTURE = Pattern.compile("(?m)^CPU architecture\\s*:\\s*(\\d+)\\S*");
        private static final Pattern ELF_PLATFORM =
                Pattern.compile("(?m)^(?:model name|Processor)\\s*:.*\\(v(\\d+)[lb]\\)\\s*$");

        /** "hard", "soft", or null when neither the binary nor the JVM's properties say. */
        final String floatAbi;
        final String floatAbiSource;
        /** The oldest ARM architecture among the processors (5 for ARMv5), or 0 when unknown. */
        final int architecture;
        final String architectureSource;

        ArmPlatform(String floatAbi, String floatAbiSource, int architecture, String architectureSource) {
            this.floatAbi = floatAbi;
            this.floatAbiSource = floatAbiSource;
            this.architecture = architecture;
            this.architectureSource = architectureSource;
        }

        boolean softFloat() {
            return "soft".equals(floatAbi);
        }

        /** Read from the JVM's binary (/proc/self/exe), its sun.arch.abi and /proc/cpuinfo. */
        static ArmPlatform ofThisJvm() {
            return of(readStart(Paths.get("/proc/self/exe"), 4096), System.getProperty("sun.arch.abi"),
                    readText(Paths.get("/proc/cpuinfo")));
        }

        /**
         * From the start of the JVM's binary (its ELF header and program headers), the JVM's
         * sun.arch.abi property and the text of /proc/cpuinfo, each of which may be null.
         */
        static ArmPlatform of(byte[] binaryStart, String sunArchAbi, String cpuinfo) {
            String abi = floatAbiOfBinary(binaryStart);
            String abiSource = "the ELF header of this JVM's binary, /proc/self/exe";
            if (abi == null && sunArchAbi != null && !sunArchAbi.isEmpty()) {
                abi = sunArchAbi.endsWith("hf") ? "hard" : "soft";
                abiSource = "sun.arch.abi=" + sunArchAbi;
            }
            if (abi == null) abiSource = "unknown, taken as hard float";
            int architecture = 0;
            String architectureSource = "";
            if (cpuinfo != null) {
                for (Pattern pattern : List.of(CPU_ARCHITECTURE, ELF_PLATFORM)) {
                    Matcher matcher = pattern.matcher(cpuinfo);
                    while (matcher.find()) {
                        int found = Integer.parseInt(matcher.group(1));
                        if (architecture == 0 || found < architecture) {
                            architecture = found;
                            architectureSource = matcher.group().trim().replaceAll("\\s+", " ");
                        }
                    }
                }
            }
            return new ArmPlatform(abi, abiSource, architecture, architectureSource);
        }

        /**
         * "hard" or "soft" from a 32-bit little-endian ARM binary: its e_flags, or, in a binary
         * older than those flags, the dynamic loader it asks for (armhf's is ld-linux-armhf.so.3,
         * armel's ld-linux.so.3). Null for anything else.
         */
        static String floatAbiOfBinary(byte[] elf) {
            if (elf == null || elf.length < 52 || elf[0] != 0x7f || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F'
                    || elf[4] != 1 || elf[5] != 1 || halfAt(elf, 18) != EM_ARM) {
                return null;
            }
            int flags = wordAt(elf, 36);
            if ((flags & FLOAT_HARD) != 0) return "hard";
            if ((flags & FLOAT_SOFT) != 0) return "soft";
            long programHeaders = wordAt(elf, 28) & 0xffffffffL;
            int entrySize = halfAt(elf, 42);
            for (int i = 0; i < halfAt(elf, 44); i++) {
                long entry = programHeaders + (long) i * entrySize;
                if (entry + 20 > elf.length) break;
                if (wordAt(elf, (int) entry) != PT_INTERP) continue;
                long offset = wordAt(elf, (int) entry + 4) & 0xffffffffL;
                long size = wordAt(elf, (int) entry + 16) & 0xffffffffL;
                if (offset + size > elf.length || size < 1) return null;
                String interpreter = new String(elf, (int) offset, (int) size - 1, StandardCharsets.ISO_8859_1);
                return interpreter.endsWith("-armhf.so.3") ? "hard" : "soft";
            }
            return null;
        }

        private static int halfAt(byte[] bytes, int at) {
            return (bytes[at] & 0xff) | (bytes[at + 1] & 0xff) << 8;
        }

        private static int wordAt(byte[] bytes, int at) {
            return halfAt(bytes, at) | halfAt(bytes, at + 2) << 16;
        }

        private static byte[] readStart(Path file, int length) {
            try (InputStream in = Files.newInputStream(file)) {
                return in.readNBytes(length);
            } catch (IOException | RuntimeException e) {
                return null;
            }
        }

        private static String readText(Path file) {
            try {
                return Files.readString(file, StandardCharsets.ISO_8859_1);
            } catch (IOException | RuntimeException e) {
                return null;
            }
        }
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
                + FILE_NAME;
    }

    /** Copies the jar's library for a platform into a new temporary file. */
    static Path extract(String platformFolder, ClassLoader jar) {
        String resource = resourceName(platformFolder);
        try (InputStream in = jar.getResourceAsStream(resource)) {
            if (in == null) throw missingPlatform(describe(platformFolder), jar);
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

    private static UnsatisfiedLinkError olderArm(ArmPlatform arm, ClassLoader jar) {
        List<String> carried = carriedPlatforms(jar);
        return new UnsatisfiedLinkError("this JVM runs on an ARMv" + arm.architecture + " processor ("
                + arm.architectureSource + " in /proc/cpuinfo), and the jar's 32-bit ARM libraries are built for"
                + " ARMv6 or later (it carries " + (carried.isEmpty() ? "none" : String.join(", ", carried))
                + "); build " + FILE_NAME + " on this machine and name the"
                + " file with -D" + FrameBuffer.LIBRARY_PROPERTY + "=FILE");
    }

    /** The platform of a jar folder in words, for a folder the jar lacks. */
    private static String describe(String platformFolder) {
        if (!platformFolder.startsWith("linux-arm")) return platformFolder;
        return platformFolder + " (32-bit ARM, a " + (platformFolder.equals("linux-armel") ? "soft" : "hard")
                + "-float JVM)";
    }

    private static UnsatisfiedLinkError missingPlatform(String platform, ClassLoader jar) {
        List<String> carried = carriedPlatforms(jar);
        return new UnsatisfiedLinkError("no native " + FILE_NAME
                + " for " + platform + " in the jar (it carries "
                + (carried.isEmpty() ? "none" : String.join(", ", carried))
                + "); put the library on java.library.path or name the file with -D"
                + FrameBuffer.LIBRARY_PROPERTY + "=FILE");
    }
}
