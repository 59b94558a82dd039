package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.Component;
import java.awt.EventQueue;
import java.awt.Point;
import java.awt.image.BufferedImage;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.TouchScreen;
import org.zarvo.pi.framebuffer.Xdotool;

/** paint in a watched dummy's window under Xvfb: an xdotool drag is painted along its way. */
class PaintWindowTest {

    @AfterEach
    void clearPropertyAndWindows() throws Exception {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        Xdotool.closeWindows();
    }

    /**
     * calibrate in a watched dummy's window: the mouse's clicks on the targets fit, and nothing is
     * saved, since no open of a dummy reads a calibration file.
     */
    @Test
    void calibrateWithTheWindowsMouseSavesNothing() throws Exception {
        assumeTrue(Xdotool.installed(), "xdotool is not installed (Debian package xdotool; scripts/install-deps.sh installs it)");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        String home = System.getProperty("user.home");
        java.nio.file.Path folder = java.nio.file.Files.createTempDirectory("calibrate-home");
        System.setProperty("user.home", folder.toString());
        try {
            java.io.ByteArrayOutputStream said = new java.io.ByteArrayOutputStream();
            AtomicInteger code = new AtomicInteger(-1);
            Thread calibrating = new Thread(() -> {
                try (java.io.PrintStream out = new java.io.PrintStream(said, true, "UTF-8")) {
                    code.set(Calibrate.run(List.of("dummy_100x80", "--touches", "1"), out, Startup.AS_GIVEN));
                } catch (Exception e) {
                    throw new AssertionError(e);
                }
            });
            calibrating.start();
            Component shown = Xdotool.viewOf("dummy_100x80");
            Point[] origin = new Point[1];
            EventQueue.invokeAndWait(() -> origin[0] = shown.getLocationOnScreen());
            for (int[] target : org.zarvo.pi.framebuffer.TouchCalibrator.targets(100, 80)) {
                Xdotool.run("mousemove", "--sync", String.valueOf(origin[0].x + 2 * target[0] + 1),
                        String.valueOf(origin[0].y + 2 * target[1] + 1), "click", "1");
                Thread.sleep(150);
            }
            calibrating.join(20_000);
            String text = said.toString(java.nio.charset.StandardCharsets.UTF_8);
            assertEquals(0, code.get(), text);
            assertTrue(text.contains("error 0.00 px over 5 targets"), text);
            assertTrue(text.endsWith("nothing saved: a dummy's window mouse needs no calibration (its places are the "
                    + "dummy's pixels)\n"), text);
            assertTrue(!java.nio.file.Files.exists(TouchScreen.userCalibrationFile("mouse")), "no touch-mouse.conf");
        } finally {
            System.setProperty("user.home", home);
        }
    }

    @Test
    void aDragIsPaintedWhereItWent() throws Exception {
        assumeTrue(Xdotool.installed(), "xdotool is not installed (Debian package xdotool; scripts/install-deps.sh installs it)");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        try (FrameBuffer fb = FrameBuffer.open("dummy_160x120"); TouchScreen touch = TouchScreen.open(fb)) {
            BufferedImage image = fb.createImage();
            AtomicInteger strokes = new AtomicInteger(-1);
            Thread painter = new Thread(() -> {
                try {
                    strokes.set(Paint.paint(fb, touch, image, 4000));
                } catch (java.io.IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            painter.start();
            Component shown = Xdotool.viewOf("dummy_160x120");
            Point[] origin = new Point[1];
            EventQueue.invokeAndWait(() -> origin[0] = shown.getLocationOnScreen());
            // From (20,30) to (120,30) in the dummy's pixels, two screen pixels each.
            Xdotool.run("mousemove", "--sync", String.valueOf(origin[0].x + 41), String.valueOf(origin[0].y + 61), "mousedown", "1");
            Thread.sleep(200);
            Xdotool.run("mousemove", "--sync", String.valueOf(origin[0].x + 241), String.valueOf(origin[0].y + 61));
            Thread.sleep(200);
            Xdotool.run("mouseup", "1");
            painter.join(10_000);
            assertEquals(1, strokes.get(), "strokes painted");
            List<int[]> along = Arrays.asList(new int[] {20, 30}, new int[] {70, 30}, new int[] {120, 30});
            for (int[] p : along) assertTrue((image.getRGB(p[0], p[1]) & 0xFFFFFF) != 0, "painted at " + Arrays.toString(p));
            assertEquals(0, image.getRGB(70, 80) & 0xFFFFFF, "nothing away from the drag");
        }
    }
}
