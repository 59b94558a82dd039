package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Frame;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import javax.swing.JFrame;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.zarvo.pi.framebuffer.FrameBuffer;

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
                assertEquals(0, Demo.run(List.of(args), out));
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

    /**
     * The jar's own entry point makes the JVM headless, so that images draw without a display;
     * the demo undoes that for its window only where the display answers. A child JVM each, since
     * headless is fixed at AWT's first use.
     */
    @Test
    void fromTheCommandLineTheWindowOpensOnlyWhereADisplayAnswers() throws Exception {
        String shown = "device dummy_32x24: 32x24, 0 bpp (dummy: shown in a window, 60 frames/s)\n";
        String notShown = "device dummy_32x24: 32x24, 0 bpp (dummy: frames are compared, nothing is shown)\n";
        Object[][] cases = {
            {List.of(), System.getenv("DISPLAY"), shown},
            {List.of("-Djava.awt.headless=true"), System.getenv("DISPLAY"), notShown},
            {List.of(), ":65000", notShown},
            {List.of(), null, notShown},
        };
        for (Object[] c : cases) {
            List<String> command = new java.util.ArrayList<>(List.of(
                    Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                    "-cp", System.getProperty("java.class.path")));
            @SuppressWarnings("unchecked")
            List<String> options = (List<String>) c[0];
            command.addAll(options);
            command.addAll(List.of(Main.class.getName(), "demo", "dummy_32x24", "--frames", "20"));
            ProcessBuilder builder = new ProcessBuilder(command)
                    .redirectOutput(dir.resolve("out").toFile()).redirectError(dir.resolve("err").toFile());
            if (c[1] == null) builder.environment().remove("DISPLAY"); else builder.environment().put("DISPLAY", (String) c[1]);
            Process process = builder.start();
            assertTrue(process.waitFor(60, TimeUnit.SECONDS), "the demo ends");
            String out = Files.readString(dir.resolve("out"));
            String err = Files.readString(dir.resolve("err"));
            String name = options + " DISPLAY=" + c[1];
            assertEquals(0, process.exitValue(), name + ": " + err);
            assertEquals("", err, name);
            assertTrue(out.startsWith((String) c[2]), name + ": " + out);
            assertTrue(out.contains("\n20 of 20 updates reported a change\n"), name + ": " + out);
        }
    }

    @Test
    void aRecordingAskedForWinsOverTheWindow() throws Exception {
        Path folder = dir.resolve("frames");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        String out = runDemo("dummy_24x16", "--frames", "5").get(60, TimeUnit.SECONDS);
        assertTrue(out.startsWith("device dummy_24x16: 24x16, 0 bpp (dummy: each changed frame recorded into " + folder + ")\n"), out);
        assertTrue(out.contains("\n5 of 5 updates reported a change\n"), out);
        try (Stream<Path> files = Files.list(folder)) {
            assertEquals(5, files.count());
        }
        assertEquals(0, windowsOf("dummy_24x16").length);
    }
}
