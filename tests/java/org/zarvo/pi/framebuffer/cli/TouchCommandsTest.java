package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.zarvo.pi.framebuffer.FakeSystem;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.FrameBufferInfo;
import org.zarvo.pi.framebuffer.TouchCalibrator;
import org.zarvo.pi.framebuffer.TouchEvent;
import org.zarvo.pi.framebuffer.TouchMatrix;
import org.zarvo.pi.framebuffer.TouchScreen;

/** calibrate and paint on a dummy with scripted touches, and the touchscreens in list and doctor. */
class TouchCommandsTest {

    @TempDir
    Path root;

    private static final int W = 320;
    private static final int H = 240;

    /** A stroke of three readings around a place, as a finger on a resistive panel gives. */
    private static void stroke(List<TouchEvent> script, int id, double x, double y, Random noise) {
        int px = (int) Math.round(x + noise.nextGaussian());
        int py = (int) Math.round(y + noise.nextGaussian());
        script.add(new TouchEvent(TouchEvent.Type.PRESS, id, px, py, 0, 0));
        script.add(new TouchEvent(TouchEvent.Type.MOVE, id, px + 1, py, 0, 0));
        script.add(new TouchEvent(TouchEvent.Type.MOVE, id, px, py + 1, 0, 0));
        script.add(new TouchEvent(TouchEvent.Type.RELEASE, id, px, py + 1, 0, 0));
    }

    /**
     * A panel turned 90 degrees from its framebuffer, its readings (taken as pixels under the
     * identity) touched four times on each target, one of them a slip: the fit finds the turn.
     */
    @Test
    void calibrateFindsTheTurnOfThePanel() throws IOException {
        TouchMatrix truth = TouchMatrix.rotation(90);
        // The readings that land on a framebuffer point under a quarter turn: its inverse.
        TouchMatrix inverse = TouchMatrix.rotation(270);
        List<TouchEvent> script = new ArrayList<>();
        Random noise = new Random(7);
        int id = 0;
        for (int[] target : TouchCalibrator.targets(W, H)) {
            double x = target[0] / (W - 1.0);
            double y = target[1] / (H - 1.0);
            for (int i = 0; i < 4; i++) {
                boolean slip = target[0] == W / 2 && i == 2;
                double sx = slip ? x + 0.3 : x;
                stroke(script, id++, inverse.mapX(sx, y) * (W - 1), inverse.mapY(sx, y) * (H - 1), noise);
            }
        }
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.scripted(fb, script)) {
            TouchMatrix fitted = Calibrate.calibrate(fb, touch, 4, new PrintStream(said, true, "UTF-8"));
            String text = new String(said.toByteArray(), StandardCharsets.UTF_8);
            double[] got = fitted.values();
            double[] want = truth.values();
            for (int i = 0; i < 6; i++) assertEquals(want[i], got[i], 0.02, "number " + i + " of " + fitted + "; " + text);
            assertTrue(text.contains("target 5: 1 touch(es) refused"), text);
            assertTrue(text.matches("(?s).*error 0\\.[0-9]{2} px over 5 targets.*"), text);
        }
    }

    @Test
    void calibrateStopsWhenATargetGetsNoTouch() throws IOException {
        List<TouchEvent> script = new ArrayList<>();
        stroke(script, 0, 30, 20, new Random(1));
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.scripted(fb, script)) {
            assertNull(Calibrate.calibrate(fb, touch, 2, new PrintStream(said, true, "UTF-8")));
        }
        String text = new String(said.toByteArray(), StandardCharsets.UTF_8);
        assertTrue(text.contains("no touch on target 1") && text.contains("nothing saved"), text);
    }

    /**
     * Under sudo (root, with the user who ran it in SUDO_USER) --save user would write root's
     * file, not the user's: refused, saying what to do; root itself, another user through
     * sudo -u, and the other saves are not.
     */
    @Test
    void calibrateRefusesToSaveRootsFileForTheUserWhoRanSudo() {
        String refused = Calibrate.sudoRefusal("user", "pi", "root", "/root");
        assertTrue(refused != null && refused.contains("root's own file in /root") && refused.contains("calibrate as pi without sudo")
                && refused.contains("--save system"), refused);
        String[][] allowed = {
            // --save, SUDO_USER, the user the process runs as
            {"system", "pi", "root"}, {"no", "pi", "root"}, {"user", null, "root"}, {"user", "", "root"},
            {"user", "pi", "pi"}, {"user", "root", "root"}, {"user", "pi", "kiosk"},
        };
        for (String[] c : allowed) {
            assertNull(Calibrate.sudoRefusal(c[0], c[1], c[2], "/home/" + c[2]), String.join(" ", Arrays.asList(c)));
        }
    }

    /** Two fingers' strokes painted where they went, and nothing elsewhere. */
    @Test
    void paintDrawsWhereTouched() throws IOException {
        List<TouchEvent> script = Arrays.asList(
                new TouchEvent(TouchEvent.Type.PRESS, 0, 10, 10, 0, 0),
                new TouchEvent(TouchEvent.Type.MOVE, 0, 60, 10, 0, 0),
                new TouchEvent(TouchEvent.Type.PRESS, 1, 100, 50, 0, 0),
                new TouchEvent(TouchEvent.Type.MOVE, 1, 100, 90, 0, 0),
                new TouchEvent(TouchEvent.Type.RELEASE, 0, 60, 10, 0, 0),
                new TouchEvent(TouchEvent.Type.RELEASE, 1, 100, 90, 0, 0));
        try (FrameBuffer fb = FrameBuffer.open("dummy_160x120"); TouchScreen touch = TouchScreen.scripted(fb, script)) {
            BufferedImage image = fb.createImage();
            assertEquals(2, Paint.paint(fb, touch, image, 10_000));
            assertTrue((image.getRGB(35, 10) & 0xFFFFFF) != 0, "the first stroke");
            assertTrue((image.getRGB(100, 70) & 0xFFFFFF) != 0, "the second");
            assertTrue(image.getRGB(35, 10) != image.getRGB(100, 70), "in colours of their own");
            assertEquals(0, image.getRGB(35, 60) & 0xFFFFFF, "nothing between");
        }
    }

    /** A panel with its XPT2046 on the next chip select: list and doctor name it for the panel. */
    @Test
    void listAndDoctorShowTheTouchscreenOfThePanel() throws IOException {
        FakeSystem system = new FakeSystem(root).framebuffer(1, "fb_ili9341", 320, 240, 16);
        Path spi = Files.createDirectories(root.resolve("sys/devices/platform/soc/spi0"));
        Files.createDirectories(spi.resolve("spi0.0"));
        Files.createSymbolicLink(root.resolve("sys/class/graphics/fb1/device"), spi.resolve("spi0.0"));
        Path input = Files.createDirectories(spi.resolve("spi0.1/input/input0"));
        system.file("/sys/devices/platform/soc/spi0/spi0.1/input/input0/name", "ADS7846 Touchscreen\n")
                .file("/sys/devices/platform/soc/spi0/spi0.1/input/input0/properties", "2\n")
                .file("/sys/devices/platform/soc/spi0/spi0.1/input/input0/capabilities/abs", "1000003\n")
                .file("/dev/input/event0", "");
        Files.createSymbolicLink(input.resolve("device"), spi.resolve("spi0.1"));
        Files.createDirectories(root.resolve("sys/class/input/event0"));
        Files.createSymbolicLink(root.resolve("sys/class/input/event0/device"), input);
        String line = "  /dev/input/event0 \"ADS7846 Touchscreen\": single-touch with pressure (resistive: filtered), "
                + "panel " + root.resolve("dev/fb1") + ", access yes\n";
        String table = Listing.table(FrameBufferInfo.list(root), root);
        assertTrue(table.endsWith("touchscreens:\n" + line), table);
        ByteArrayOutputStream report = new ByteArrayOutputStream();
        Doctor.report(root, new PrintStream(report, true, "UTF-8"));
        assertTrue(new String(report.toByteArray(), StandardCharsets.UTF_8).contains("touchscreens:\n" + line));
    }
}
