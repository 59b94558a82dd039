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

    @ParameterizedTest
    @CsvSource({
        "Linux, amd64,   linux-x86_64",
        "Linux, x86_64,  linux-x86_64",
        "Linux, arm,     linux-arm",
        "Linux, aarch64, linux-aarch64",
    })
    void eachProcessorGetsTheLibraryBuiltForIt(String osName, String osArch, String folder) throws IOException {
        ClassLoader jar = jarWith("linux-x86_64", "linux-arm", "linux-aarch64");
        Path extracted = NativeLoader.locate(null, null, osName, osArch, jar);
        assertEquals(folder, Files.readString(extracted));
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
                () -> NativeLoader.locate(null, "", osName, osArch, jar));
        assertTrue(error.getMessage().contains(named), error.getMessage());
        assertTrue(error.getMessage().contains("it carries linux-x86_64, linux-aarch64"), error.getMessage());
    }

    @Test
    void theNamedFileWinsOverTheLibraryPathAndTheJar() throws IOException {
        Path onPath = libraryIn("path");
        ClassLoader jar = jarWith("linux-x86_64");
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", onPath.getParent().toString(),
                        "Linux", "amd64", jar));
        // Even on a processor the jar has nothing for.
        assertEquals(Path.of("/opt/fb/libpiframebuffer.so"),
                NativeLoader.locate("/opt/fb/libpiframebuffer.so", "", "Linux", "sparc", jar));
    }

    @Test
    void theFirstLibraryPathFolderHoldingTheFileWinsOverTheJar() throws IOException {
        Path first = libraryIn("first");
        libraryIn("second");
        Files.createDirectories(dir.resolve("empty"));
        String libraryPath = String.join(File.pathSeparator, "", dir.resolve("missing").toString(),
                dir.resolve("empty").toString(), first.getParent().toString(),
                dir.resolve("second").toString());
        assertEquals(first, NativeLoader.locate("", libraryPath, "Linux", "sparc", jarWith("linux-x86_64")));
    }

    @Test
    void aFolderNamedLikeTheLibraryIsNotTakenForIt() throws IOException {
        Files.createDirectories(dir.resolve("odd").resolve(FILE_NAME));
        Path extracted = NativeLoader.locate(null, dir.resolve("odd").toString(), "Linux", "aarch64",
                jarWith("linux-aarch64"));
        assertEquals("linux-aarch64", Files.readString(extracted));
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
                + " out to use java.library.path or the copy in the jar\n", result[1]);
    }

    @Test
    void aTemporaryFolderThatIsNotThereIsNamedWithTheWayOut() throws Exception {
        Path missing = dir.resolve("no-such-folder");
        String[] result = finish(child(missing, classPath(jarCarryingTheLibrary(), jarOf(Child.class)), List.of(), "open"));
        assertEquals("3", result[0], result[1]);
        assertTrue(result[1].contains(" to a temporary file in " + missing
                + ": the folder does not exist (choose another folder with -Djava.io.tmpdir=DIR)"), result[1]);
    }

    private static boolean runsAsRoot() throws IOException {
        return ((Number) Files.getAttribute(Path.of("/proc/self"), "unix:uid")).intValue() == 0;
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
            return Files.readAllLines(Path.of("/proc/self/maps")).stream()
                    .filter(line -> line.contains("libpiframebuffer"))
                    .map(line -> line.substring(line.indexOf('/')))
                    .distinct().collect(Collectors.toList());
        }
    }
}
