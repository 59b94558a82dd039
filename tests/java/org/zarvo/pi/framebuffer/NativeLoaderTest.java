package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Where the library comes from. Most tests load nothing: they look at the file the loader would
 * hand to System.load, with a stand-in jar (a class loader over a folder) whose "library" files
 * hold their platform's name. The rest load the built library in a child JVM ({@link Child}),
 * from a jar carrying it as the packaged jar does, from the property or from java.library.path.
 */
class NativeLoaderTest {

    private static final String FILE_NAME = "libpiframebuffer.so";

    @TempDir
    Path dir;

    private Path jarFolder;

    @BeforeEach
    void createFolders() throws IOException {
        jarFolder = Files.createDirectory(dir.resolve("jar"));
    }

    /** A stand-in for a jar carrying the library of each platform folder given. */
    private ClassLoader jarWith(String... platformFolders) throws IOException {
        for (String folder : platformFolders) {
            Path file = jarFolder.resolve(NativeLoader.resourceName(folder));
            Files.createDirectories(file.getParent());
            Files.writeString(file, folder);
        }
        return new URLClassLoader(new URL[] {jarFolder.toUri().toURL()}, null);
    }

    private Path libraryIn(String folder) throws IOException {
        Path file = Files.createDirectories(dir.resolve(folder)).resolve(FILE_NAME);
        Files.writeString(file, folder);
        return file;
    }

    /** A 32-bit ARM JVM of the given float ABI ("hard", "soft", or "" for unknown) on an ARMv6 or later. */
    private static NativeLoader.ArmPlatform arm(String floatAbi) {
        return new NativeLoader.ArmPlatform(floatAbi.isEmpty() ? null : floatAbi, "the test", 0, "");
    }

    @ParameterizedTest
    @CsvSource({
        "Linux, amd64,   hard, linux-x86_64",
        "Linux, x86_64,  soft, linux-x86_64",
        "Linux, arm,     hard, linux-arm",
        "Linux, arm,     soft, linux-armel",
        "Linux, arm,     '',   linux-arm",
        "Linux, aarch64, soft, linux-aarch64",
    })
    void eachProcessorGetsTheLibraryBuiltForIt(String osName, String osArch, String floatAbi, String folder)
            throws IOException {
        ClassLoader jar = jarWith("linux-x86_64", "linux-arm", "linux-armel", "linux-aarch64");
        NativeLoader.Library extracted = NativeLoader.locate(null, null, osName, osArch, arm(floatAbi), jar);
        assertEquals(folder, Files.readString(extracted.file));
        assertTrue(extracted.temporary);
    }

    /** The start of a little-endian ELF file: class (1 = 32-bit), machine, e_flags, and a PT_INTERP if given. */
    private static byte[] elfStart(int elfClass, int machine, int flags, String interpreter) {
        java.nio.ByteBuffer elf = java.nio.ByteBuffer.allocate(256).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        elf.put(new byte[] {0x7f, 'E', 'L', 'F', (byte) elfClass, 1, 1});
        elf.putShort(16, (short) 3).putShort(18, (short) machine).putInt(20, 1).putInt(36, flags);
        elf.putShort(40, (short) 52).putShort(42, (short) 32);
        if (interpreter != null) {
            elf.putInt(28, 52).putShort(44, (short) 2);
            elf.putInt(52, 6);                                          // PT_PHDR first, as ld writes it
            elf.putInt(84, 3).putInt(88, 128).putInt(100, interpreter.length() + 1);
            elf.position(128);
            elf.put(interpreter.getBytes(StandardCharsets.ISO_8859_1)).put((byte) 0);
        }
        return elf.array();
    }

    private static byte[] binary(String name) {
        switch (name) {
            case "armhf": return elfStart(1, 40, 0x05000400, "/lib/ld-linux-armhf.so.3");
            case "armel": return elfStart(1, 40, 0x05000200, "/lib/ld-linux.so.3");
            // Older binutils set neither flag: the dynamic loader asked for tells.
            case "armhf-unflagged": return elfStart(1, 40, 0x05000000, "/lib/ld-linux-armhf.so.3");
            case "armel-unflagged": return elfStart(1, 40, 0x05000000, "/lib/ld-linux.so.3");
            case "arm-static": return elfStart(1, 40, 0x05000000, null);
            case "x86-64": return elfStart(2, 62, 0, "/lib64/ld-linux-x86-64.so.2");
            case "i386": return elfStart(1, 3, 0, "/lib/ld-linux.so.2");
            case "truncated": return Arrays.copyOf(binary("armhf"), 40);
            case "unreadable": return null;
            default: throw new IllegalArgumentException(name);
        }
    }

    @ParameterizedTest
    @CsvSource({
        "armhf,           '',        hard, the ELF header",
        "armel,           '',        soft, the ELF header",
        "armel,           gnueabihf, soft, the ELF header",
        "armhf-unflagged, '',        hard, the ELF header",
        "armel-unflagged, gnueabihf, soft, the ELF header",
        "arm-static,      gnueabi,   soft, sun.arch.abi=gnueabi",
        "truncated,       gnueabihf, hard, sun.arch.abi=gnueabihf",
        "unreadable,      gnueabi,   soft, sun.arch.abi=gnueabi",
        "x86-64,          '',        '',   unknown",
        "i386,            '',        '',   unknown",
        "unreadable,      '',        '',   unknown",
    })
    void theFloatAbiIsReadFromTheJvmsBinaryThenFromItsProperties(String binary, String sunArchAbi,
            String floatAbi, String source) {
        NativeLoader.ArmPlatform arm = NativeLoader.ArmPlatform.of(binary(binary),
                sunArchAbi.isEmpty() ? null : sunArchAbi, null);
        assertEquals(floatAbi.isEmpty() ? null : floatAbi, arm.floatAbi);
        assertEquals(floatAbi.equals("soft"), arm.softFloat());
        assertTrue(arm.floatAbiSource.startsWith(source), arm.floatAbiSource);
    }

    @Test
    void thisJvmsOwnBinaryIsReadAsWhatItIs() throws IOException {
        NativeLoader.ArmPlatform arm = NativeLoader.ArmPlatform.ofThisJvm();
        if (!System.getProperty("os.arch").equals("arm")) {
            assertEquals(null, NativeLoader.ArmPlatform.floatAbiOfBinary(
                    Files.readAllBytes(Path.of("/proc/self/exe"))), "not a 32-bit ARM binary");
            return;
        }
        // The dynamic loader this process runs on says the same, independently of the ELF flags.
        boolean hardFloatLoader = Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .anyMatch(line -> line.endsWith("/ld-linux-armhf.so.3"));
        assertEquals(hardFloatLoader ? "hard" : "soft", arm.floatAbi, arm.floatAbiSource);
        assertTrue(arm.floatAbiSource.contains("/proc/self/exe"), arm.floatAbiSource);
    }

    private static final String PI_ZERO_CPUINFO = "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\n"
            + "BogoMIPS\t: 697.95\nFeatures\t: half thumb fastmult vfp edsp java tls\nCPU implementer\t: 0x41\n"
            + "CPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xb76\nCPU revision\t: 7\n\n"
            + "Hardware\t: BCM2835\nRevision\t: 9000c1\n";

    /** /proc/cpuinfo of a few machines, as their kernels write it. */
    private static String cpuinfo(String machine) {
        switch (machine) {
            // The ARM1176 says architecture 7 (its ID registers use the ARMv7 scheme): the ELF platform tells v6.
            case "pi-zero": return PI_ZERO_CPUINFO;
            case "pi-2": return ("processor\t: N\nmodel name\t: ARMv7 Processor rev 5 (v7l)\nBogoMIPS\t: 38.40\n"
                    + "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm\n"
                    + "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU part\t: 0xc07\n\n").repeat(4);
            case "pi-4-64-bit-kernel": return "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
                    + "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\n";
            case "arm926": return "Processor\t: ARM926EJ-S rev 5 (v5l)\nBogoMIPS\t: 226.09\n"
                    + "Features\t: swp half thumb fastmult edsp java\nCPU implementer\t: 0x41\n"
                    + "CPU architecture: 5TEJ\nCPU variant\t: 0x0\nCPU part\t: 0x926\n";
            case "kirkwood": return "processor\t: 0\nmodel name\t: Feroceon 88FR131 rev 1 (v5l)\nBogoMIPS\t: 1191.11\n"
                    + "Features\t: swp half thumb fastmult edsp\nCPU implementer\t: 0x56\nCPU architecture: 5TE\n";
            case "x86-64": return "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\nflags\t\t: fpu vme\n";
            case "none": return null;
            default: throw new IllegalArgumentException(machine);
        }
    }

    @ParameterizedTest
    @CsvSource({
        "pi-zero,            6, hard, linux-arm",
        "pi-zero,            6, soft, linux-armel",
        "pi-2,               7, soft, linux-armel",
        "pi-4-64-bit-kernel, 8, hard, linux-arm",
        "x86-64,             0, hard, linux-arm",   // as qemu-user shows the host's
        "none,               0, soft, linux-armel",
    })
    void armv6AndLaterProcessorsGetTheJarsLibrary(String machine, int architecture, String floatAbi, String folder)
            throws IOException {
        NativeLoader.ArmPlatform arm = NativeLoader.ArmPlatform.of(binary(floatAbi.equals("hard") ? "armhf" : "armel"),
                null, cpuinfo(machine));
        assertEquals(architecture, arm.architecture);
        assertEquals(folder, NativeLoader.platformFolder("Linux", "arm", arm, jarWith("linux-arm", "linux-armel")));
    }

    @ParameterizedTest
    @CsvSource({
        "arm926,   armel, CPU architecture: 5TEJ",
        "kirkwood, armel, CPU architecture: 5TE",
        "arm926,   armhf, CPU architecture: 5TEJ",
    })
    void anOlderArmProcessorIsRefusedWithWhatWasFoundAndWhatTheJarCarries(String machine, String binary, String found)
            throws IOException {
        NativeLoader.ArmPlatform arm = NativeLoader.ArmPlatform.of(binary(binary), null, cpuinfo(machine));
        ClassLoader jar = jarWith("linux-x86_64", "linux-arm", "linux-armel", "linux-aarch64");
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLoader.locate(null, "", "Linux", "arm", arm, jar));
        assertEquals("this JVM runs on an ARMv5 processor (" + found + " in /proc/cpuinfo), and the jar's 32-bit"
                + " ARM libraries are built for ARMv6 or later (it carries linux-x86_64, linux-arm, linux-armel,"
                + " linux-aarch64); build libpiframebuffer.so on this machine and name the file with -D"
                + FrameBuffer.LIBRARY_PROPERTY + "=FILE", error.getMessage());
        // A library of the user's own, built for that processor, is still taken.
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", "", "Linux", "arm", arm, jar).file);
    }

    @ParameterizedTest
    @CsvSource({
        "soft, linux-arm,   'linux-armel (32-bit ARM, a soft-float JVM)', linux-arm",
        "hard, linux-armel, 'linux-arm (32-bit ARM, a hard-float JVM)',   linux-armel",
    })
    void aFloatAbiTheJarHasNoLibraryForIsNamedInTheError(String floatAbi, String carried, String named,
            String carriedList) throws IOException {
        ClassLoader jar = jarWith("linux-x86_64", carried);
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLoader.locate(null, "", "Linux", "arm", arm(floatAbi), jar));
        assertEquals("no native libpiframebuffer.so for " + named + " in the jar (it carries linux-x86_64, "
                + carriedList + "); put the library on java.library.path or name the file with -D"
                + FrameBuffer.LIBRARY_PROPERTY + "=FILE", error.getMessage());
    }

    @ParameterizedTest
    @CsvSource({
        "Linux,    riscv64, riscv64",
        "Linux,    i386,    i386",
        "Linux,    ppc64le, ppc64le",
        "Mac OS X, aarch64, Mac OS X",
        "Linux,    arm,     linux-arm",
    })
    void aPlatformTheJarLacksIsNamedInTheError(String osName, String osArch, String named) throws IOException {
        ClassLoader jar = jarWith("linux-x86_64", "linux-aarch64");
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLoader.locate(null, "", osName, osArch, arm("hard"), jar));
        assertTrue(error.getMessage().contains(named), error.getMessage());
        assertTrue(error.getMessage().contains("it carries linux-x86_64, linux-aarch64"), error.getMessage());
    }

    @Test
    void theNamedFileWinsOverTheJarAndTheLibraryPath() throws IOException {
        Path onPath = libraryIn("path");
        ClassLoader jar = jarWith("linux-x86_64");
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", onPath.getParent().toString(),
                        "Linux", "amd64", arm("hard"), jar).file);
        // Even on a processor the jar has nothing for.
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", "", "Linux", "sparc", arm("hard"), jar).file);
    }

    /** A library on the path (an old install, say) does not take the place of the jar's own. */
    @Test
    void theJarsCopyWinsOverTheLibraryPath() throws IOException {
        Path onPath = libraryIn("path");
        NativeLoader.Library found = NativeLoader.locate(null, onPath.getParent().toString(), "Linux", "amd64",
                arm("hard"), jarWith("linux-x86_64"));
        assertEquals("linux-x86_64", Files.readString(found.file));
        assertEquals(NativeLoader.Origin.JAR, found.origin);
    }

    /** Where the jar has no library for the processor: one it lacks, or a 32-bit ARM older than ARMv6. */
    @ParameterizedTest
    @CsvSource({"sparc, 0", "arm, 5"})
    void theFirstLibraryPathFolderHoldingTheFileIsTakenWhereTheJarHasNone(String osArch, int armArchitecture)
            throws IOException {
        Path first = libraryIn("first");
        libraryIn("second");
        Files.createDirectories(dir.resolve("empty"));
        String libraryPath = String.join(File.pathSeparator, "", dir.resolve("missing").toString(),
                dir.resolve("empty").toString(), first.getParent().toString(),
                dir.resolve("second").toString());
        NativeLoader.ArmPlatform arm = new NativeLoader.ArmPlatform("hard", "the test", armArchitecture, "the test");
        NativeLoader.Library found = NativeLoader.locate("", libraryPath, "Linux", osArch, arm,
                jarWith("linux-x86_64", "linux-arm"));
        assertEquals(first, found.file);
        assertEquals(NativeLoader.Origin.LIBRARY_PATH, found.origin);
    }

    @Test
    void aFolderNamedLikeTheLibraryIsNotTakenForIt() throws IOException {
        Files.createDirectories(dir.resolve("odd").resolve(FILE_NAME));
        ClassLoader jar = jarWith("linux-x86_64");
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> NativeLoader.locate(null,
                dir.resolve("odd").toString(), "Linux", "sparc", arm("hard"), jar));
        assertTrue(error.getMessage().startsWith("no native libpiframebuffer.so for Linux sparc"), error.getMessage());
    }

    @Test
    void theJarsCopyIsExtractedToANewOwnerOnlyFile() throws IOException {
        ClassLoader jar = jarWith("linux-arm");
        Path first = NativeLoader.extract("linux-arm", jar);
        Path second = NativeLoader.extract("linux-arm", jar);
        assertNotEquals(first, second);
        for (Path extracted : List.of(first, second)) {
            assertArrayEquals("linux-arm".getBytes(), Files.readAllBytes(extracted));
            assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(extracted)));
            assertEquals(Path.of(System.getProperty("java.io.tmpdir")).toRealPath(),
                    extracted.getParent().toRealPath());
            assertTrue(extracted.getFileName().toString().endsWith(".so"), extracted.toString());
        }
    }

    // ---- Loading for real, in child JVMs -------------------------------------------------------

    private static final long CHILD_SECONDS = 60;

    /** The built library, which the test JVM is given through the property. */
    private static Path builtLibrary() {
        return Path.of(System.getProperty(FrameBuffer.LIBRARY_PROPERTY));
    }

    private static Path jarOf(Class<?> type) {
        try {
            return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException e) {
            throw new AssertionError(e);
        }
    }

    /** framebuffer.jar with the built library added for this processor, as the packaged jar carries it. */
    private Path jarCarryingTheLibrary() throws IOException {
        Path jar = dir.resolve("piframebuffer.jar");
        String resource = NativeLoader.resourceName(NativeLoader.platformFolder(
                System.getProperty("os.name"), System.getProperty("os.arch"), getClass().getClassLoader()));
        try (JarFile api = new JarFile(jarOf(FrameBuffer.class).toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar))) {
            for (Enumeration<JarEntry> entries = api.entries(); entries.hasMoreElements();) {
                JarEntry entry = entries.nextElement();
                out.putNextEntry(new JarEntry(entry.getName()));
                try (InputStream in = api.getInputStream(entry)) {
                    in.transferTo(out);
                }
                out.closeEntry();
            }
            out.putNextEntry(new JarEntry(resource));
            Files.copy(builtLibrary(), out);
            out.closeEntry();
        }
        return jar;
    }

    /**
     * A child JVM running {@link Child} with its own temporary folder and an empty
     * java.library.path, so that only what the options give can be found.
     */
    private ProcessBuilder child(Path tmpdir, String classPath, List<String> options, String... args)
            throws IOException {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.io.tmpdir=" + tmpdir,
                "-Djava.library.path=" + Files.createDirectories(dir.resolve("empty-library-path")),
                "-cp", classPath));
        command.addAll(options);
        command.add(Child.class.getName());
        command.addAll(Arrays.asList(args));
        return new ProcessBuilder(command);
    }

    private static String classPath(Path... jars) {
        return Arrays.stream(jars).map(Path::toString).collect(Collectors.joining(File.pathSeparator));
    }

    /** Runs a child to its end: its exit code, then everything it wrote (stdout and stderr). */
    private static String[] finish(ProcessBuilder builder) throws Exception {
        Process process = builder.redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(CHILD_SECONDS, TimeUnit.SECONDS), "the child did not end: " + output);
        return new String[] {String.valueOf(process.exitValue()), output};
    }

    private static List<String> libraryCopiesIn(Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(file -> file.getFileName().toString())
                    .filter(name -> name.startsWith("libpiframebuffer-")).collect(Collectors.toList());
        }
    }

    @Test
    void aChildKilledAfterLoadingFromTheJarLeavesNoCopyBehind() throws Exception {
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        Process process = child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), List.of(), "hold")
                .redirectErrorStream(true).start();
        List<String> lines = new ArrayList<>();
        try (BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line = out.readLine(); line != null && !line.equals("loaded"); line = out.readLine()) {
                lines.add(line);
            }
            process.destroyForcibly(); // SIGKILL: no shutdown hook, no deleteOnExit runs
            assertTrue(process.waitFor(CHILD_SECONDS, TimeUnit.SECONDS));
        }
        // The child mapped its copy from this folder, and the copy was already gone while mapped.
        assertTrue(lines.stream().anyMatch(line -> line.contains(tmpdir + "/libpiframebuffer-")
                && line.endsWith("(deleted)")), String.join("\n", lines));
        assertEquals(List.of(), libraryCopiesIn(tmpdir));
    }

    /** Where the child's two class loaders find the library: the options and their jar. */
    enum Source { PROPERTY, LIBRARY_PATH, JAR }

    @ParameterizedTest
    @EnumSource(Source.class)
    void twoClassLoadersEachLoadTheLibraryAndPushFrames(Source source) throws Exception {
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        Path jar = source == Source.JAR ? jarCarryingTheLibrary() : jarOf(FrameBuffer.class);
        List<String> options = new ArrayList<>();
        if (source == Source.PROPERTY) options.add("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + builtLibrary());
        if (source == Source.LIBRARY_PATH) {
            Path folder = Files.createDirectory(dir.resolve("lib"));
            Files.copy(builtLibrary(), folder.resolve(FILE_NAME));
            options.add("-Djava.library.path=" + folder); // the later option wins
        }
        String[] result = finish(child(tmpdir, jarOf(Child.class).toString(), options, "two-loaders", jar.toString()));
        assertEquals("0", result[0], result[1]);
        assertTrue(result[1].contains("loader 1: changed=true\nloader 2: changed=true\n"), result[1]);
        assertTrue(result[1].contains("2 copies mapped"), result[1]);
        assertEquals(List.of(), libraryCopiesIn(tmpdir));
    }

    @ParameterizedTest
    @CsvSource({"DIR/missing/libpiframebuffer.so", "libpiframebuffer.so"})
    void aPropertyNamingNoFileSaysSo(String named) throws Exception {
        String file = named.replace("DIR", dir.toString());
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        String[] result = finish(child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)),
                List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file), "open"));
        assertEquals("3", result[0], result[1]);
        // Not hidden by the jar's copy, and the value is named with what it must be.
        assertEquals("java.lang.UnsatisfiedLinkError: -D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file
                + " names no file: give the absolute path of libpiframebuffer.so, or leave the property"
                + " out to use the copy in the jar or java.library.path\n", result[1]);
    }

    /** A folder as the property: said as such (the file in it named where there is one), with no JVM warning first. */
    @ParameterizedTest
    @CsvSource({"empty, ''", "holding the library, ' (DIR/lib/libpiframebuffer.so is there)'"})
    void aPropertyNamingAFolderSaysSo(String what, String hint) throws Exception {
        Path folder = Files.createDirectory(dir.resolve("lib"));
        if (!hint.isEmpty()) Files.copy(builtLibrary(), folder.resolve(FILE_NAME));
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        String[] result = finish(child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)),
                List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + folder), "open"));
        assertEquals("3", result[0], result[1]);
        assertEquals("java.lang.UnsatisfiedLinkError: -D" + FrameBuffer.LIBRARY_PROPERTY + "=" + folder
                + " is a folder: give the absolute path of libpiframebuffer.so" + hint.replace("DIR", dir.toString())
                + ", or leave the property out to use the copy in the jar or java.library.path\n", result[1]);
    }

    @Test
    void aTemporaryFolderThatIsNotThereIsNamedWithTheWayOut() throws Exception {
        Path missing = dir.resolve("no-such-folder");
        String[] result = finish(child(missing, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), List.of(), "open"));
        assertEquals("3", result[0], result[1]);
        assertTrue(result[1].contains(" to a temporary file in " + missing
                + ": No such file or directory (" + missing + ") (choose another folder with -Djava.io.tmpdir=DIR)"),
                result[1]);
    }

    private static boolean runsAsRoot() throws IOException {
        return ((Number) Files.getAttribute(Path.of("/proc/self"), "unix:uid")).intValue() == 0;
    }

    /**
     * Folders in which another user could swap the copy, and folders in which none could. Each
     * row is a parent folder and the temporary folder in it, with their modes (octal; 1000 is the
     * sticky bit; "acl" adds an access list entry that lets the user nobody write) and owners (the
     * test's user, or nobody: root only), and the folder's group. The group bits show an access
     * list's mask, so a folder that only its owner's private group may write is refused as well:
     * nothing in its modes tells it from one that an access list opens to others.
     */
    @ParameterizedTest
    @CsvSource({
        "700,  self,   700,  self,   own,   ",
        "755,  self,   1777, self,   own,   ",
        "1777, self,   700,  self,   own,   ",
        "755,  self,   1770, self,   users, ",
        "755,  self,   1755 acl, self, own, ",
        "755,  self,   770,  self,   own,   'the group GROUP or an entry of its access list may write in it (mode rwxrwx---, no sticky bit), and could replace the copy before it is loaded'",
        "755,  self,   755 acl, self, own,  'the group GROUP or an entry of its access list may write in it (mode rwxrwxr-x, no sticky bit)'",
        "755 acl, self, 700, self,   own,   'the group GROUP or an entry of its access list may write in the folder PARENT above it (mode rwxrwxr-x, no sticky bit)'",
        "755,  self,   777,  self,   own,   'every user may write in it (mode rwxrwxrwx, no sticky bit), and could replace the copy before it is loaded'",
        "755,  self,   733,  self,   own,   'every user may write in it (mode rwx-wx-wx, no sticky bit)'",
        "777,  self,   700,  self,   own,   'every user may write in the folder PARENT above it (mode rwxrwxrwx, no sticky bit)'",
        "755,  self,   770,  self,   users, 'the group users or an entry of its access list may write in it (mode rwxrwx---, no sticky bit)'",
        "755,  self,   700,  nobody, own,   'it belongs to the user nobody, who could replace the copy before it is loaded'",
        "1777, nobody, 700,  self,   own,   'the folder PARENT above it belongs to the user nobody'",
    })
    void aTemporaryFolderAnotherUserCouldChangeIsFound(String parentMode, String parentOwner, String folderMode,
            String folderOwner, String folderGroup, String expected) throws Exception {
        boolean needsRoot = parentOwner.equals("nobody") || folderOwner.equals("nobody") || folderGroup.equals("users");
        assumeTrue(!needsRoot || runsAsRoot(), "giving a folder to another user or group needs root");
        Path parent = Files.createDirectory(dir.resolve("parent"));
        Path folder = Files.createDirectory(parent.resolve("tmp"));
        if (folderGroup.equals("users")) Files.setAttribute(folder, "unix:gid", 100);  // Debian's group users
        setMode(folder, folderMode);
        setMode(parent, parentMode);
        if (folderOwner.equals("nobody")) Files.setAttribute(folder, "unix:uid", 65534);
        if (parentOwner.equals("nobody")) Files.setAttribute(parent, "unix:uid", 65534);
        String found = NativeLoader.replaceableBy(folder, NativeLoader.ownUid());
        if (expected == null) {
            assertEquals(null, found);
        } else {
            String group = Files.readAttributes(expected.contains("PARENT") ? parent : folder,
                    PosixFileAttributes.class).group().getName();
            assertTrue(found != null && found.startsWith(expected.replace("PARENT", parent.toString())
                    .replace("GROUP", group)), found);
        }
    }

    /** An octal mode, then with " acl" an access list entry letting the user nobody write. */
    private static void setMode(Path folder, String mode) throws Exception {
        String[] parts = mode.split(" ");
        Files.setAttribute(folder, "unix:mode", Integer.parseInt(parts[0], 8));
        if (parts.length > 1) letNobodyWriteByAccessList(folder);
    }

    /** setfacl -m u:nobody:rwx: ls then shows the folder as drwxrwxr-x+, the group bits being the list's mask. */
    private static void letNobodyWriteByAccessList(Path folder) throws Exception {
        Process setfacl;
        try {
            setfacl = new ProcessBuilder("setfacl", "-m", "u:nobody:rwx", folder.toString())
                    .redirectErrorStream(true).start();
        } catch (IOException e) {
            assumeTrue(false, "setfacl is not installed (Debian's package acl)");
            return;
        }
        String said = new String(setfacl.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        assumeTrue(setfacl.waitFor() == 0, "this file system takes no access lists: setfacl said " + said);
    }

    /** Starts a command as the user nobody, its output to a file (destroying a process closes its pipes). */
    private static Process asNobody(Path output, String... command) throws IOException {
        List<String> line = new ArrayList<>(List.of("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"));
        line.addAll(Arrays.asList(command));
        return new ProcessBuilder(line).redirectErrorStream(true).redirectOutput(output.toFile()).start();
    }

    /**
     * The swap: a user nobody watches a temporary folder it may write, through its mode (every
     * user, no sticky bit) or through an access list entry (mode 755, the mask in the group bits),
     * and renames a file of its own over every library copy that appears there. Shown live on a
     * decoy first, then the loader must refuse the folder, so there is never a copy to swap.
     */
    @ParameterizedTest
    @CsvSource({
        "777,     'every user may write in it (mode rwxrwxrwx, no sticky bit), and could replace the copy before it is loaded'",
        "755 acl, 'the group GROUP or an entry of its access list may write in it (mode rwxrwxr-x, no sticky bit), and could replace the copy before it is loaded'",
    })
    void anotherUserCannotSwapTheCopyInAFolderItMayWrite(String mode, String reason) throws Exception {
        assumeTrue(runsAsRoot(), "needs root, to run the watcher as the user nobody");
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path blocked = null;
        for (Path folder = dir.getParent(); folder != null; folder = folder.getParent()) {
            if (!Files.getPosixFilePermissions(folder).contains(java.nio.file.attribute.PosixFilePermission.OTHERS_EXECUTE)) {
                blocked = folder;
            }
        }
        assumeTrue(blocked == null, blocked + " is closed to other users, so the watcher could not reach the folder");
        Path shared = Files.createDirectory(dir.resolve("shared"));
        setMode(shared, mode);
        Path seen = dir.resolve("watcher-output");
        Process watcher = asNobody(seen, "sh", "-c", "cd \"$0\" || exit 1\n"
                + "while :; do\n"
                + "  for copy in libpiframebuffer-*.so; do\n"
                + "    [ -f \"$copy\" ] && [ \"$(cat \"$copy\")\" != swapped ] || continue\n"
                + "    echo swapped > own.so && mv -f own.so \"$copy\" && echo \"swapped $copy\"\n"
                + "  done\n"
                + "done", shared.toString());
        try {
            Path decoy = shared.resolve("libpiframebuffer-decoy.so");
            Files.writeString(decoy, "decoy");
            for (int i = 0; i < 200 && !Files.readString(decoy).equals("swapped\n"); i++) Thread.sleep(50);
            // Where switching users is not real (a proot root under qemu-user), nobody's watcher
            // never gets to write in the folder: there is no second user to show the swap with.
            // Its loop repeats the same errors thousands of times: each said once.
            assumeTrue(Files.readString(decoy).equals("swapped\n"), "the user nobody's watcher did not swap a"
                    + " decoy within 10 s, so this machine cannot run a second user (it wrote: "
                    + Files.readAllLines(seen).stream().distinct().limit(4).collect(Collectors.joining("; ")) + ")");
            // (The decoy stays: the watcher leaves what it swapped alone, and a deletion could race it.)

            String[] result = finish(child(shared, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), List.of(), "open"));
            assertEquals("3", result[0], result[1]);
            assertTrue(result[1].startsWith("java.lang.UnsatisfiedLinkError: cannot copy native/"), result[1]);
            String group = Files.readAttributes(shared, PosixFileAttributes.class).group().getName();
            assertTrue(result[1].endsWith(" to a temporary file in " + shared + ": " + reason.replace("GROUP", group)
                    + " (choose a folder that only this user may write with -Djava.io.tmpdir=DIR)\n"), result[1]);
            assertEquals(List.of(decoy.getFileName().toString()), libraryCopiesIn(shared));
        } finally {
            watcher.destroyForcibly();
            watcher.waitFor(CHILD_SECONDS, TimeUnit.SECONDS);
        }
        assertEquals("swapped libpiframebuffer-decoy.so\n", Files.readString(seen));
    }

    @Test
    void aRelativePropertyNamingAFileSaysItIsNotAbsolute() throws Exception {
        Path workingFolder = Files.createDirectory(dir.resolve("work"));
        Files.copy(builtLibrary(), workingFolder.resolve(FILE_NAME));
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        ProcessBuilder child = child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)),
                List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + FILE_NAME), "open").directory(workingFolder.toFile());
        String[] result = finish(child);
        assertEquals("3", result[0], result[1]);
        assertEquals("java.lang.UnsatisfiedLinkError: -D" + FrameBuffer.LIBRARY_PROPERTY + "=" + FILE_NAME
                + " is not absolute: name the file by its absolute path (" + workingFolder.toRealPath().resolve(FILE_NAME)
                + " from this working folder), or leave the property out to use the copy in the jar or"
                + " java.library.path\n", result[1]);
    }

    /**
     * A temporary folder (or an installed file) on a tmpfs mounted noexec, in a mount namespace of
     * the child's own, so nothing outlives it.
     */
    @ParameterizedTest
    @CsvSource({
        "false, 'the temporary folder MOUNT: it is on a file system mounted noexec (MOUNT). Choose another temporary folder with -Djava.io.tmpdir=DIR'",
        "true,  'cannot load MOUNT/libpiframebuffer.so: it is on a file system mounted noexec (MOUNT). Move it'",
    })
    void aNoexecFolderIsNamedWithTheWayOut(boolean installedThere, String expected) throws Exception {
        assumeTrue(runsAsRoot(), "mounting a noexec tmpfs needs root");
        // qemu-user maps the guest's code as data and translates it, so the kernel never sees an
        // executable mapping that noexec would refuse.
        assumeFalse(Boolean.getBoolean("org.zarvo.pi.framebuffer.test.qemuUser"),
                "under qemu-user a noexec mount does not stop a library from loading");
        assumeTrue(new ProcessBuilder("unshare", "-m", "true").start().waitFor() == 0,
                "unshare -m cannot make a mount namespace here");
        Path mount = Files.createDirectory(dir.resolve("noexec"));
        List<String> options = installedThere
                ? List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + mount.resolve(FILE_NAME))
                : List.of();
        ProcessBuilder java = child(mount, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), options, "open");
        List<String> command = new ArrayList<>(List.of("unshare", "-m", "sh", "-c",
                "mount -t tmpfs -o noexec,size=16m tmpfs \"$0\" && cp \"$1\" \"$0\" && shift && exec \"$@\"",
                mount.toString(), builtLibrary().toString()));
        command.addAll(java.command());
        String[] result = finish(new ProcessBuilder(command));
        assertEquals("3", result[0], result[1]);
        assertTrue(result[1].contains("java.lang.UnsatisfiedLinkError: "), result[1]);
        assertTrue(result[1].contains(expected.replace("MOUNT", mount.toString())), result[1]);
    }

    // ---- A library that does not match the jar -------------------------------------------------

    /** The version in framebuffer.jar's manifest, which the build writes from the project's. */
    private static String jarVersion() throws IOException {
        try (JarFile jar = new JarFile(jarOf(FrameBuffer.class).toFile())) {
            return jar.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
    }

    /**
     * A copy of the built library with a run of bytes replaced by another of the same length,
     * wherever it is (debugging information may hold the version mark's value again).
     */
    private Path builtLibraryWith(String from, String to) throws IOException {
        assertEquals(from.length(), to.length());
        String text = new String(Files.readAllBytes(builtLibrary()), StandardCharsets.ISO_8859_1);
        assertTrue(text.contains(from), from + " is not in " + builtLibrary());
        byte[] bytes = text.replace(from, to).getBytes(StandardCharsets.ISO_8859_1);
        Path folder = Files.createDirectories(dir.resolve("stale"));
        return Files.write(folder.resolve(FILE_NAME), bytes);
    }

    /** The built library's ELF machine (62 x86-64, 40 ARM, 183 aarch64). */
    private static int thisProcessor() throws IOException {
        byte[] bytes = Files.readAllBytes(builtLibrary());
        return (bytes[18] & 0xff) | (bytes[19] & 0xff) << 8;
    }

    /** A processor of the jar's other than this one. */
    private static int otherProcessor() throws IOException {
        return thisProcessor() == 62 ? 183 : 62;
    }

    /** A copy of the built library marked for another processor (its e_machine). */
    private Path builtLibraryFor(int machine) throws IOException {
        byte[] bytes = Files.readAllBytes(builtLibrary());
        bytes[18] = (byte) machine;
        bytes[19] = (byte) (machine >> 8);
        return Files.write(Files.createDirectories(dir.resolve("other")).resolve(FILE_NAME), bytes);
    }

    /** The built library as a build of another version would carry its mark. */
    private Path otherVersion() throws IOException {
        String version = jarVersion();
        String other = version.replaceAll("[0-9]", "0");
        assumeFalse(other.equals(version), "no other version of the same length for " + version);
        return builtLibraryWith(NativeLoader.VERSION_MARK + version + "\0", NativeLoader.VERSION_MARK + other + "\0");
    }

    @Test
    void theVersionToMatchIsTheJarsAndTheBuiltLibraryCarriesIt() throws IOException {
        assertEquals(jarVersion(), NativeLoader.jarVersion());
        byte[] built = Files.readAllBytes(builtLibrary());
        assertEquals(jarVersion(), NativeLoader.versionOf(built));
        assertTrue(NativeLoader.definedDynamicSymbols(built).containsAll(NativeLoader.ENTRY_POINTS));
    }

    /** The names checked are the ones the JVM binds FrameBuffer's natives to. */
    @Test
    void theEntryPointsCheckedAreFrameBuffersNativeMethods() {
        List<String> natives = Arrays.stream(FrameBuffer.class.getDeclaredMethods())
                .filter(method -> java.lang.reflect.Modifier.isNative(method.getModifiers()))
                .map(method -> "Java_org_zarvo_pi_framebuffer_FrameBuffer_" + method.getName().replace("_", "_1"))
                .sorted().collect(Collectors.toList());
        assertEquals(natives, NativeLoader.ENTRY_POINTS.stream().sorted().collect(Collectors.toList()));
    }

    /**
     * The dynamic symbols of a library that a real toolchain made, 64- and 32-bit: the defined
     * entry points count, a hidden one and one it only calls do not.
     */
    @ParameterizedTest
    @CsvSource({"cc", "arm-linux-gnueabihf-gcc", "aarch64-linux-gnu-gcc"})
    void theEntryPointsALibraryDefinesAreReadFromItsDynamicSymbols(String compiler) throws Exception {
        Path source = Files.writeString(dir.resolve("entry.c"), "const char mark[] __attribute__((used)) = \""
                + NativeLoader.VERSION_MARK + "7.7.7\";\n"
                + "extern int elsewhere(void);\n"
                + "int Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice(void) { return elsewhere(); }\n"
                + "__attribute__((visibility(\"hidden\"))) int Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(void)"
                + " { return 0; }\n");
        Path library = dir.resolve("entry.so");
        Process build;
        try {
            build = new ProcessBuilder(compiler, "-shared", "-fPIC", "-o", library.toString(), source.toString())
                    .redirectErrorStream(true).start();
        } catch (IOException e) {
            assumeTrue(false, compiler + " is not installed");
            return;
        }
        String said = new String(build.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, build.waitFor(), said);
        byte[] bytes = Files.readAllBytes(library);
        java.util.Set<String> defined = NativeLoader.definedDynamicSymbols(bytes);
        assertTrue(defined.contains("Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice"), defined.toString());
        assertFalse(defined.contains("Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice"), defined.toString());
        assertFalse(defined.contains("elsewhere"), defined.toString());
        assertEquals("7.7.7", NativeLoader.versionOf(bytes));
    }

    /**
     * A library on java.library.path that does not match the jar (an old install): the jar's own
     * copy is loaded instead; from a jar carrying none, it is refused with its name and version.
     */
    @ParameterizedTest
    @CsvSource({"true", "false"})
    void aStaleLibraryOnTheLibraryPathIsNeverLoaded(boolean jarCarriesOne) throws Exception {
        Path stale = otherVersion();
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        Path jar = jarCarriesOne ? jarCarryingTheLibrary() : jarOf(FrameBuffer.class);
        String[] result = finish(child(tmpdir, classPath(jar, jarOf(Child.class)),
                List.of("-Djava.library.path=" + stale.getParent()), "open"));
        if (jarCarriesOne) {
            assertEquals("0", result[0], result[1]);
            // One library mapped, the jar's copy in tmpdir, already unlinked. Its name in
            // /proc/self/maps is the kernel's, from the real root: under proot the guest's root
            // is a host folder, whose path comes before tmpdir.
            List<String> lines = result[1].lines().collect(Collectors.toList());
            assertEquals(2, lines.size(), result[1]);
            assertEquals("pushed", lines.get(0), result[1]);
            assertTrue(lines.get(1).matches(".*" + java.util.regex.Pattern.quote(tmpdir + "/libpiframebuffer-")
                    + "[^/]+\\.so \\(deleted\\)"), result[1]);
            assertEquals(List.of(), libraryCopiesIn(tmpdir));
        } else {
            assertEquals("3", result[0], result[1]);
            assertEquals("java.lang.UnsatisfiedLinkError: " + stale + " is version "
                    + NativeLoader.versionOf(Files.readAllBytes(stale)) + ", and this jar is version " + jarVersion()
                    + "; put the libpiframebuffer.so of version " + jarVersion() + " in its place, or name it with -D"
                    + FrameBuffer.LIBRARY_PROPERTY + "=FILE\n", result[1]);
        }
    }

    /** What the property names is checked before it is loaded, and refused with its name and what it is. */
    @ParameterizedTest
    @CsvSource({
        "version,     'FILE is version OTHER, and this jar is version VERSION'",
        "no mark,     'FILE carries no version mark (a build older than version VERSION, or another library), and this jar is version VERSION'",
        "entry point, 'FILE (version VERSION) lacks entry points that this jar''s FrameBuffer calls: Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer'",
        "not ELF,     'FILE is not a shared library (no little-endian ELF header or symbol table)'",
        "processor,   'FILE is a library for OTHERCPU, and this JVM runs on THISCPU'",
    })
    void aLibraryTheJarDoesNotMatchIsRefusedBeforeItIsLoaded(String fault, String expected) throws Exception {
        Path file;
        switch (fault) {
            case "version": file = otherVersion(); break;
            case "no mark": file = builtLibraryWith(NativeLoader.VERSION_MARK, "piframebuffer-versi0n="); break;
            case "entry point": file = builtLibraryWith("FrameBuffer_updateDeviceBuffer\0", "FrameBuffer_updateDeviceBuffeR\0"); break;
            case "processor": file = builtLibraryFor(otherProcessor()); break;
            default: file = Files.writeString(dir.resolve(FILE_NAME), "not a library"); break;
        }
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        String[] result = finish(child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)),
                List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file), "open"));
        assertEquals("3", result[0], result[1]);
        // Nothing mapped: the child would have listed the file after the error.
        assertEquals("java.lang.UnsatisfiedLinkError: " + expected.replace("FILE", file.toString())
                .replace("OTHERCPU", otherProcessor() == 62 ? "x86-64" : "aarch64")
                .replace("THISCPU", thisProcessor() == 62 ? "x86-64" : thisProcessor() == 183 ? "aarch64" : "32-bit ARM")
                .replace("OTHER", jarVersion().replaceAll("[0-9]", "0")).replace("VERSION", jarVersion())
                + "; name the libpiframebuffer.so of version " + jarVersion() + " with -D" + FrameBuffer.LIBRARY_PROPERTY
                + "=FILE, or leave the property out to use the copy in the jar\n", result[1]);
    }

    /**
     * A temporary folder or a property whose name the locale's file name encoding cannot write
     * (LC_ALL=C is ASCII): said as such, not as an InvalidPathException. The name's bytes are
     * made by the shell, so that this JVM's own locale does not matter.
     */
    @ParameterizedTest
    @CsvSource({
        "java.io.tmpdir,                  'cannot copy native/', ': run under a UTF-8 locale such as LC_ALL=C.UTF-8 (choose another folder with -Djava.io.tmpdir=DIR)'",
        "org.zarvo.pi.framebuffer.library, '-Dorg.zarvo.pi.framebuffer.library=', ': run under a UTF-8 locale such as LC_ALL=C.UTF-8, or give a path in plain ASCII'",
    })
    void aNameTheLocaleCannotWriteIsSaidAsSuch(String property, String start, String end) throws Exception {
        List<String> command = new ArrayList<>(List.of("env", "-u", "LANG", "-u", "LC_CTYPE", "LC_ALL=C", "sh", "-c",
                "name=\"$0$(printf '\\303\\274')\" && option=$1 && shift && exec \"$@\" \"$option$name\" '"
                        + Child.class.getName() + "' open",
                dir.resolve("gr").toString(), "-D" + property + "=",
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.library.path=" + Files.createDirectories(dir.resolve("empty-library-path")),
                "-cp", classPath(jarCarryingTheLibrary(), jarOf(Child.class))));
        String[] result = finish(new ProcessBuilder(command));
        assertEquals("3", result[0], result[1]);
        assertTrue(result[1].startsWith("java.lang.UnsatisfiedLinkError: " + start), result[1]);
        assertTrue(result[1].contains(dir.resolve("gr").toString()), result[1]);
        assertTrue(result[1].contains("holds characters that this system's file name encoding"), result[1]);
        assertTrue(result[1].endsWith(end + "\n"), result[1]);
    }

    /** Run in a child JVM: loads the library in the ways the tests above need. */
    public static final class Child {
        public static void main(String[] args) throws Throwable {
            switch (args[0]) {
                case "hold":
                    pushFrame(FrameBuffer.class);
                    mappedCopies().forEach(System.out::println);
                    System.out.println("loaded");
                    System.out.flush();
                    Thread.sleep(TimeUnit.SECONDS.toMillis(CHILD_SECONDS));
                    break;
                case "open":
                    try {
                        pushFrame(FrameBuffer.class);
                        System.out.println("pushed");
                        mappedCopies().forEach(System.out::println);
                    } catch (Throwable e) {
                        System.out.println(e);
                        mappedCopies().forEach(System.out::println); // a refused file is never mapped
                        System.exit(3);
                    }
                    break;
                case "two-loaders":
                    List<ClassLoader> loaders = new ArrayList<>();
                    for (int i = 1; i <= 2; i++) {
                        ClassLoader loader = new URLClassLoader(new URL[] {Path.of(args[1]).toUri().toURL()},
                                ClassLoader.getPlatformClassLoader());
                        loaders.add(loader);
                        // By name: a class literal would load FrameBuffer in the child's own loader.
                        Class<?> type = Class.forName("org.zarvo.pi.framebuffer.FrameBuffer", true, loader);
                        System.out.println("loader " + i + ": changed=" + pushFrame(type));
                    }
                    System.out.println(mappedCopies().size() + " copies mapped");
                    break;
                default:
                    throw new IllegalArgumentException(args[0]);
            }
        }

        /** Opens a small dummy through the given FrameBuffer class, pushes one white pixel, closes it. */
        private static boolean pushFrame(Class<?> frameBuffer) throws Throwable {
            Object device = call(frameBuffer.getMethod("open", String.class), null, "dummy_4x4");
            try {
                int[] frame = new int[16];
                frame[5] = 0x00FFFFFF;
                return (Boolean) call(frameBuffer.getMethod("update", int[].class), device, (Object) frame);
            } finally {
                call(frameBuffer.getMethod("close"), device);
            }
        }

        /** A reflective call that throws what the method threw. */
        private static Object call(Method method, Object target, Object... args) throws Throwable {
            try {
                return method.invoke(target, args);
            } catch (InvocationTargetException e) {
                throw e.getCause();
            }
        }

        /** The library files mapped into this process, one line each, as /proc/self/maps names them. */
        private static List<String> mappedCopies() throws IOException {
            return Files.readAllLines(Path.of("/proc/self/maps")).stream()
                    .filter(line -> line.contains("libpiframebuffer"))
                    .map(line -> line.substring(line.indexOf('/')))
                    .distinct().collect(Collectors.toList());
        }
    }
}
