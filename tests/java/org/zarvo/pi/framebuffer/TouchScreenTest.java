package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The touch API without a touch controller: scripted events through poll and a listener, a
 * dummy that is not watched, the refusals of devices that are none, finding the panel's
 * touchscreen in a sysfs tree, and the calibration files.
 */
class TouchScreenTest {

    @TempDir
    Path root;

    private static final List<TouchEvent> STROKE = Arrays.asList(
            new TouchEvent(TouchEvent.Type.PRESS, 0, 10, 20, 0, 1),
            new TouchEvent(TouchEvent.Type.MOVE, 0, 11, 22, 0, 2),
            new TouchEvent(TouchEvent.Type.RELEASE, 0, 11, 22, 0, 3));

    @Test
    void scriptedEventsComeThroughPollThenNone() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.scripted(fb, STROKE)) {
            List<TouchEvent> got = new ArrayList<>();
            for (TouchEvent e; (e = touch.poll(10_000)) != null; ) got.add(e);
            assertEquals(STROKE, got);
            assertEquals(320, touch.getWidth());
            assertEquals(TouchMatrix.IDENTITY, touch.getMatrix());
        }
    }

    @Test
    void scriptedEventsComeToAListenerAndPollIsRefusedMeanwhile() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.scripted(fb, STROKE)) {
            List<TouchEvent> got = new ArrayList<>();
            CountDownLatch all = new CountDownLatch(STROKE.size());
            touch.setListener(e -> {
                synchronized (got) {
                    got.add(e);
                }
                all.countDown();
            });
            IllegalStateException e = assertThrows(IllegalStateException.class, () -> touch.poll(0));
            assertTrue(e.getMessage().contains("poll or listen"), e.getMessage());
            assertTrue(all.await(10, TimeUnit.SECONDS), "the listener had " + got);
            synchronized (got) {
                assertEquals(STROKE, got);
            }
        }
    }

    /** An unwatched dummy has no mouse: said once on standard error, and poll gives nothing. */
    @Test
    void unwatchedDummyHasNoTouches() throws Exception {
        PrintStream err = System.err;
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        System.setErr(new PrintStream(said, true, "UTF-8"));
        try (FrameBuffer fb = FrameBuffer.open("dummy_64x48"); TouchScreen touch = TouchScreen.open(fb)) {
            assertNull(touch.poll(50));
            assertEquals("mouse", touch.getName());
        } finally {
            System.setErr(err);
        }
        String text = new String(said.toByteArray(), StandardCharsets.UTF_8);
        assertTrue(text.contains("no touches for dummy_64x48") && text.contains("=window"), text);
    }

    /** Neither a window's zoom nor any other map: an unwatched dummy's screen says it has no touches. */
    @Test
    void unwatchedDummySaysItsSourceIsNone() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_64x48"); TouchScreen touch = TouchScreen.open(fb)) {
            assertTrue(touch.getCalibrationSource().startsWith("none: an unwatched dummy has no touches"),
                    touch.getCalibrationSource());
        }
    }

    /** What a listener throws, on each event: said once on standard error, and every event still comes to it. */
    @Test
    void aThrowingListenerKeepsGettingTheEvents() throws Exception {
        Throwable[] thrown = {new Error("boom"), new RuntimeException("boom"), new StackOverflowError("boom")};
        for (Throwable t : thrown) {
            PrintStream err = System.err;
            ByteArrayOutputStream said = new ByteArrayOutputStream();
            List<TouchEvent> got = new ArrayList<>();
            CountDownLatch all = new CountDownLatch(STROKE.size());
            try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.scripted(fb, STROKE)) {
                System.setErr(new PrintStream(said, true, "UTF-8"));
                touch.setListener(e -> {
                    synchronized (got) {
                        got.add(e);
                    }
                    all.countDown();
                    if (t instanceof Error) throw (Error) t;
                    throw (RuntimeException) t;
                });
                assertTrue(all.await(10, TimeUnit.SECONDS), t + ": the listener had " + got);
            } finally {
                System.setErr(err);
            }
            synchronized (got) {
                assertEquals(STROKE, got, t.toString());
            }
            String text = new String(said.toByteArray(), StandardCharsets.UTF_8);
            assertEquals(1, text.split("threw at", -1).length - 1, t + ": " + text);
            assertTrue(text.contains(t.getClass().getName() + ": boom"), text);
        }
    }

    /** A listener stopped by the panel's failure leaves the events to poll, which throws the failure. */
    @Test
    void aListenerThatStopsLeavesThePanelToPoll() throws Exception {
        TouchEvent only = STROKE.get(0);
        TouchScreen.Source failing = new TouchScreen.Source() {
            private boolean given;

            @Override
            public synchronized void read(long timeoutMillis, List<TouchEvent> out) throws IOException {
                if (given) throw new IOException("the device went away");
                given = true;
                out.add(only);
            }

            @Override
            public void close() {
            }
        };
        PrintStream err = System.err;
        System.setErr(new PrintStream(new ByteArrayOutputStream(), true, "UTF-8"));
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.ofSource(fb, failing)) {
            CountDownLatch one = new CountDownLatch(1);
            touch.setListener(e -> one.countDown());
            assertTrue(one.await(10, TimeUnit.SECONDS));
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            IOException failure = null;
            while (failure == null && System.nanoTime() < end) {
                try {
                    touch.poll(10);
                } catch (IllegalStateException listening) {
                    Thread.sleep(10);
                } catch (IOException e) {
                    failure = e;
                }
            }
            assertTrue(failure != null && failure.getMessage().equals("the device went away"), "poll never took over: " + failure);
        } finally {
            System.setErr(err);
        }
    }

    /**
     * Close wakes a poll waiting on a dummy's mouse at once, and a closed mouse takes no more
     * events (a window that still had it would fill its queue).
     */
    @Test
    void closeWakesAPollOnTheDummysMouseAndStopsItsQueue() throws Exception {
        PrintStream err = System.err;
        System.setErr(new PrintStream(new ByteArrayOutputStream(), true, "UTF-8"));
        try (FrameBuffer fb = FrameBuffer.open("dummy_64x48")) {
            TouchScreen touch = TouchScreen.open(fb);
            TouchEvent[] got = {STROKE.get(0)};
            Thread poller = new Thread(() -> {
                try {
                    got[0] = touch.poll(120_000);
                } catch (IOException | InterruptedException e) {
                    throw new AssertionError(e);
                }
            });
            poller.start();
            while (poller.getState() != Thread.State.TIMED_WAITING && poller.isAlive()) Thread.sleep(5);
            touch.close();
            // Far below the poll's own two minutes: only close can have ended it.
            poller.join(60_000);
            assertTrue(!poller.isAlive() && got[0] == null, "the poll went on after close: " + got[0]);
        } finally {
            System.setErr(err);
        }
        WindowMouse mouse = new WindowMouse();
        mouse.close();
        mouse.pressed(1, 2);
        mouse.released(3, 4);
        List<TouchEvent> read = new ArrayList<>();
        mouse.read(0, read);
        assertEquals(new ArrayList<TouchEvent>(), read);
    }

    @Test
    void devicesThatAreNoTouchscreensAreRefusedByName() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240")) {
            String[][] cases = {
                {"/dev/null", "/dev/null is no input event device"},
                {root.resolve("event9").toString(), "event9 does not exist"},
                {"No Such Panel", "no touchscreen is named \"No Such Panel\""},
            };
            for (String[] c : cases) {
                IOException e = assertThrows(IOException.class, () -> TouchScreen.open(fb, c[0]));
                assertTrue(e.getMessage().contains(c[1]), e.getMessage());
            }
        }
    }

    /** The messages of the errno values an open meets. */
    @Test
    void openFailuresSayWhatToDo() {
        assertEquals(AccessAdvice.inputAccessProblem(java.nio.file.Paths.get("/dev/input/event0"), Machine.THIS),
                TouchDevice.openFailure("/dev/input/event0", 13, false), "the node's owner, group and mode, and their fix");
        assertTrue(TouchDevice.openFailure("/dev/input/event0", 16, true).contains("another program has grabbed"));
        assertTrue(TouchDevice.openFailure("/dev/input/event0", 19, false).contains("no device behind it"));
    }

    /** A tree as the kernel lays it out for an SPI panel with its XPT2046 on the next chip select. */
    private void spiPanel(int event, String bus, String name, String props, String abs) throws IOException {
        spiPanel(event, bus, name, props, abs, BTN_TOUCH_64);
    }

    /** BTN_TOUCH (0x14a) alone, as a 64-bit and a 32-bit kernel write the key bitmap. */
    private static final String BTN_TOUCH_64 = "400 0 0 0 0 0";
    private static final String BTN_TOUCH_32 = "400 0 0 0 0 0 0 0 0 0 0";

    private void spiPanel(int event, String bus, String name, String props, String abs, String keys) throws IOException {
        // The bitmaps here are a 64-bit kernel's, whose addresses say so: without them a 32-bit
        // JVM (an armhf board's) would take its own word size for the kernel's.
        Path kallsyms = root.resolve("proc/kallsyms");
        if (!Files.exists(kallsyms)) {
            Files.createDirectories(kallsyms.getParent());
            Files.write(kallsyms, "ffffffc008000000 T _text\n".getBytes(StandardCharsets.UTF_8));
        }
        Path input = Files.createDirectories(root.resolve("sys/devices/platform/soc/" + bus + "/input/input" + event));
        Files.createDirectories(input.resolve("capabilities"));
        Files.write(input.resolve("name"), (name + "\n").getBytes(StandardCharsets.UTF_8));
        Files.write(input.resolve("properties"), (props + "\n").getBytes(StandardCharsets.UTF_8));
        Files.write(input.resolve("capabilities/abs"), (abs + "\n").getBytes(StandardCharsets.UTF_8));
        Files.write(input.resolve("capabilities/key"), (keys + "\n").getBytes(StandardCharsets.UTF_8));
        Files.createSymbolicLink(input.resolve("device"), input.getParent().getParent());
        Path entry = Files.createDirectories(root.resolve("sys/class/input/event" + event));
        Files.createSymbolicLink(entry.resolve("device"), input);
        Files.createDirectories(root.resolve("dev/input"));
        Files.write(root.resolve("dev/input/event" + event), new byte[0]);
    }

    @Test
    void theTouchscreenOnThePanelsBusIsThePanels() throws IOException {
        Files.createDirectories(root.resolve("sys/devices/platform/soc/spi0/spi0.0"));
        Files.createDirectories(root.resolve("sys/class/graphics/fb1"));
        Files.createSymbolicLink(root.resolve("sys/class/graphics/fb1/device"), root.resolve("sys/devices/platform/soc/spi0/spi0.0"));
        spiPanel(0, "i2c1/1-0038", "generic ft5x06 (79)", "2", "260800000000003");  // one 64-bit word: MT slot, X, Y, tracking id
        spiPanel(1, "spi0/spi0.1", "ADS7846 Touchscreen", "0", "1000003");       // X, Y, pressure; no direct property
        spiPanel(2, "usb1/1-1", "Logitech USB Keyboard", "0", "0", "ffffffefffff 0 0 0");
        spiPanel(3, "usb1/1-2", "Touchpad", "1", "3", "420 10000 0 0 0 0");     // finger tool, touch, left button
        List<TouchDeviceInfo> found = TouchDeviceInfo.list(root);
        assertEquals(2, found.size(), found.toString());
        TouchDeviceInfo ft = found.get(0);
        TouchDeviceInfo ads = found.get(1);
        assertEquals("/dev/input/event1", ads.getPath());
        assertEquals("ADS7846 Touchscreen", ads.getName());
        assertTrue(ads.hasPressure() && !ads.isMultiTouch());
        assertTrue(ft.isMultiTouch() && !ft.hasPressure());
        assertSame(ads, TouchDeviceInfo.forFramebuffer("/dev/fb1", found, root));
        // Another framebuffer (HDMI, no bus in common) has no touchscreen of its own among two.
        assertNull(TouchDeviceInfo.forFramebuffer("/dev/fb0", found, root));
        // A DRM card (and its connector) on that bus has it as well.
        new FakeSystem(root).drmCard(1, 2, "soc/spi0/spi0.0", "SPI-1");
        assertSame(ads, TouchDeviceInfo.forFramebuffer("/dev/dri/card1", found, root));
        assertSame(ads, TouchDeviceInfo.forFramebuffer("/dev/dri/card1:SPI-1", found, root));
        assertNull(TouchDeviceInfo.forFramebuffer("/dev/dri/card0", found, root));
        // The only touchscreen there is belongs to any panel.
        assertSame(ft, TouchDeviceInfo.forFramebuffer("/dev/fb0", found.subList(0, 1), root));
    }

    /**
     * What udev calls a touchscreen among devices with absolute X and Y: BTN_TOUCH or the direct
     * property, unless a pen or stylus makes it a tablet, a finger tool without the property a
     * touchpad, or a left button a mouse.
     */
    @Test
    void touchscreensAreWhatUdevCallsTouchscreens() throws IOException {
        String[][] cases = {
            // name, properties, abs, key bitmap (64-bit kernel), whether it is a touchscreen
            {"ADS7846 Touchscreen", "0", "1000003", BTN_TOUCH_64, "yes"},   // the kernel's ads7846: no direct property
            {"Direct Without Keys", "2", "3", "0", "yes"},
            {"Pen Tablet", "0", "1000003", "c01 0 0 0 0 0", "no"},           // pen tool, touch, stylus
            {"Pen Display", "2", "1000003", "c01 0 0 0 0 0", "no"},
            {"Touchpad", "1", "3", "420 10000 0 0 0 0", "no"},
            {"Touch Monitor In Mouse Mode", "0", "3", "10000 0 0 0 0", "no"},
            {"Bare Axes", "0", "3", "0", "no"},
            {"Touch Without Axes", "2", "0", BTN_TOUCH_64, "no"},
        };
        List<String> expected = new ArrayList<>();
        for (int i = 0; i < cases.length; i++) {
            String[] c = cases[i];
            spiPanel(i, "spi0/spi0." + i, c[0], c[1], c[2], c[3]);
            if (c[4].equals("yes")) expected.add(c[0]);
        }
        List<String> found = new ArrayList<>();
        for (TouchDeviceInfo info : TouchDeviceInfo.list(root)) found.add(info.getName());
        assertEquals(expected, found);
    }

    /**
     * A 32-bit kernel (its addresses eight digits wide) writes the key bitmap in twice as many
     * words; a 64-bit kernel under a 32-bit program does not.
     */
    @Test
    void keyBitmapsOfEitherKernelWordSize() throws IOException {
        Files.createDirectories(root.resolve("proc"));
        Files.write(root.resolve("proc/kallsyms"), "c0008000 T _text\n".getBytes(StandardCharsets.UTF_8));
        spiPanel(0, "spi0/spi0.1", "ADS7846 Touchscreen", "0", "1000003", BTN_TOUCH_32);
        spiPanel(1, "spi0/spi0.2", "KEY_ISO Button Board", "0", "3", BTN_TOUCH_64);  // bit 170 on 32 bits
        assertEquals(List.of("/dev/input/event0"), paths(TouchDeviceInfo.list(root)));
        Files.write(root.resolve("proc/kallsyms"), "ffffffc008000000 T _text\n".getBytes(StandardCharsets.UTF_8));
        assertEquals(List.of("/dev/input/event1"), paths(TouchDeviceInfo.list(root)));
    }

    private static List<String> paths(List<TouchDeviceInfo> touchscreens) {
        List<String> paths = new ArrayList<>();
        for (TouchDeviceInfo info : touchscreens) paths.add(info.getPath());
        return paths;
    }

    /** A 32-bit kernel writes the same bitmap in 32-bit words: the MT slot bit is in the second. */
    @Test
    void bitmapsOf32BitKernels() throws IOException {
        spiPanel(4, "i2c1/1-0038", "EP0110M09", "2", "2608000 3");
        assertTrue(TouchDeviceInfo.list(root).get(0).isMultiTouch());
    }

    /** fbtft reports its rotate= in sysfs, in degrees; the property overrides it, and must be an angle. */
    @Test
    void rotationComesFromTheFramebufferOrTheProperty() throws IOException {
        Machine machine = Machine.under(root);
        Files.createDirectories(root.resolve("sys/class/graphics/fb1"));
        Files.write(root.resolve("sys/class/graphics/fb1/rotate"), "90\n".getBytes(StandardCharsets.UTF_8));
        assertEquals(90, PanelRotation.of("/dev/fb1", machine));
        assertEquals(0, PanelRotation.of("/dev/fb0", machine), "no rotate attribute");
        assertEquals(0, PanelRotation.of("dummy_320x240", machine));
        try {
            System.setProperty(TouchScreen.ROTATE_PROPERTY, "270");
            assertEquals(270, PanelRotation.of("/dev/fb1", machine));
            System.setProperty(TouchScreen.ROTATE_PROPERTY, "45");
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> PanelRotation.of("/dev/fb1", machine));
            assertTrue(e.getMessage().contains("use 0, 90, 180 or 270"), e.getMessage());
        } finally {
            System.clearProperty(TouchScreen.ROTATE_PROPERTY);
        }
    }

    /**
     * A DRM panel driver takes its rotation from the device tree (the fbdev emulation's own
     * rotate stays 0): its card, and its emulation through the device both share, get the turn
     * fbtft's rotate= of the same angle gets; a node without the property, or with a value the
     * drivers refuse, is unturned, and so is panel-mipi-dbi's, which never reads it. The property
     * still overrides.
     */
    @Test
    void drmPanelsAreTurnedByTheirDeviceTreeRotationAsFbtftByItsRotate() throws IOException {
        FakeSystem system = new FakeSystem(root);
        Machine machine = Machine.under(root);
        Object[][] cases = {
            // device tree rotation (null: none), degrees expected
            {90L, 90}, {270L, 270}, {180L, 180}, {0L, 0}, {null, 0}, {45L, 0}, {0x5A000000L, 0},
        };
        for (int i = 0; i < cases.length; i++) {
            Long property = (Long) cases[i][0];
            int expected = (Integer) cases[i][1];
            String spi = "soc/spi0/spi0." + i;
            system.framebuffer(10 + i, "ili9341drmfb", 320, 240, 16).file("/sys/class/graphics/fb" + (10 + i) + "/rotate", "0\n");
            system.drmCard(10 + i, 10 + i, spi, "SPI-1");
            if (property != null) system.deviceTreeU32(spi, "soc/spi@7e204000/display@" + i, "rotation", property);
            system.framebuffer(30 + i, "fb_ili9341", 320, 240, 16).file("/sys/class/graphics/fb" + (30 + i) + "/rotate", expected + "\n");
            TouchMatrix fbtft = TouchMatrix.rotation(PanelRotation.of("/dev/fb" + (30 + i), machine));
            String what = "rotation " + property;
            assertEquals(expected, PanelRotation.of("/dev/fb" + (10 + i), machine), what + " of an emulation");
            assertEquals(expected, PanelRotation.of("/dev/dri/card" + (10 + i), machine), what + " of a card");
            assertEquals(expected, PanelRotation.of("/dev/dri/card" + (10 + i) + ":SPI-1", machine), what + " of a connector");
            assertEquals(fbtft, TouchMatrix.rotation(PanelRotation.of("/dev/dri/card" + (10 + i), machine)), what);
        }
        // fbtft's own node may carry a rotation too (overlays set both): fbtft's rotate decides.
        system.framebuffer(50, "fb_ili9341", 320, 240, 16).file("/sys/class/graphics/fb50/rotate", "180\n");
        system.deviceTreeU32("soc/spi1/spi1.0", "soc/spi@7e215080/display@0", "rotation", 90);
        Files.createSymbolicLink(root.resolve("sys/class/graphics/fb50/device"), root.resolve("sys/devices/platform/soc/spi1/spi1.0"));
        assertEquals(180, PanelRotation.of("/dev/fb50", machine));
        // panel-mipi-dbi's command file turns its picture; the driver reads no rotation.
        system.framebuffer(51, "panel-mipi-dbid", 320, 240, 16).drmCard(51, 51, "soc/spi1/spi1.1", "SPI-1")
                .deviceTreeU32("soc/spi1/spi1.1", "soc/spi@7e215080/display@1", "rotation", 90);
        Files.createDirectories(root.resolve("sys/bus/spi/drivers/panel-mipi-dbi-spi"));
        Files.createSymbolicLink(root.resolve("sys/devices/platform/soc/spi1/spi1.1/driver"),
                root.resolve("sys/bus/spi/drivers/panel-mipi-dbi-spi"));
        assertEquals(0, PanelRotation.of("/dev/fb51", machine));
        assertEquals(0, PanelRotation.of("/dev/dri/card51", machine));
        // DRM's ili9341 turns the other way round from fb_ili9341 at a quarter turn.
        Files.createDirectories(root.resolve("sys/bus/spi/drivers/ili9341"));
        int[][] ili9341 = {{90, 270}, {270, 90}, {180, 180}};
        for (int i = 0; i < ili9341.length; i++) {
            String spi = "soc/spi1/spi1." + (2 + i);
            system.framebuffer(52 + i, "ili9341drmfb", 320, 240, 16).drmCard(52 + i, 52 + i, spi, "SPI-1")
                    .deviceTreeU32(spi, "soc/spi@7e215080/display@" + (2 + i), "rotation", ili9341[i][0]);
            Files.createSymbolicLink(root.resolve("sys/devices/platform/" + spi + "/driver"),
                    root.resolve("sys/bus/spi/drivers/ili9341"));
            assertEquals(ili9341[i][1], PanelRotation.of("/dev/fb" + (52 + i), machine), "ili9341 " + ili9341[i][0]);
            assertEquals(ili9341[i][1], PanelRotation.of("/dev/dri/card" + (52 + i), machine), "ili9341 " + ili9341[i][0]);
        }
        try {
            System.setProperty(TouchScreen.ROTATE_PROPERTY, "0");
            assertEquals(0, PanelRotation.of("/dev/dri/card10", machine));
        } finally {
            System.clearProperty(TouchScreen.ROTATE_PROPERTY);
        }
    }

    /**
     * The calibration files: what is read from them, in one table with what is refused and why;
     * a saved file reads back, and a save keeps the filter line of the file it replaces and
     * writes through no link left beside it.
     */
    @Test
    void calibrationFilesReadBackAndSayWhatIsWrong() throws IOException {
        Path file = root.resolve("touch-ADS7846_Touchscreen.conf");
        TouchMatrix matrix = TouchMatrix.of(0, -1.1, 1.05, 1.08, 0, -0.04);
        TouchScreen.saveCalibration(file, matrix, "calibrated for /dev/fb1 320x240");
        TouchCalibration read = TouchCalibration.read(file);
        assertEquals(matrix, read.matrix);
        assertNull(read.filter);
        assertEquals("touch-ADS7846_Touchscreen.conf", TouchCalibration.fileName("ADS7846 Touchscreen"));
        assertEquals("touch-generic_ft5x06__79_.conf", TouchCalibration.fileName("generic ft5x06 (79)"));
        String[][] cases = {
            // the file, then what is read (the filter: on, off or none) or the refusal's words
            {"matrix = 1 0 0 0 1 0  # by hand\nfilter = off\n", "off"},
            {"MATRIX = 1 0 0 0 1 0\nFilter = ON\n", "on"},
            {"matrix = 1 0 0 0 1 0\nfilter = Off\n", "off"},
            {"\uFEFFmatrix = 1 0 0 0 1 0\n", "none"},
            {"\uFEFF# a comment first\r\nmatrix = 1 0 0 0 1 0\r\nfilter = on\r\n", "on"},
            {"matrix = 1 0 0 0 1\n", "line 1: a touch matrix is six numbers"},
            {"# only\nfilter = on\n", "has no line matrix"},
            {"matrix = 1 0 0 0 1 0\nfilter = maybe\n", "line 2: it holds matrix"},
            {"matrix = 0 0 0 0 0 0\n", "line 1: the matrix 0 0 0 0 0 0 puts every touch on one line or point"},
            {"matrix = 1 2 0 0.5 1 0\n", "line 1: the matrix 1 2 0 0.5 1 0 puts every touch on one line or point"},
            {"matrix = 0.0001 0 0 0 0.0001 0\n", "puts every touch on one line or point"},
        };
        for (String[] c : cases) {
            Files.write(file, c[0].getBytes(StandardCharsets.UTF_8));
            if (c[1].matches("on|off|none")) {
                TouchCalibration got = TouchCalibration.read(file);
                assertEquals(TouchMatrix.IDENTITY, got.matrix, c[0]);
                assertEquals(c[1].equals("none") ? null : Boolean.valueOf(c[1].equals("on")), got.filter, c[0]);
            } else {
                IOException e = assertThrows(IOException.class, () -> TouchCalibration.read(file), c[0]);
                assertTrue(e.getMessage().contains(c[1]) && e.getMessage().contains("calibrate"), e.getMessage());
            }
        }
        // Calibrated again, the file keeps what it said of the filter.
        Files.write(file, "matrix = 1 0 0 0 1 0\nfilter = OFF\n".getBytes(StandardCharsets.UTF_8));
        TouchScreen.saveCalibration(file, matrix, "calibrated again");
        read = TouchCalibration.read(file);
        assertEquals(matrix, read.matrix);
        assertEquals(Boolean.FALSE, read.filter);
        // A link where the new file is written first is replaced, not written through.
        Path elsewhere = Files.write(root.resolve("elsewhere"), "untouched\n".getBytes(StandardCharsets.UTF_8));
        Files.createSymbolicLink(root.resolve("touch-ADS7846_Touchscreen.conf.new"), elsewhere);
        TouchScreen.saveCalibration(file, TouchMatrix.IDENTITY, "calibrated once more");
        assertEquals("untouched\n", new String(Files.readAllBytes(elsewhere), StandardCharsets.UTF_8));
        assertEquals(TouchMatrix.IDENTITY, TouchCalibration.read(file).matrix);
        assertTrue(!Files.exists(root.resolve("touch-ADS7846_Touchscreen.conf.new"), java.nio.file.LinkOption.NOFOLLOW_LINKS));
    }
}
