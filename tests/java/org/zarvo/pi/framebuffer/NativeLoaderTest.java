package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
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
            Path file = jarFolder.resolve(PlatformFolders.resourceName(folder));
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
    private static ArmPlatform arm(String floatAbi) {
        return new ArmPlatform(floatAbi.isEmpty() ? null : floatAbi, "the test", 0, "");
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

    @ParameterizedTest
    @CsvSource({
        "arm926,   armel, CPU architecture: 5TEJ",
        "kirkwood, armel, CPU architecture: 5TE",
        "arm926,   armhf, CPU architecture: 5TEJ",
    })
    void anOlderArmProcessorIsRefusedWithWhatWasFoundAndWhatTheJarCarries(String machine, String binary, String found)
            throws IOException {
        ArmPlatform arm = ArmPlatform.of(ArmPlatformTest.binary(binary), null,
                ArmPlatformTest.cpuinfo(machine));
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
        ArmPlatform arm = new ArmPlatform("hard", "the test", armArchitecture, "the test");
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
        return jarCarryingTheLibrary("piframebuffer.jar", null);
    }

    /**
     * framebuffer.jar's classes and the built library repacked into another jar, as a fat or
     * shaded jar holds them: with a manifest of the program's, giving its Implementation-Version
     * (no manifest at all where that is empty); framebuffer.jar's own where null.
     */
    private Path jarCarryingTheLibrary(String name, String implementationVersion) throws IOException {
        Path jar = dir.resolve(name);
        String resource = PlatformFolders.resourceName(PlatformFolders.of(System.getProperty("os.name"),
                System.getProperty("os.arch"), ArmPlatform.ofThisJvm(), getClass().getClassLoader()));
        try (JarFile api = new JarFile(jarOf(FrameBuffer.class).toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar))) {
            if (implementationVersion != null && !implementationVersion.isEmpty()) {
                out.putNextEntry(new JarEntry(JarFile.MANIFEST_NAME));
                out.write(("Manifest-Version: 1.0\nImplementation-Title: app\nImplementation-Version: "
                        + implementationVersion + "\n").getBytes(StandardCharsets.UTF_8));
                out.closeEntry();
            }
            for (Enumeration<JarEntry> entries = api.entries(); entries.hasMoreElements();) {
                JarEntry entry = entries.nextElement();
                if (implementationVersion != null && entry.getName().startsWith("META-INF/")) continue;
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

    /**
     * Copies that killed JVMs left (between writing a copy and loading it) are deleted at the
     * next load: only regular files of this user, named as the loader names its copies, written
     * over a minute ago in this PID namespace by a process that is gone or whose PID another
     * process now has.
     */
    @Test
    void theNextLoadDeletesOnlyTheCopiesOfKilledProcesses() throws Exception {
        String namespace;
        try {
            namespace = Files.readSymbolicLink(Path.of("/proc/self/ns/pid")).toString().replaceAll("\\D", "");
        } catch (IOException e) {
            assumeTrue(false, "/proc/self/ns/pid cannot be read here: " + e);
            return;
        }
        ProcessHandle self = ProcessHandle.current();
        long start = self.info().startInstant().orElseThrow().toEpochMilli();
        long gone = 4194304; // above the kernel's highest PID_MAX_LIMIT: no process has it
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        List<String> stale = List.of("libpiframebuffer-" + namespace + "-" + gone + "-" + start + "-1.so",
                "libpiframebuffer-" + namespace + "-" + self.pid() + "-" + (start - TimeUnit.HOURS.toMillis(1))
                        + "-2.so");
        List<String> kept = new ArrayList<>(List.of(
                "libpiframebuffer-" + namespace + "-" + self.pid() + "-" + start + "-3.so",  // a live process's
                "libpiframebuffer-1-" + gone + "-" + start + "-4.so",                        // another namespace's
                "libpiframebuffer-" + namespace + "-" + gone + "-" + start + ".so",          // not quite the name
                "libpiframebuffer-5.so",                                                     // an older loader's
                "target"));
        java.nio.file.attribute.FileTime anHourAgo = java.nio.file.attribute.FileTime.fromMillis(
                System.currentTimeMillis() - TimeUnit.HOURS.toMillis(1));
        for (String name : stale) Files.setLastModifiedTime(Files.writeString(tmpdir.resolve(name), "stale"), anHourAgo);
        for (String name : kept) Files.setLastModifiedTime(Files.writeString(tmpdir.resolve(name), "kept"), anHourAgo);
        String justWritten = "libpiframebuffer-" + namespace + "-" + gone + "-" + start + "-8.so";
        Files.writeString(tmpdir.resolve(justWritten), "being written");
        kept.add(justWritten);
        String link = "libpiframebuffer-" + namespace + "-" + gone + "-" + start + "-6.so";
        Files.createSymbolicLink(tmpdir.resolve(link), tmpdir.resolve("target"));
        kept.add(link);
        Path others = Files.writeString(tmpdir.resolve("libpiframebuffer-" + namespace + "-" + gone + "-" + start
                + "-7.so"), "nobody's");
        Files.setLastModifiedTime(others, anHourAgo);
        if (runsAsRoot() && givenToNobody(others)) {
            kept.add(others.getFileName().toString());
        } else {
            Files.delete(others);
        }
        String[] result = finish(child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), List.of(), "open"));
        assertEquals("0", result[0], result[1]);
        try (Stream<Path> files = Files.list(tmpdir)) {
            assertEquals(kept.stream().sorted().collect(Collectors.toList()),
                    files.map(file -> file.getFileName().toString()).sorted().collect(Collectors.toList()));
        }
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

    /**
     * A library named by the property, or on java.library.path with a jar that carries none (a
     * classes-only jar), is loaded only where no other user could change it, and then through a
     * copy of the bytes that were checked. Each row: where the file is found, the mode of its
     * folder and of the folder above that (octal), the file's mode and owner (the test's user,
     * or nobody: root only), and what is said (nothing: it loads).
     */
    @ParameterizedTest
    @CsvSource({
        "property,     755, 770,  644, self,   'the group GROUP or an entry of its access list may write in its folder FOLDER (mode rwxrwx---, no sticky bit), and could replace it before it is loaded'",
        "library path, 777, 755,  644, self,   'every user may write in the folder PARENT above it (mode rwxrwxrwx, no sticky bit), and could replace it before it is loaded'",
        "property,     755, 755,  664, self,   'the group GROUP or an entry of its access list may write it (mode rw-rw-r--), and could change it before it is loaded'",
        "library path, 755, 1777, 644, nobody, 'it belongs to the user nobody, who could change it before it is loaded'",
        "property,     755, 1777, 644, self,   ",
        "library path, 755, 755,  755, self,   ",
    })
    void aLibraryAnotherUserCouldChangeIsNotLoaded(String foundBy, String parentMode, String folderMode, String fileMode,
            String owner, String expected) throws Exception {
        assumeTrue(owner.equals("self") || runsAsRoot(), "giving a file to another user needs root");
        Path parent = Files.createDirectory(dir.resolve("parent"));
        Path folder = Files.createDirectory(parent.resolve("lib"));
        Path file = Files.copy(builtLibrary(), folder.resolve(FILE_NAME));
        Files.setAttribute(file, "unix:mode", Integer.parseInt(fileMode, 8));
        if (owner.equals("nobody")) assumeTrue(givenToNobody(file), "chown has no effect here");
        Files.setAttribute(folder, "unix:mode", Integer.parseInt(folderMode, 8));
        Files.setAttribute(parent, "unix:mode", Integer.parseInt(parentMode, 8));
        boolean named = foundBy.equals("property");
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        String[] result = finish(child(tmpdir, classPath(jarOf(FrameBuffer.class), jarOf(Child.class)),
                List.of(named ? "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file : "-Djava.library.path=" + folder),
                "open"));
        if (expected == null) {
            // What is mapped is the private copy, gone from the temporary folder, not the file checked.
            assertEquals("0", result[0], result[1]);
            assertTrue(result[1].startsWith("pushed\n" + tmpdir + "/libpiframebuffer-"), result[1]);
            assertTrue(result[1].endsWith(".so (deleted)\n"), result[1]);
            assertEquals(List.of(), libraryCopiesIn(tmpdir));
            return;
        }
        String group = Files.readAttributes(expected.contains("FOLDER") ? folder : file, PosixFileAttributes.class)
                .group().getName();
        assertEquals("3", result[0], result[1]);
        assertEquals("java.lang.UnsatisfiedLinkError: " + file + " is not safe to load: "
                + expected.replace("GROUP", group).replace("FOLDER", folder.toString()).replace("PARENT", parent.toString())
                + "; keep libpiframebuffer.so where only this user or root may write it and every folder above it"
                + (named ? ", or leave the property out to use the copy in the jar"
                        : ", and put that folder on java.library.path or name the file with -D"
                                + FrameBuffer.LIBRARY_PROPERTY + "=FILE") + "\n", result[1]);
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

    /** Gives a file to the user nobody; false where chown has no effect (a root that proot imitates). */
    private static boolean givenToNobody(Path file) throws IOException {
        Files.setAttribute(file, "unix:uid", 65534, java.nio.file.LinkOption.NOFOLLOW_LINKS);
        return ((Integer) Files.getAttribute(file, "unix:uid", java.nio.file.LinkOption.NOFOLLOW_LINKS)) == 65534;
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
        String found = PrivateFiles.replaceableBy(folder, PrivateFiles.ownUid());
        if (expected == null) {
            assertEquals(null, found);
        } else {
            String group = Files.readAttributes(expected.contains("PARENT") ? parent : folder,
                    PosixFileAttributes.class).group().getName();
            assertTrue(found != null && found.startsWith(expected.replace("PARENT", parent.toString())
                    .replace("GROUP", group)), found);
        }
    }

    /**
     * What cannot be told is no proof that no one could swap the copy: a folder of a user other
     * than root where this process's user is unknown, or a folder whose owner and mode cannot be
     * read. A folder that root alone may change needs no user to compare with.
     */
    @ParameterizedTest
    @CsvSource({
        "a user's, 'it belongs to the user OWNER, who could replace the copy before it is loaded if that is not this process''s user, which cannot be told here (it is read from /proc/self, else from the module jdk.security.auth, and neither is there)'",
        "missing,  'the owner and mode of it cannot be read (No such file or directory (FOLDER)), so whether another user could replace the copy before it is loaded is unknown'",
        "root's,   ",
    })
    void whatCannotBeToldIsARefusal(String folderKind, String expected) throws Exception {
        Path folder = dir.resolve("tmp");
        if (!folderKind.equals("missing")) Files.createDirectory(folder);
        if (folderKind.equals("a user's") && runsAsRoot()) assumeTrue(givenToNobody(folder), "chown has no effect here");
        if (folderKind.equals("root's")) {
            for (Path step = folder; step != null; step = step.getParent()) {
                assumeTrue(((Integer) Files.getAttribute(step, "unix:uid")) == 0, step + " is not root's");
            }
        }
        String found = PrivateFiles.replaceableBy(folder, PrivateFiles.UNKNOWN_UID);
        assertEquals(expected == null ? null : expected.replace("FOLDER", folder.toString())
                .replace("OWNER", folderKind.equals("missing") ? "" : Files.getOwner(folder).getName()), found);
    }

    /**
     * In a mount namespace with an empty folder mounted over /proc, the child's own user is read
     * from the module jdk.security.auth; on a runtime limited to java.base it cannot be, and a
     * folder of another user is refused for that. A folder every user may write needs no user.
     */
    @ParameterizedTest
    @CsvSource({
        "777,  self,   '',                        'every user may write in it (mode rwxrwxrwx, no sticky bit), and could replace the copy before it is loaded (choose'",
        "1777, nobody, '',                        'it belongs to the user nobody, who could replace the copy before it is loaded (choose'",
        "1777, nobody, --limit-modules=java.base, 'it belongs to the user nobody, who could replace the copy before it is loaded if that is not this process''s user, which cannot be told here (it is read from /proc/self, else from the module jdk.security.auth, and neither is there) (choose'",
    })
    void withoutProcTheTemporaryFolderIsStillChecked(String mode, String owner, String option, String reason)
            throws Exception {
        assumeTrue(runsAsRoot(), "mounting over /proc needs root");
        assumeTrue(new ProcessBuilder("unshare", "-m", "true").start().waitFor() == 0,
                "unshare -m cannot make a mount namespace here");
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        Files.setAttribute(tmpdir, "unix:mode", Integer.parseInt(mode, 8));
        if (owner.equals("nobody")) Files.setAttribute(tmpdir, "unix:uid", 65534);
        ProcessBuilder java = child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)),
                option.isEmpty() ? List.of() : List.of(option), "load");
        List<String> command = new ArrayList<>(List.of("unshare", "-m", "sh", "-c",
                "mount -t tmpfs -o size=1m tmpfs /proc && exec \"$@\"", "sh"));
        command.addAll(java.command());
        ProcessBuilder withoutProc = new ProcessBuilder(command);
        // The launcher finds its libraries through $ORIGIN, which the dynamic loader reads from /proc.
        Path home = Path.of(System.getProperty("java.home"));
        withoutProc.environment().put("LD_LIBRARY_PATH", Stream.of("lib", "lib/server", "lib/zero")
                .map(folder -> home.resolve(folder).toString()).collect(Collectors.joining(File.pathSeparator)));
        String[] result = finish(withoutProc);
        assertEquals("3", result[0], result[1]);
        assertTrue(result[1].startsWith("java.lang.UnsatisfiedLinkError: cannot copy native/"), result[1]);
        assertTrue(result[1].contains(" to a temporary file in " + tmpdir + ": " + reason), result[1]);
        assertEquals(List.of(), libraryCopiesIn(tmpdir));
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
     * A temporary folder on a tmpfs mounted noexec, in a mount namespace of the child's own, so
     * nothing outlives it: named with the way out. A library installed there loads all the same,
     * as what is mapped is its copy in the temporary folder.
     */
    @ParameterizedTest
    @CsvSource({
        "temporary folder, '3', 'java.lang.UnsatisfiedLinkError: cannot load the native library from the temporary folder MOUNT: it is on a file system mounted noexec (MOUNT). Choose another temporary folder with -Djava.io.tmpdir=DIR'",
        "library,          '0', 'pushed\n'",
    })
    void aNoexecFolderIsNamedWithTheWayOut(String onTheMount, String exit, String expected) throws Exception {
        assumeTrue(runsAsRoot(), "mounting a noexec tmpfs needs root");
        // qemu-user maps the guest's code as data and translates it, so the kernel never sees an
        // executable mapping that noexec would refuse.
        assumeFalse(Boolean.getBoolean("org.zarvo.pi.framebuffer.test.qemuUser"),
                "under qemu-user a noexec mount does not stop a library from loading");
        assumeTrue(new ProcessBuilder("unshare", "-m", "true").start().waitFor() == 0,
                "unshare -m cannot make a mount namespace here");
        Path mount = Files.createDirectory(dir.resolve("noexec"));
        boolean installedThere = onTheMount.equals("library");
        List<String> options = installedThere
                ? List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + mount.resolve(FILE_NAME))
                : List.of();
        Path tmpdir = installedThere ? Files.createDirectory(dir.resolve("tmp")) : mount;
        ProcessBuilder java = child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), options, "open");
        List<String> command = new ArrayList<>(List.of("unshare", "-m", "sh", "-c",
                "mount -t tmpfs -o noexec,size=16m tmpfs \"$0\" && cp \"$1\" \"$0\" && shift && exec \"$@\"",
                mount.toString(), builtLibrary().toString()));
        command.addAll(java.command());
        String[] result = finish(new ProcessBuilder(command));
        assertEquals(exit, result[0], result[1]);
        assertTrue(result[1].startsWith(expected.replace("MOUNT", mount.toString())), result[1]);
    }

    // ---- A library that does not match the jar -------------------------------------------------

    /** The version in framebuffer.jar's manifest, which the build writes from the project's. */
    private static String jarVersion() throws IOException {
        try (JarFile jar = new JarFile(jarOf(FrameBuffer.class).toFile())) {
            return jar.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
    }

    /**
     * A copy of the built library with runs of bytes replaced by others of the same length,
     * wherever they are (debugging information may hold the version mark's value again): each
     * run given, then what takes its place.
     */
    private Path builtLibraryWith(String... fromThenTo) throws IOException {
        String text = new String(Files.readAllBytes(builtLibrary()), StandardCharsets.ISO_8859_1);
        for (int i = 0; i < fromThenTo.length; i += 2) {
            String from = fromThenTo[i];
            String to = fromThenTo[i + 1];
            assertEquals(from.length(), to.length());
            assertTrue(text.contains(from), from + " is not in " + builtLibrary());
            text = text.replace(from, to);
        }
        byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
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
        assertEquals(jarVersion(), NativeLoader.VERSION);
        byte[] built = Files.readAllBytes(builtLibrary());
        assertEquals(jarVersion(), NativeLoader.versionOf(built));
        assertTrue(ElfFile.of(built).definedDynamicSymbols().containsAll(NativeLoader.ENTRY_POINTS));
    }

    /**
     * The names checked are the ones the JVM binds the native methods of FrameBuffer and
     * TouchDevice to, and the built library exports those and no other.
     */
    @Test
    void theEntryPointsCheckedAreTheNativeMethodsAndTheLibrarysExports() throws IOException {
        List<String> natives = Stream.of(FrameBuffer.class, TouchDevice.class)
                .flatMap(type -> Arrays.stream(type.getDeclaredMethods())
                        .filter(method -> java.lang.reflect.Modifier.isNative(method.getModifiers()))
                        .map(method -> "Java_org_zarvo_pi_framebuffer_" + type.getSimpleName() + "_"
                                + method.getName().replace("_", "_1")))
                .sorted().collect(Collectors.toList());
        assertEquals(natives, NativeLoader.ENTRY_POINTS.stream().sorted().collect(Collectors.toList()));
        List<String> exported = ElfFile.of(Files.readAllBytes(builtLibrary())).definedDynamicSymbols().stream()
                .filter(name -> name.startsWith("Java_")).sorted().collect(Collectors.toList());
        assertEquals(natives, exported);
    }

    /**
     * A fat or shaded jar holds these classes under the program's manifest: the version the
     * library must carry is the classes' own, whatever the manifest says or if there is none.
     * Each row: the jar's Implementation-Version (none: no manifest), the library loaded (the
     * jar's own, or one of another version named by the property) and what is said.
     */
    @ParameterizedTest
    @CsvSource({
        "2.3.1, jar's,         'pushed\n'",
        "'',    other version, 'java.lang.UnsatisfiedLinkError: FILE is version OTHER, and this jar is version VERSION;'",
    })
    void aShadedJarLoadsItsOwnLibraryAndNoOther(String manifestVersion, String library, String expected)
            throws Exception {
        Path app = jarCarryingTheLibrary("app.jar", manifestVersion);
        List<String> options = new ArrayList<>();
        String file = "";
        if (library.equals("other version")) {
            file = otherVersion().toString();
            options.add("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file);
        }
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        String[] result = finish(child(tmpdir, classPath(app, jarOf(Child.class)), options, "open"));
        assertEquals(library.equals("jar's") ? "0" : "3", result[0], result[1]);
        assertTrue(result[1].startsWith(expected.replace("FILE", file).replace("OTHER", jarVersion().replaceAll("[0-9]", "0"))
                .replace("VERSION", jarVersion())), result[1]);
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
        "touch entry, 'FILE (version VERSION) lacks entry points that this jar''s TouchDevice calls: Java_org_zarvo_pi_framebuffer_TouchDevice_pollTouchDevice'",
        "both,        'FILE (version VERSION) lacks entry points that this jar''s FrameBuffer and TouchDevice call: Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice, Java_org_zarvo_pi_framebuffer_TouchDevice_closeTouchDevice'",
        "not ELF,     'FILE is not a shared library (no little-endian ELF header or symbol table)'",
        "processor,   'FILE is a library for OTHERCPU, and this JVM runs on THISCPU'",
    })
    void aLibraryTheJarDoesNotMatchIsRefusedBeforeItIsLoaded(String fault, String expected) throws Exception {
        Path file;
        switch (fault) {
            case "version": file = otherVersion(); break;
            case "no mark": file = builtLibraryWith(NativeLoader.VERSION_MARK, "piframebuffer-versi0n="); break;
            case "entry point": file = builtLibraryWith("FrameBuffer_updateDeviceBuffer\0", "FrameBuffer_updateDeviceBuffeR\0"); break;
            case "touch entry": file = builtLibraryWith("TouchDevice_pollTouchDevice\0", "TouchDevice_pollTouchDevicE\0"); break;
            case "both": file = builtLibraryWith("FrameBuffer_closeDevice\0", "FrameBuffer_closeDevicE\0",
                    "TouchDevice_closeTouchDevice\0", "TouchDevice_closeTouchDevicE\0"); break;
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
     * A board whose C library is older than the one the library was linked against (Raspberry Pi
     * OS bullseye's glibc 2.31 against Debian 12's) is told so by the loader, not only by the
     * dynamic linker: the library here asks for a glibc version no system has.
     */
    @Test
    void aCLibraryOlderThanTheLibrarysIsNamedAsTheReason() throws Exception {
        Path file = builtLibraryWith("GLIBC_2.34\0", "GLIBC_2.99\0");
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        String[] result = finish(child(tmpdir, classPath(jarCarryingTheLibrary(), jarOf(Child.class)),
                List.of("-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + file), "open"));
        assertEquals("3", result[0], result[1]);
        assertTrue(result[1].contains("version `GLIBC_2.99' not found"), result[1]);
        assertTrue(result[1].contains("This system's C library is older than glibc 2.99, which the library needs"), result[1]);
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
                case "load": // the loader alone, which needs no more than java.base
                    try {
                        NativeLoader.load();
                        System.out.println("loaded");
                    } catch (Throwable e) {
                        System.out.println(e);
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
            Path maps = Path.of("/proc/self/maps");
            if (!Files.exists(maps)) return List.of();
            return Files.readAllLines(maps).stream()
                    .filter(line -> line.contains("libpiframebuffer"))
                    .map(line -> line.substring(line.indexOf('/')))
                    .distinct().collect(Collectors.toList());
        }
    }
}
