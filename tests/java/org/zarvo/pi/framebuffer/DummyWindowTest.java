package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.Component;
import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Point;
import java.awt.Rectangle;
import java.awt.Robot;
import java.awt.Toolkit;
import java.awt.Window;
import java.awt.event.WindowEvent;
import java.awt.image.BufferedImage;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import javax.swing.JFrame;
import java.nio.file.Files;
import java.nio.file.Paths;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The window of a watched dummy device on a real X server (Xvfb, 1280x1024 at 24 bits, started by
 * the ctest command): its size, what it shows pixel for pixel as a screenshot reads it, and
 * closing it.
 */
class DummyWindowTest {

    /** A runtime without AWT's X11 part would only show as windows that never come. */
    @BeforeAll
    static void theRuntimeCanShowWindows() {
        assertTrue(Files.exists(Paths.get(System.getProperty("java.home"), "lib", "libawt_xawt.so")),
                "this Java runtime (" + System.getProperty("java.home") + ") has no X11 support: install its full"
                + " runtime, for example openjdk-17-jre beside openjdk-17-jdk-headless (scripts/install-deps.sh)");
    }

    @AfterEach
    void clearPropertyAndWindows() throws Exception {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        EventQueue.invokeAndWait(() -> Arrays.stream(Window.getWindows()).forEach(Window::dispose));
    }

    /** The displayable windows titled for the device, after the AWT thread's queue so far has run. */
    static List<JFrame> windowsOf(String deviceName) throws Exception {
        EventQueue.invokeAndWait(() -> { });
        return Arrays.stream(Window.getWindows())
                .filter(w -> w instanceof JFrame && w.isDisplayable()
                        && ((JFrame) w).getTitle().startsWith(deviceName + " (x"))
                .map(w -> (JFrame) w)
                .collect(Collectors.toList());
    }

    static JFrame windowOf(String deviceName) throws Exception {
        List<JFrame> windows = windowsOf(deviceName);
        assertEquals(1, windows.size(), "windows of " + deviceName);
        return windows.get(0);
    }

    static Component viewOf(JFrame window) {
        return window.getContentPane().getComponent(0);
    }

    @ParameterizedTest
    @CsvSource({
        "dummy_64x48,   window:3,  x3, 192, 144",
        "dummy_320x240, window,    x3, 960, 720",   // 960x720 is the comfortable limit
        "dummy_128x64,  window,    x7, 896, 448",
        "dummy_800x480, window,    x1, 800, 480",
        "dummy_1000x90, window,    x1, 1000, 90",
        "dummy_1280x1024, window,  x1, 1280, 1024", // the screen's size exactly
        "dummy_10x10,   window,    x32, 320, 320",  // the zoom's limit
        "dummy_1600x8,  window:1,  x1, 1600, 8",    // wider than the screen: as asked, not squeezed
        "dummy_1600x8,  window,    x1/2, 800, 4",   // wider than the screen: shrunk to fit
        "dummy_2000x1500, window,  x1/2, 1000, 750",
        "dummy_1281x30, window,    x1/2, 641, 15",  // the last column of pixels shown too
        "dummy_400x3100, window,   x1/4, 100, 775", // taller than the screen: by the height
    })
    void theWindowShowsTheFrameZoomed(String name, String value, String scale, int width, int height) throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, value);
        try (FrameBuffer fb = FrameBuffer.open(name)) {
            JFrame window = windowOf(name);
            assertEquals(name + " (" + scale + ")", window.getTitle());
            assertEquals(new Dimension(width, height), viewOf(window).getSize());
            assertEquals(viewOf(window).getSize(), window.getContentPane().getSize(), "nothing else in the window");
            assertTrue(window.isShowing());
            assertFalse(window.isResizable());
        }
        assertEquals(List.of(), windowsOf(name), "closing the device closes its window");
    }

    /**
     * Waits until the screen shows the frame (painting is asynchronous), then compares every
     * screen pixel of the view with the panel colour of the device pixel under it.
     */
    static void assertScreenShows(Component view, int[] frame, int width, int height, int zoom) throws Exception {
        Robot robot = new Robot();
        int[] wanted = new int[width * zoom * height * zoom];
        for (int y = 0; y < height * zoom; y++) {
            for (int x = 0; x < width * zoom; x++) {
                wanted[y * width * zoom + x] = DummyWatchTest.expectedColour(frame[y / zoom * width + x / zoom]);
            }
        }
        int[] shown = null;
        Rectangle area = null;
        for (int attempt = 0; attempt < 100; attempt++) {
            Toolkit.getDefaultToolkit().sync();
            robot.waitForIdle();
            area = new Rectangle(view.getLocationOnScreen(), view.getSize());
            BufferedImage screen = robot.createScreenCapture(area);
            shown = screen.getRGB(0, 0, area.width, area.height, null, 0, area.width);
            for (int i = 0; i < shown.length; i++) shown[i] &= 0xFFFFFF;
            if (Arrays.equals(wanted, shown)) return;
            Thread.sleep(50);
        }
        int[] last = shown;
        int first = Arrays.mismatch(wanted, last);
        long wrong = java.util.stream.IntStream.range(0, last.length).filter(i -> wanted[i] != last[i]).count();
        throw new AssertionError(wrong + " of " + last.length + " screen pixels of the view at (" + area.x + ", "
                + area.y + ") differ; the first at ("
                + first % (width * zoom) + ", " + first / (width * zoom) + "): "
                + String.format("%06X instead of %06X", last[first], wanted[first]));
    }

    @Test
    void aScreenshotEqualsEachChangedFrameInPanelColours() throws Exception {
        int width = 40;
        int height = 30;
        int zoom = 3;
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:" + zoom);
        try (FrameBuffer fb = FrameBuffer.open("dummy_40x30")) {
            Component view = viewOf(windowOf("dummy_40x30"));
            assertScreenShows(view, new int[width * height], width, height, zoom);

            int[] first = DummyWatchTest.randomFrame(7, width * height);
            assertTrue(fb.update(first));
            assertScreenShows(view, first, width, height, zoom);

            int[] shortFrame = DummyWatchTest.randomFrame(8, width * 5 + 3);
            assertTrue(fb.update(shortFrame));
            int[] second = first.clone();
            System.arraycopy(shortFrame, 0, second, 0, shortFrame.length);
            assertScreenShows(view, second, width, height, zoom);

            BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
            int[] third = DummyWatchTest.randomFrame(9, width * height);
            image.setRGB(0, 0, width, height, third, 0, width);
            assertTrue(fb.update(image));
            assertScreenShows(view, third, width, height, zoom);
        }
    }

    /**
     * A frame larger than the screen, shown at a third of its size: each screen pixel the
     * average of its 3x3 device pixels, here squares of one colour each (and the squares cut
     * short at the right and bottom edges), so the average is that colour exactly.
     */
    @Test
    void aFrameLargerThanTheScreenIsShownShrunkEachScreenPixelItsSquaresAverage() throws Exception {
        int width = 2600;
        int height = 41;
        int shrink = 3;
        int shownWidth = 867;
        int shownHeight = 14;
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window");
        try (FrameBuffer fb = FrameBuffer.open("dummy_2600x41")) {
            JFrame window = windowOf("dummy_2600x41");
            assertEquals("dummy_2600x41 (x1/3)", window.getTitle());
            moveTo(window, 0, 0);
            int[] squares = DummyWatchTest.randomFrame(11, shownWidth * shownHeight);
            int[] frame = new int[width * height];
            for (int i = 0; i < frame.length; i++) {
                frame[i] = squares[i / width / shrink * shownWidth + i % width / shrink];
            }
            assertTrue(fb.update(frame));
            assertScreenShows(viewOf(window), squares, shownWidth, shownHeight, 1);
        }
    }

    /**
     * Run in a child JVM: its main thread holds a lock that a task queued on the AWT thread
     * waits for, and meanwhile opens a watched dummy and pushes a frame, as a program may do
     * unwatched. Prints "opened" once the open and the update returned under the lock, then
     * "shown 1" once the window came up after the lock was let go.
     */
    public static final class OpensUnderALockAnAwtTaskWaitsFor {
        public static void main(String[] args) throws Exception {
            Object lock = new Object();
            java.util.concurrent.CountDownLatch awtWaits = new java.util.concurrent.CountDownLatch(1);
            FrameBuffer fb;
            synchronized (lock) {
                EventQueue.invokeLater(() -> {
                    awtWaits.countDown();
                    synchronized (lock) {
                        lock.notifyAll();
                    }
                });
                awtWaits.await();
                fb = FrameBuffer.open("dummy_24x16");
                fb.update(DummyWatchTest.randomFrame(4, 24 * 16));
                System.out.println("opened");
            }
            List<JFrame> windows = List.of();
            for (int i = 0; i < 500 && windows.isEmpty(); i++) {
                windows = windowsOf("dummy_24x16");
                Thread.sleep(10);
            }
            System.out.println("shown " + windows.size());
            fb.close();
        }
    }

    @Test
    void openingUnderALockThatAQueuedAwtTaskWaitsForDoesNotHang() throws Exception {
        java.nio.file.Path out = Files.createTempFile("under-a-lock", ".out");
        try {
            Process process = new ProcessBuilder(
                    Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                    "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                    "-D" + FrameBuffer.DUMMY_PROPERTY + "=window:2",
                    "-cp", System.getProperty("java.class.path"), OpensUnderALockAnAwtTaskWaitsFor.class.getName())
                    .redirectOutput(out.toFile()).redirectError(ProcessBuilder.Redirect.INHERIT).start();
            boolean ended = process.waitFor(30, java.util.concurrent.TimeUnit.SECONDS);
            if (!ended) process.destroyForcibly();
            assertTrue(ended, "the program hung, having printed: '" + Files.readString(out) + "'");
            assertEquals(0, process.exitValue());
            assertEquals("opened\nshown 1\n", Files.readString(out));
        } finally {
            Files.delete(out);
        }
    }

    /**
     * Updates never wait for the AWT thread: with it held up, a run of updates still returns,
     * and once it is free the window shows the last of them (the ones between are skipped).
     */
    @Test
    void updatesGoOnWhileTheAwtThreadIsBusyAndTheLastFrameIsShown() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        try (FrameBuffer fb = FrameBuffer.open("dummy_30x20")) {
            Component view = viewOf(windowOf("dummy_30x20"));
            java.util.concurrent.CountDownLatch busy = new java.util.concurrent.CountDownLatch(1);
            java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
            EventQueue.invokeLater(() -> {
                busy.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            busy.await();
            int[] last = null;
            try {
                for (int i = 0; i < 200; i++) {
                    last = DummyWatchTest.randomFrame(100 + i, 600);
                    assertTrue(fb.update(last));
                }
            } finally {
                release.countDown();
            }
            assertScreenShows(view, last, 30, 20, 2);
        }
    }

    /** A Swing program opens and updates on the AWT thread itself. */
    @Test
    void aDeviceOpenedOnTheAwtThreadGetsItsWindow() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        FrameBuffer[] opened = new FrameBuffer[1];
        int[] frame = DummyWatchTest.randomFrame(5, 48);
        EventQueue.invokeAndWait(() -> {
            try {
                opened[0] = FrameBuffer.open("dummy_8x6");
                assertTrue(opened[0].update(frame));
            } catch (FrameBufferException e) {
                throw new AssertionError(e);
            }
        });
        try (FrameBuffer fb = opened[0]) {
            assertScreenShows(viewOf(windowOf("dummy_8x6")), frame, 8, 6, 2);
        }
    }

    @Test
    void closingTheWindowLeavesTheDeviceWorking() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        try (FrameBuffer fb = FrameBuffer.open("dummy_20x10")) {
            JFrame window = windowOf("dummy_20x10");
            EventQueue.invokeAndWait(() -> window.dispatchEvent(new WindowEvent(window, WindowEvent.WINDOW_CLOSING)));
            assertEquals(List.of(), windowsOf("dummy_20x10"), "the window is gone");
            int[] frame = DummyWatchTest.randomFrame(3, 200);
            assertTrue(fb.update(frame));
            assertFalse(fb.update(frame.clone()));
            frame[199] ^= 1 << 23;
            assertTrue(fb.update(frame));
            assertEquals(List.of(), windowsOf("dummy_20x10"), "updates do not bring it back");

            // The next device gets a window of its own again, working as the first did.
            try (FrameBuffer next = FrameBuffer.open("dummy_20x10")) {
                assertTrue(next.update(frame));
                assertScreenShows(viewOf(windowOf("dummy_20x10")), frame, 20, 10, 2);
            }
        }
    }

    /**
     * Run in a child JVM: shows a dummy, pushes a frame and returns from main with the device
     * open; with the argument "worker", a thread of the program goes on pushing for a second
     * first, and says whether the window was still shown meanwhile.
     */
    public static final class EndsUnclosed {
        public static void main(String[] args) throws Exception {
            FrameBuffer fb = FrameBuffer.open("dummy_16x16");
            fb.update(DummyWatchTest.randomFrame(1, 256));
            System.out.println("shown " + windowsOf("dummy_16x16").size());
            if (args.length == 0) return;
            Thread worker = new Thread(() -> {
                try {
                    for (int i = 0; i < 20; i++) {
                        fb.update(DummyWatchTest.randomFrame(i, 256));
                        Thread.sleep(50);
                    }
                    System.out.println("shown after main " + windowsOf("dummy_16x16").size());
                } catch (Exception e) {
                    throw new AssertionError(e);
                }
            });
            worker.start();
        }
    }

    /** The program ends where it would unwatched: once its own threads are done, the device still open. */
    @ParameterizedTest
    @CsvSource({"'', 'shown 1\n'", "worker, 'shown 1\nshown after main 1\n'"})
    void aProgramThatEndsWithoutClosingEndsAsItWouldUnwatched(String argument, String output) throws Exception {
        java.nio.file.Path out = Files.createTempFile("ends-unclosed", ".out");
        try {
            List<String> command = new java.util.ArrayList<>(List.of(
                    Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                    "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                    "-D" + FrameBuffer.DUMMY_PROPERTY + "=window", "-Dsun.java2d.uiScale=1",
                    "-cp", System.getProperty("java.class.path"), EndsUnclosed.class.getName()));
            if (!argument.isEmpty()) command.add(argument);
            Process process = new ProcessBuilder(command).redirectOutput(out.toFile())
                    .redirectError(ProcessBuilder.Redirect.INHERIT).start();
            boolean ended = process.waitFor(30, java.util.concurrent.TimeUnit.SECONDS);
            if (!ended) process.destroyForcibly();
            assertTrue(ended, "the program did not end: " + Files.readString(out));
            assertEquals(0, process.exitValue());
            assertEquals(output, Files.readString(out));
        } finally {
            Files.delete(out);
        }
    }

    /** A window keeps copies of the frame: copies that do not fit are said in one line, and the frames go on. */
    @Test
    void aWindowTooLargeForTheHeapIsSaidAndTheFramesGoOn() throws Exception {
        java.nio.file.Path out = Files.createTempFile("too-large", ".out");
        java.nio.file.Path err = Files.createTempFile("too-large", ".err");
        try {
            // 2.56 million pixels: the probe's own frame is 10 MB, the window's copies 40 MB more.
            Process process = new ProcessBuilder(
                    Paths.get(System.getProperty("java.home"), "bin", "java").toString(), "-Xmx40m",
                    "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                    "-D" + FrameBuffer.DUMMY_PROPERTY + "=window:1",
                    "-cp", System.getProperty("java.class.path"), DummyWatchProbe.class.getName(), "dummy_1600x1600")
                    .redirectOutput(out.toFile()).redirectError(err.toFile()).start();
            assertTrue(process.waitFor(60, java.util.concurrent.TimeUnit.SECONDS));
            assertEquals(0, process.exitValue(), Files.readString(err));
            assertEquals("dummy_1600x1600 changed 2 of 3\n", Files.readString(out));
            assertEquals("piframebuffer: no window for dummy_1600x1600 (-Dorg.zarvo.pi.framebuffer.dummy=window:1): "
                    + "the heap has no room for the window's copies of its frame (a larger -Xmx makes it); "
                    + "its frames go on unwatched\n", Files.readString(err));
        } finally {
            Files.delete(out);
            Files.delete(err);
        }
    }

    /**
     * Moves a shown window and waits until the X server has it there. Without a window manager
     * the server's late answer to the window's first placement can still arrive after a move and
     * put AWT's idea of the window back where it was mapped, so the move is made again until the
     * place holds.
     */
    static void moveTo(JFrame window, int x, int y) throws Exception {
        Robot robot = new Robot();
        Point wanted = new Point(x, y);
        int held = 0;
        for (int attempt = 0; attempt < 100 && held < 3; attempt++) {
            EventQueue.invokeAndWait(() -> {
                if (!window.getLocation().equals(wanted)) window.setLocation(wanted);
            });
            Toolkit.getDefaultToolkit().sync();
            robot.waitForIdle();
            Thread.sleep(50);
            Point[] now = new Point[1];
            EventQueue.invokeAndWait(() -> now[0] = window.getLocationOnScreen());
            held = now[0].equals(wanted) ? held + 1 : 0;
        }
        assertEquals(3, held, "the window did not stay at " + wanted);
    }

    @Test
    void twoDevicesHaveAWindowEach() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:4");
        try (FrameBuffer a = FrameBuffer.open("dummy_12x8"); FrameBuffer b = FrameBuffer.open("dummy_12x8")) {
            List<JFrame> windows = windowsOf("dummy_12x8");
            assertEquals(2, windows.size());
            // Side by side they may overlap: move them apart so each can be read from the screen.
            moveTo(windows.get(0), 0, 0);
            moveTo(windows.get(1), 200, 0);
            int[] red = new int[96];
            Arrays.fill(red, 0xFF0000);
            int[] grey = new int[96];
            Arrays.fill(grey, 0x7F7F7F);
            assertTrue(a.update(red));
            assertTrue(b.update(grey));
            // Which window is whose follows from the order they opened in.
            assertScreenShows(viewOf(windows.get(0)), red, 12, 8, 4);
            assertScreenShows(viewOf(windows.get(1)), grey, 12, 8, 4);
            a.close();
            assertEquals(1, windowsOf("dummy_12x8").size(), "closing one device closes its window only");
            assertNotNull(b.toString());
        }
    }
}
