package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Frame;
import java.awt.event.WindowEvent;
import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import javax.imageio.ImageIO;
import javax.swing.JFrame;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.Xdotool;

/** The demo on a dummy device with a display at hand (DISPLAY set by the ctest command's Xvfb). */
class DemoWindowTest {

    @TempDir
    Path dir;

    @AfterEach
    void clearProperty() {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
    }

    private static JFrame[] windowsOf(String device) throws Exception {
        EventQueue.invokeAndWait(() -> { });
        return Arrays.stream(Frame.getFrames())
                .filter(f -> f.isDisplayable() && f.getTitle().startsWith(device + " (x"))
                .toArray(JFrame[]::new);
    }

    private static CompletableFuture<String> runDemo(String... args) {
        return CompletableFuture.supplyAsync(() -> {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            try (PrintStream out = new PrintStream(bytes, true, StandardCharsets.UTF_8)) {
                assertEquals(0, Demo.run(List.of(args), out, Startup.AS_GIVEN));
            } catch (Exception e) {
                throw new AssertionError(e);
            }
            return bytes.toString(StandardCharsets.UTF_8);
        });
    }

    @Test
    void theDemoOnADummyShowsItsAnimationInAWindow() throws Exception {
        CompletableFuture<String> demo = runDemo("dummy_48x32", "--frames", "90");
        Dimension seen = null;
        while (!demo.isDone() && seen == null) {
            JFrame[] windows = windowsOf("dummy_48x32");
            if (windows.length == 1) seen = windows[0].getContentPane().getSize();
            Thread.sleep(20);
        }
        String out = demo.get(60, TimeUnit.SECONDS);
        assertEquals(new Dimension(48 * 20, 32 * 20), seen, "the comfortable zoom: 960 / 48 = 20; " + out);
        assertTrue(out.startsWith("device dummy_48x32: 48x32, 0 bpp (dummy: shown in a window, 60 frames/s)\n"), out);
        assertTrue(out.contains("\n90 of 90 updates reported a change\n"), out);
        assertEquals(0, windowsOf("dummy_48x32").length, "the window closes with the demo's device");
        assertEquals(null, System.getProperty(FrameBuffer.DUMMY_PROPERTY), "the demo leaves the property as it was");
    }

    /** A child JVM running the jar's entry point with the options and environment given; its out and err once ended. */
    private String[] runMain(List<String> options, Map<String, String> environment, String... args) throws Exception {
        Process process = startMain(options, environment, args);
        boolean ended = process.waitFor(60, TimeUnit.SECONDS);
        if (!ended) process.destroyForcibly();
        String[] said = {Files.readString(dir.resolve("out")), Files.readString(dir.resolve("err"))};
        assertTrue(ended, "the command ends: " + said[0] + said[1]);
        assertEquals(0, process.exitValue(), said[1]);
        return said;
    }

    private Process startMain(List<String> options, Map<String, String> environment, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                "-Dsun.java2d.uiScale=1", "-cp", System.getProperty("java.class.path")));
        command.addAll(options);
        command.add(Main.class.getName());
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command)
                .redirectOutput(dir.resolve("out").toFile()).redirectError(dir.resolve("err").toFile());
        builder.environment().remove("JAVA_TOOL_OPTIONS");
        environment.forEach((name, value) -> {
            if (value == null) builder.environment().remove(name); else builder.environment().put(name, value);
        });
        return builder.start();
    }

    /**
     * The jar's own entry point makes the JVM headless, so that images draw without a display;
     * the demo undoes that for its window only where the display answers, and so does every form
     * of the watching property, given on the command line or through JAVA_TOOL_OPTIONS (as
     * scripts/demo.sh passes it). A child JVM each, since headless is fixed at AWT's first use.
     */
    @Test
    void fromTheCommandLineTheWindowOpensWhereADisplayAnswersWithOrWithoutTheProperty() throws Exception {
        String shown = "device dummy_32x24: 32x24, 0 bpp (dummy: shown in a window, 60 frames/s)\n";
        String notShown = "device dummy_32x24: 32x24, 0 bpp (dummy: frames are compared, nothing is shown)\n";
        String display = System.getenv("DISPLAY");
        Map<String, String> noDisplay = new HashMap<>();
        noDisplay.put("DISPLAY", null);
        String window = "-D" + FrameBuffer.DUMMY_PROPERTY + "=window";
        String noWindow = "piframebuffer: no window for dummy devices (-Dorg.zarvo.pi.framebuffer.dummy=";
        Object[][] cases = {
            {List.of(), Map.of("DISPLAY", display), shown, ""},
            {List.of(window), Map.of("DISPLAY", display), shown, ""},
            {List.of(window + ":1"), Map.of("DISPLAY", display), shown, ""},
            {List.of(), Map.of("DISPLAY", display, "JAVA_TOOL_OPTIONS", window + ":2"), shown,
                "Picked up JAVA_TOOL_OPTIONS: " + window + ":2\n"},
            {List.of("-Djava.awt.headless=true"), Map.of("DISPLAY", display), notShown, ""},
            {List.of(), Map.of("DISPLAY", ":65000"), notShown, ""},
            {List.of(), noDisplay, notShown, ""},
            {List.of(window + ":1"), Map.of("DISPLAY", ":65000"), notShown, noWindow + "window:1): the display :65000 does"
                + " not answer (no X server listens there); their frames go on unwatched\n"},
            {List.of(window), noDisplay, notShown, noWindow + "window): there is no display (DISPLAY is not set);"
                + " their frames go on unwatched\n"},
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            List<String> options = (List<String>) c[0];
            @SuppressWarnings("unchecked")
            Map<String, String> environment = (Map<String, String>) c[1];
            String name = options + " " + environment;
            String[] said = runMain(options, environment, "demo", "dummy_32x24", "--frames", "20");
            assertEquals(c[3], said[1], name);
            assertTrue(said[0].startsWith((String) c[2]), name + ": " + said[0]);
            assertTrue(said[0].contains("\n20 of 20 updates reported a change\n"), name + ": " + said[0]);
        }
    }

    /** The screen pixels of the colour, over the whole screen of the test's X server. */
    private static long pixelsOnTheScreen(int colour) throws Exception {
        java.awt.Rectangle screen = new java.awt.Rectangle(java.awt.Toolkit.getDefaultToolkit().getScreenSize());
        BufferedImage shot = new java.awt.Robot().createScreenCapture(screen);
        return Arrays.stream(shot.getRGB(0, 0, screen.width, screen.height, null, 0, screen.width))
                .filter(p -> (p & 0xFFFFFF) == colour).count();
    }

    private Path greenImage() throws Exception {
        BufferedImage green = new BufferedImage(20, 15, BufferedImage.TYPE_INT_RGB);
        for (int y = 0; y < 15; y++) for (int x = 0; x < 20; x++) green.setRGB(x, y, 0x00FF00);
        Path file = dir.resolve("green.png");
        ImageIO.write(green, "png", file.toFile());
        return file;
    }

    /**
     * The jar's show with the property: the image comes up in the window (80x60 screen pixels of
     * green at x2), and show waits for the window to be closed instead of closing it at once.
     */
    @Test
    void fromTheCommandLineShowPutsTheImageInAWindowAndWaits() throws Exception {
        Path image = greenImage();
        Process process = startMain(List.of("-D" + FrameBuffer.DUMMY_PROPERTY + "=window:2"), Map.of(),
                "show", image.toString(), "dummy_40x30");
        try {
            String expected = image + " (20x15) shown on dummy_40x30 (40x30) as 40x30 at 0,0"
                    + " (dummy: shown in a window until you close it)\n";
            long green = 0;
            for (int i = 0; i < 300 && (green < 80 * 60 || !Files.readString(dir.resolve("out")).equals(expected)); i++) {
                assertTrue(process.isAlive(), "show waits for its window: " + Files.readString(dir.resolve("out"))
                        + Files.readString(dir.resolve("err")));
                Thread.sleep(100);
                green = pixelsOnTheScreen(0x00FF00);
            }
            assertEquals(expected, Files.readString(dir.resolve("out")));
            assertEquals("", Files.readString(dir.resolve("err")));
            assertEquals(80 * 60, green, "the green image at x2 on the screen");
        } finally {
            process.destroyForcibly().waitFor();
        }
    }

    /**
     * show on a dummy opens its window where a display answers, without the property, as the
     * demo does; Escape closes it (a bare X server gives the window no close button), and show
     * then ends.
     */
    @Test
    void fromTheCommandLineShowOpensItsWindowAsTheDemoDoesAndEscapeClosesIt() throws Exception {
        assumeTrue(Xdotool.installed(), "xdotool is not installed (Debian package xdotool; scripts/install-deps.sh installs it)");
        Path image = greenImage();
        Process process = startMain(List.of(), Map.of(), "show", image.toString(), "dummy_40x30");
        try {
            String expected = image + " (20x15) shown on dummy_40x30 (40x30) as 40x30 at 0,0"
                    + " (dummy: shown in a window until you close it)\n";
            for (int i = 0; i < 300 && process.isAlive() && !Files.readString(dir.resolve("out")).equals(expected); i++) {
                Thread.sleep(100);
            }
            assertEquals(expected, Files.readString(dir.resolve("out")), Files.readString(dir.resolve("err")));
            assertTrue(process.isAlive(), "show waits for its window");
            // A click gives the window the keyboard where no window manager does.
            Xdotool.run("search", "--sync", "--name", "^dummy_40x30 \\(x", "mousemove", "--window", "%1", "10", "10",
                    "click", "1");
            Xdotool.run("key", "Escape");
            assertTrue(process.waitFor(30, TimeUnit.SECONDS), "show ends once Escape closed its window");
            assertEquals(0, process.exitValue(), Files.readString(dir.resolve("err")));
        } finally {
            process.destroyForcibly().waitFor();
        }
    }

    @Test
    void showReturnsOnceItsWindowIsClosed() throws Exception {
        Path image = greenImage();
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        CompletableFuture<String> show = CompletableFuture.supplyAsync(() -> {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            try (PrintStream out = new PrintStream(bytes, true, StandardCharsets.UTF_8)) {
                assertEquals(0, Show.run(List.of(image.toString(), "dummy_40x30"), out, Startup.AS_GIVEN));
            } catch (Exception e) {
                throw new AssertionError(e);
            }
            return bytes.toString(StandardCharsets.UTF_8);
        });
        JFrame[] windows = {};
        for (int i = 0; i < 300 && windows.length == 0; i++) {
            Thread.sleep(20);
            windows = windowsOf("dummy_40x30");
        }
        assertEquals(1, windows.length, "the window of show");
        Thread.sleep(300);
        assertFalse(show.isDone(), "show waits while its window is shown");
        JFrame window = windows[0];
        EventQueue.invokeAndWait(() -> window.dispatchEvent(new WindowEvent(window, WindowEvent.WINDOW_CLOSING)));
        String out = show.get(30, TimeUnit.SECONDS);
        assertTrue(out.endsWith(" (dummy: shown in a window until you close it)\n"), out);
    }

    @Test
    void aRecordingAskedForWinsOverTheWindow() throws Exception {
        Path folder = dir.resolve("frames");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        String out = runDemo("dummy_24x16", "--frames", "5").get(60, TimeUnit.SECONDS);
        assertTrue(out.startsWith("device dummy_24x16: 24x16, 0 bpp (dummy: each changed frame recorded into " + folder + ")\n"), out);
        assertTrue(out.contains("\n5 of 5 updates reported a change\n"), out);
        try (Stream<Path> files = Files.list(folder)) {
            assertEquals(5, files.filter(f -> f.getFileName().toString().matches("frame-[0-9]{6}\\.png")).count());
        }
        assertEquals(0, windowsOf("dummy_24x16").length);
    }
}
