package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.io.ByteArrayOutputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import java.util.zip.ZipOutputStream;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The library on Java runtimes without java.desktop, and as a module on the module path: a
 * headless board's trimmed runtime pushes int[] frames, and a consumer module needs java.desktop
 * only when it pushes images.
 */
class ModularRuntimeTest {

    /** Set by the build: the library's jar first. */
    private static final String SHIPPED_JARS = "org.zarvo.pi.framebuffer.test.shippedJars";
    private static final String MODULE = "org.zarvo.pi.framebuffer";
    private static final String INT_FRAMES = "dummy_8x4: changed true, again false, shorter true";

    /** A jlink image of java.base alone, made once for the class. */
    @TempDir
    static Path shared;
    private static Path javaBaseRuntime;

    @TempDir
    Path dir;

    @Test
    void aJavaBaseRuntimePushesIntFramesFromTheClassPath() throws Exception {
        Path java = javaBaseRuntime();
        assertEquals("java.base", run(java.toString(), "--list-modules").out.replaceAll("@.*", "").trim(),
                "the premise: the runtime holds java.base alone");
        Ran probe = run(java.toString(), library(), "-cp", libraryJar() + File.pathSeparator + testClasses(),
                IntFramesProbe.class.getName());
        assertEquals(INT_FRAMES + "\n", probe.out, probe.err);
    }

    /**
     * The jar's commands on a runtime of java.base alone: those that read sysfs run, those that
     * draw or write images say in one line what they need, and none dies of a missing AWT class.
     */
    @Test
    void aJavaBaseRuntimeRunsTheCommandsThatNeedNoAwtAndNamesWhatTheOthersNeed() throws Exception {
        String java = javaBaseRuntime().toString();
        String needs = " needs the module java.desktop (images, PNG files), which this Java runtime (";
        Path image = dir.resolve("photo.png");
        Files.write(image, new byte[] {(byte) 0x89, 'P', 'N', 'G'});
        Object[][] cases = {
            // {arguments, exit status, what standard output starts with, what the one error line starts with}
            {List.of("--help"), 0, "usage: java -jar piframebuffer.jar COMMAND [ARGUMENTS]", null},
            {List.of("--version"), 0, "piframebuffer ", null},
            {List.of("list"), 0, "", null},
            {List.of("-D" + FrameBuffer.DUMMY_PROPERTY + "=window", "list"), 0, "", null},
            {List.of("show", image.toString(), "dummy_8x8"), 1, "", "piframebuffer: show" + needs},
            {List.of("demo", "--frames", "2"), 1, "", "piframebuffer: demo" + needs},
            {List.of("dummy_8x8"), 1, "", "piframebuffer: demo" + needs},
            {List.of("capture", "/dev/fb0", dir.resolve("shot.png").toString()), 1, "", "piframebuffer: capture" + needs},
            {List.of("paint", "--seconds", "1"), 1, "", "piframebuffer: paint" + needs},
            {List.of("calibrate", "dummy_64x64"), 1, "", "piframebuffer: calibrate" + needs},
            // view needs no AWT: it gets as far as the node.
            {List.of("view", "/dev/fb99"), 1, "", "piframebuffer: cannot view /dev/fb99: it is none of the framebuffers"},
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            List<String> arguments = (List<String>) c[0];
            List<String> command = new ArrayList<>(List.of(java, library()));
            arguments.stream().filter(a -> a.startsWith("-D")).forEach(command::add);
            command.addAll(List.of("-cp", System.getProperty(SHIPPED_JARS), "org.zarvo.pi.framebuffer.cli.Main"));
            arguments.stream().filter(a -> !a.startsWith("-D")).forEach(command::add);
            Ran ran = runFor((Integer) c[1], command.toArray(new String[0]));
            String what = String.join(" ", arguments) + ": " + ran.err;
            assertTrue(ran.out.startsWith((String) c[2]), what + ran.out);
            if (c[3] == null) {
                assertFalse(ran.err.contains("Error"), what);
            } else {
                assertEquals(1, ran.err.lines().count(), what);
                assertTrue(ran.err.startsWith((String) c[3]), what);
            }
        }
    }

    /**
     * Watching a dummy on a runtime of java.base alone: a window cannot be had, said in one line,
     * and the frames go on; a recording cannot be written, and the open fails in words.
     */
    @Test
    void aWatchedDummyOnAJavaBaseRuntimeGoesOnUnwatchedOrFailsTheOpenInWords() throws Exception {
        String java = javaBaseRuntime().toString();
        String classPath = libraryJar() + File.pathSeparator + testClasses();
        Ran window = run(java, library(), "-D" + FrameBuffer.DUMMY_PROPERTY + "=window", "-cp", classPath,
                IntFramesProbe.class.getName());
        assertEquals(INT_FRAMES + "\n", window.out, window.err);
        assertEquals(List.of("piframebuffer: no window for dummy_8x4 (-D" + FrameBuffer.DUMMY_PROPERTY + "=window): "
                + "this Java runtime has no java.desktop module (AWT and ImageIO), which the window needs; run on a full "
                + "runtime (openjdk-17-jre, or a jlink image with --add-modules java.base,java.desktop); its frames go on "
                + "unwatched"), window.err.lines().collect(Collectors.toList()));
        Path folder = dir.resolve("frames");
        Ran recording = runFor(1, java, library(), "-D" + FrameBuffer.DUMMY_PROPERTY + "=png:" + folder, "-cp", classPath,
                IntFramesProbe.class.getName());
        assertTrue(recording.err.startsWith("Exception in thread \"main\" " + FrameBufferException.class.getName()
                + ": cannot record dummy_8x4 into the folder " + folder + " (-D" + FrameBuffer.DUMMY_PROPERTY + "=png:"
                + folder + "): this Java runtime has no java.desktop module"), recording.err);
        assertFalse(Files.exists(folder), "nothing made for a recording that cannot be written");
        // A browser's view needs nothing beyond java.base: its line, and the frames go on.
        for (String property : List.of(FrameBuffer.DUMMY_PROPERTY, FrameBuffer.VIEW_PROPERTY)) {
            Ran web = run(java, library(), "-D" + property + "=web", "-cp", classPath, IntFramesProbe.class.getName());
            assertEquals(INT_FRAMES + "\n", web.out, web.err);
            assertEquals(1, web.err.lines().count(), web.err);
            assertTrue(web.err.matches("piframebuffer: dummy_8x4 is shown at http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/ .*\n"),
                    web.err);
        }
    }

    @Test
    void intFramesWithoutTheWatchPropertyLoadNoClassOfAwtOrImageIo() throws Exception {
        Path log = dir.resolve("classes.log");
        Ran probe = run(thisJava(), library(), "-Xlog:class+load=info:file=" + log,
                "-cp", libraryJar() + File.pathSeparator + testClasses(), IntFramesProbe.class.getName());
        assertEquals(INT_FRAMES + "\n", probe.out, probe.err);
        List<String> loaded = Files.readAllLines(log, StandardCharsets.UTF_8);
        assertTrue(loaded.stream().anyMatch(line -> line.contains(" " + FrameBuffer.class.getName() + " ")),
                "the log names the classes loaded");
        List<String> desktop = loaded.stream()
                .filter(line -> line.matches(".* (java\\.awt|javax\\.imageio|javax\\.swing|sun\\.awt|sun\\.java2d)\\..*"))
                .collect(Collectors.toList());
        assertEquals(List.of(), desktop);
    }

    @Test
    void aModuleOfIntFramesCompilesAndRunsWithoutJavaDesktop() throws Exception {
        // It requires only the library, and is compiled in a graph of the library alone. The JDK
        // that compiles it still needs java.desktop: javac tells update(int[]) from
        // update(BufferedImage) by BufferedImage's class file. The runtime does not.
        Path classes = compileModule("org.example.frames", List.of(), List.of("--limit-modules", MODULE),
                "package org.example.frames;",
                "import org.zarvo.pi.framebuffer.FrameBuffer;",
                "public class Main {",
                "    public static void main(String[] args) throws Exception {",
                "        try (FrameBuffer fb = FrameBuffer.open(\"dummy_8x4\")) {",
                "            int[] frame = new int[fb.getWidth() * fb.getHeight()];",
                "            frame[5] = 0x00FF8000;",
                "            boolean first = fb.update(frame);",
                "            System.out.println(FrameBuffer.class.getModule().getName() + \": changed \" + first",
                "                    + \", again \" + fb.update(frame));",
                "        }",
                "    }",
                "}");
        String modulePath = libraryJar() + File.pathSeparator + classes;
        String expected = MODULE + ": changed true, again false\n";
        // Native access granted by module name: a runtime that knows no such module would warn.
        for (String java : new String[] {javaBaseRuntime().toString(), thisJava()}) {
            Ran consumer = run(java, library(), "--enable-native-access=" + MODULE, "--module-path", modulePath,
                    "-m", "org.example.frames/org.example.frames.Main");
            assertEquals(expected, consumer.out, java + ": " + consumer.err);
            assertEquals("", consumer.err, java);
        }
        // A named module finds the library its own jar carries.
        Ran carried = run(javaBaseRuntime().toString(), "--enable-native-access=" + MODULE, "--module-path",
                jarCarryingTheLibrary() + File.pathSeparator + classes, "-m", "org.example.frames/org.example.frames.Main");
        assertEquals(expected, carried.out, carried.err);
    }

    @Test
    void aModuleOfImagesRequiresJavaDesktopAndPushesThem() throws Exception {
        Path classes = compileModule("org.example.images", List.of("java.desktop"), List.of(),
                "package org.example.images;",
                "import java.awt.Color;",
                "import java.awt.Graphics2D;",
                "import java.awt.image.BufferedImage;",
                "import org.zarvo.pi.framebuffer.FrameBuffer;",
                "public class Main {",
                "    public static void main(String[] args) throws Exception {",
                "        try (FrameBuffer fb = FrameBuffer.open(\"dummy_16x8\")) {",
                "            BufferedImage image = fb.createImage();",
                "            Graphics2D g = image.createGraphics();",
                "            g.setColor(Color.ORANGE);",
                "            g.fillRect(2, 2, 6, 4);",
                "            g.dispose();",
                "            BufferedImage photo = new BufferedImage(16, 8, BufferedImage.TYPE_3BYTE_BGR);",
                "            photo.setRGB(15, 7, 0x123456);",
                "            boolean first = fb.update(image);",
                "            boolean photoChanged = fb.update(photo);",
                "            System.out.println(\"automatic \" + FrameBuffer.class.getModule().getDescriptor().isAutomatic()",
                "                    + \", changed \" + first + \", a photo \" + photoChanged + \", again \" + fb.update(photo));",
                "        }",
                "    }",
                "}");
        Ran consumer = run(thisJava(), library(), "-Djava.awt.headless=true", "--enable-native-access=" + MODULE,
                "--module-path", libraryJar() + File.pathSeparator + classes,
                "-m", "org.example.images/org.example.images.Main");
        assertEquals("automatic false, changed true, a photo true, again false\n", consumer.out, consumer.err);
    }

    /**
     * Compiles a module of one class, Main, that requires the library and the modules given;
     * javac's own options (--limit-modules) come after.
     */
    private Path compileModule(String name, List<String> requires, List<String> options, String... mainLines)
            throws IOException {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        assumeTrue(javac != null, "this Java runtime has no compiler (java.compiler)");
        Path sources = dir.resolve("src").resolve(name);
        Path main = sources.resolve(name.replace('.', '/')).resolve("Main.java");
        Files.createDirectories(main.getParent());
        Files.write(main, Arrays.asList(mainLines), StandardCharsets.UTF_8);
        StringBuilder descriptor = new StringBuilder("module " + name + " {\n    requires " + MODULE + ";\n");
        requires.forEach(module -> descriptor.append("    requires ").append(module).append(";\n"));
        Path moduleInfo = sources.resolve("module-info.java");
        Files.writeString(moduleInfo, descriptor.append("}\n"), StandardCharsets.UTF_8);
        Path classes = dir.resolve("classes").resolve(name);
        List<String> arguments = new ArrayList<>(List.of("--module-path", libraryJar(), "-d", classes.toString()));
        arguments.addAll(options);
        arguments.add(moduleInfo.toString());
        arguments.add(main.toString());
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        int status = javac.run(null, said, said, arguments.toArray(new String[0]));
        assertEquals(0, status, "javac " + String.join(" ", arguments) + ":\n" + said.toString(StandardCharsets.UTF_8));
        return classes;
    }

    /** A copy of the library's jar with the built library where a shipped jar carries it. */
    private Path jarCarryingTheLibrary() throws IOException {
        String resource = PlatformFolders.resourceName(PlatformFolders.of(System.getProperty("os.name"),
                System.getProperty("os.arch"), ArmPlatform.ofThisJvm(), ModularRuntimeTest.class.getClassLoader()));
        Path jar = dir.resolve("carrying.jar");
        try (ZipInputStream in = new ZipInputStream(Files.newInputStream(Paths.get(libraryJar())));
                ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(jar))) {
            for (ZipEntry entry = in.getNextEntry(); entry != null; entry = in.getNextEntry()) {
                out.putNextEntry(new ZipEntry(entry.getName()));
                in.transferTo(out);
            }
            out.putNextEntry(new ZipEntry(resource));
            Files.copy(Paths.get(System.getProperty(FrameBuffer.LIBRARY_PROPERTY)), out);
        }
        return jar;
    }

    private static synchronized Path javaBaseRuntime() throws Exception {
        if (javaBaseRuntime == null) {
            Path jlink = Paths.get(System.getProperty("java.home"), "bin", "jlink");
            assumeTrue(Files.isExecutable(jlink), "no jlink in " + jlink.getParent() + " (a JRE, not a JDK)");
            Path image = shared.resolve("java.base");
            Ran made = run(jlink.toString(), "--add-modules", "java.base", "--output", image.toString(),
                    "--no-header-files", "--no-man-pages");
            assertTrue(Files.isExecutable(image.resolve("bin/java")), "jlink made no runtime: " + made.err + made.out);
            javaBaseRuntime = image.resolve("bin/java");
        }
        return javaBaseRuntime;
    }

    private static String thisJava() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    private static String library() {
        String library = System.getProperty(FrameBuffer.LIBRARY_PROPERTY);
        assertNotNull(library, "-D" + FrameBuffer.LIBRARY_PROPERTY + " names the built library");
        return "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + library;
    }

    private static String libraryJar() {
        String jars = System.getProperty(SHIPPED_JARS);
        assertNotNull(jars, "-D" + SHIPPED_JARS + " names the jars to check");
        return jars.split(File.pathSeparator)[0];
    }

    private static String testClasses() throws URISyntaxException {
        return Paths.get(IntFramesProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /** What a finished child process wrote. */
    private static final class Ran {
        final String out;
        final String err;

        Ran(String out, String err) {
            this.out = out;
            this.err = err;
        }
    }

    private static Ran run(String... command) throws Exception {
        return runFor(0, command);
    }

    /** Runs a command that is to end with the status given. */
    private static Ran runFor(int status, String... command) throws Exception {
        Path out = Files.createTempFile(shared, "out", ".txt");
        Path err = Files.createTempFile(shared, "err", ".txt");
        Process process = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile()).start();
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError(String.join(" ", command) + " did not end within 120 s");
        }
        Ran ran = new Ran(Files.readString(out, StandardCharsets.UTF_8), Files.readString(err, StandardCharsets.UTF_8));
        assertEquals(status, process.exitValue(), String.join(" ", command) + ":\n" + ran.err + ran.out);
        return ran;
    }
}
