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

    /**
     * One touch of a target on the panel turned 90 degrees, its screen place off the target's by
     * (dx, dy) pixels, each reading besides off by the noise given.
     */
    private static void touchOff(List<TouchEvent> script, int target, double dx, double dy, double sigma, Random noise) {
        TouchMatrix inverse = TouchMatrix.rotation(270);
        int[] at = TouchCalibrator.targets(W, H)[target];
        double x = (at[0] + dx + sigma * noise.nextGaussian()) / (W - 1.0);
        double y = (at[1] + dy + sigma * noise.nextGaussian()) / (H - 1.0);
        stroke(script, script.size(), inverse.mapX(x, y) * (W - 1), inverse.mapY(x, y) * (H - 1), noise);
    }

    /**
     * Targets touched as users touch them, four times each with jitter of 3 pixels: the fit is
     * saved at once when nothing else goes wrong; two slips among one target's touches (which
     * no outlier test tells from the other two) and a target touched off its cross every time
     * are each touched again, and the fit then finds the panel's turn; a target that never
     * comes right stops the calibration with nothing saved. Each case: the touches' offsets in
     * pixels, target by target and take by take, then the words said and whether a fit is saved.
     */
    @Test
    void calibrateHasADoubtfulTargetTouchedAgain() throws IOException {
        double[][] good = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
        double[][] twoSlips = {{0, 0}, {80, 0}, {80, 0}, {0, 0}};
        double[][] offItsCross = {{40, 0}, {40, 0}, {40, 0}, {40, 0}};
        double[][][] once = {good};
        Object[][] cases = {
            // the takes of each target in turn (a target asked again at once is touched again
            // there), the takes after the fit, what is said, and whether a fit is saved
            {"jitter alone", new double[][][][] {once, once, once, once, once}, new double[0][][], "(?s)(?!.*again)(?!.*stopped).*matrix .*", true},
            {"two slips on a corner", new double[][][][] {{twoSlips, good}, once, once, once, once}, new double[0][][],
                "(?s).*target 1: the touches lie up to [0-9]+ px apart \\(at most 24\\): touch it again\n.*", true},
            {"two slips in the middle", new double[][][][] {once, once, once, once, {twoSlips, good}}, new double[0][][],
                "(?s).*target 5: the touches lie up to [0-9]+ px apart \\(at most 24\\): touch it again\n.*", true},
            {"a corner touched off its cross", new double[][][][] {once, once, {offItsCross}, once, once}, new double[][][] {good},
                "(?s).*target 3 is [0-9.]+ px off the fit of the others \\(at most 20\\): touch it again\n.*", true},
            {"slips at every take", new double[][][][] {{twoSlips, twoSlips, twoSlips}, once, once, once, once}, new double[0][][],
                "(?s).*target 1: the touches still lie up to [0-9]+ px apart \\(at most 24\\): calibration stopped, nothing saved\n",
                false},
        };
        for (Object[] c : cases) {
            for (int seed = 0; seed < 10; seed++) {
                Random noise = new Random(seed);
                List<TouchEvent> script = new ArrayList<>();
                double[][][][] takes = (double[][][][]) c[1];
                for (int t = 0; t < takes.length; t++) {
                    for (double[][] take : takes[t]) for (double[] off : take) touchOff(script, t, off[0], off[1], 3, noise);
                }
                for (double[][] take : (double[][][]) c[2]) for (double[] off : take) touchOff(script, 2, off[0], off[1], 3, noise);
                ByteArrayOutputStream said = new ByteArrayOutputStream();
                try (FrameBuffer fb = FrameBuffer.open("dummy_320x240"); TouchScreen touch = TouchScreen.scripted(fb, script)) {
                    TouchMatrix fitted = Calibrate.calibrate(fb, touch, 4, new PrintStream(said, true, "UTF-8"));
                    String text = new String(said.toByteArray(), StandardCharsets.UTF_8);
                    String what = c[0] + ", seed " + seed + ": " + text;
                    assertTrue(text.matches((String) c[3]), what);
                    if (!(Boolean) c[4]) {
                        assertNull(fitted, what);
                        continue;
                    }
                    double[] got = fitted.values();
                    double[] want = TouchMatrix.rotation(90).values();
                    for (int i = 0; i < 6; i++) assertEquals(want[i], got[i], 0.03, "number " + i + " of " + fitted + "; " + what);
                }
            }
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
