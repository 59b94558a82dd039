package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Random;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The matrix: its rotations, its text form, and the calibration's fit on synthetic touches. */
class TouchMatrixTest {

    private static final int WIDTH = 320;
    private static final int HEIGHT = 240;

    /** Each rotation takes the panel's corners where the turned framebuffer has them. */
    @Test
    void rotationsTakeTheCornersRound() {
        // The panel's own top left (0,0) and top right (1,0), per rotation, on the framebuffer.
        double[][][] cases = {
            {{0}, {0, 0}, {1, 0}},
            {{90}, {1, 0}, {1, 1}},
            {{180}, {1, 1}, {0, 1}},
            {{270}, {0, 1}, {0, 0}},
        };
        for (double[][] c : cases) {
            TouchMatrix m = TouchMatrix.rotation((int) c[0][0]);
            assertEquals(c[1][0], m.mapX(0, 0), 1e-12, "x of (0,0) at " + c[0][0]);
            assertEquals(c[1][1], m.mapY(0, 0), 1e-12, "y of (0,0) at " + c[0][0]);
            assertEquals(c[2][0], m.mapX(1, 0), 1e-12, "x of (1,0) at " + c[0][0]);
            assertEquals(c[2][1], m.mapY(1, 0), 1e-12, "y of (1,0) at " + c[0][0]);
        }
        // Four quarter turns are none; two are a half turn.
        TouchMatrix quarter = TouchMatrix.rotation(90);
        assertEquals(TouchMatrix.rotation(180), quarter.after(quarter));
        assertEquals(TouchMatrix.IDENTITY, quarter.after(quarter).after(quarter).after(quarter));
        assertThrows(IllegalArgumentException.class, () -> TouchMatrix.rotation(45));
    }

    @Test
    void textFormReadsBackAndRefusesWhatIsNotSixNumbers() {
        TouchMatrix m = TouchMatrix.of(1.0625, -0.001, -0.03125, 0, -1, 1);
        assertEquals("1.0625 -0.001 -0.03125 0 -1 1", m.toString());
        assertEquals(m, TouchMatrix.parse(m.toString()));
        assertEquals(m, TouchMatrix.parse(" 1.0625, -0.001,-0.03125 0 -1 1\n"));
        for (String wrong : new String[] {"1 0 0 0 1", "1 0 0 0 1 0 0", "1 0 x 0 1 0", "", "1 0 NaN 0 1 0"}) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> TouchMatrix.parse(wrong));
            assertTrue(e.getMessage().contains("a touch matrix"), e.getMessage());
        }
    }

    /**
     * Panels as a calibration meets them: the true map from readings to pixels, each with the
     * raw readings' range.
     */
    static Stream<Arguments> panels() {
        return Stream.of(
                Arguments.of("resistive, inverted Y, narrow range", TouchMatrix.of(1.12, 0, -0.06, 0, -1.09, 1.05)),
                Arguments.of("turned 90 degrees with a margin", TouchMatrix.of(0, -1.05, 1.02, 1.08, 0, -0.04)),
                Arguments.of("turned 270 and slightly skewed", TouchMatrix.of(0.02, 1.1, -0.05, -1.07, 0.015, 1.03)),
                Arguments.of("upside down", TouchMatrix.rotation(180)),
                Arguments.of("already in pixels", TouchMatrix.IDENTITY));
    }

    /**
     * Synthetic calibrations of a 320x240 panel, as a 2.8-inch one: 16 touches on each of the
     * five targets, each reading off by Gaussian noise of 5 % of a fingertip's width (10 mm, 56
     * pixels there) in each axis, and one touch in twenty a slip, a fifth of the panel or more
     * away. The fitted map must stay within a pixel of the true one over the whole screen, root
     * mean square, and within two everywhere.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("panels")
    void fitIsWithinAPixelOfTheTruth(String panel, TouchMatrix truth) {
        TouchMatrix inverse = inverse(truth);
        Random random = new Random(panel.hashCode());
        TouchCalibrator calibrator = new TouchCalibrator(WIDTH, HEIGHT);
        int[][] targets = TouchCalibrator.targets(WIDTH, HEIGHT);
        double noisePixels = 0.05 * 56;
        int slips = 0;
        for (int[] target : targets) {
            double x = target[0] / (WIDTH - 1.0);
            double y = target[1] / (HEIGHT - 1.0);
            double[] u = new double[16];
            double[] v = new double[16];
            for (int i = 0; i < u.length; i++) {
                double touchedX = x + random.nextGaussian() * noisePixels / (WIDTH - 1);
                double touchedY = y + random.nextGaussian() * noisePixels / (HEIGHT - 1);
                if (random.nextInt(20) == 0) {
                    double angle = random.nextDouble() * 2 * Math.PI;
                    double away = 0.2 + 0.3 * random.nextDouble();
                    touchedX = x + away * Math.cos(angle);
                    touchedY = y + away * Math.sin(angle);
                    slips++;
                }
                u[i] = inverse.mapX(touchedX, touchedY);
                v[i] = inverse.mapY(touchedX, touchedY);
            }
            calibrator.addTarget(target[0], target[1], u, v);
        }
        TouchMatrix fitted = calibrator.fit();
        double sum = 0;
        double worst = 0;
        int points = 0;
        for (int px = 0; px < WIDTH; px += 8) {
            for (int py = 0; py < HEIGHT; py += 8) {
                double x = px / (WIDTH - 1.0);
                double y = py / (HEIGHT - 1.0);
                double u = inverse.mapX(x, y);
                double v = inverse.mapY(x, y);
                double dx = (fitted.mapX(u, v) - x) * (WIDTH - 1);
                double dy = (fitted.mapY(u, v) - y) * (HEIGHT - 1);
                double error = Math.hypot(dx, dy);
                sum += error * error;
                worst = Math.max(worst, error);
                points++;
            }
        }
        double rms = Math.sqrt(sum / points);
        System.out.printf("%s: %d slips, %d refused; error over the screen %.2f px rms, %.2f px at worst; at the targets %.2f px%n",
                panel, slips, calibrator.getRefused(), rms, worst, calibrator.errorPixels(fitted));
        assertTrue(calibrator.getRefused() >= slips, "every slip is refused: " + calibrator.getRefused() + " of " + slips);
        assertTrue(rms < 1, panel + ": " + rms + " px");
        assertTrue(worst < 2, panel + ": " + worst + " px at worst");
        // Such touches are good enough: no target is to be touched again.
        for (int t = 0; t < targets.length; t++) {
            assertTrue(calibrator.spreadPixels(t) <= calibrator.getSpreadLimitPixels(), "target " + t + " spread");
            assertTrue(calibrator.residualPixels(t) <= calibrator.getResidualLimitPixels(), "target " + t + " residual");
        }
    }

    /**
     * A target to touch again: two slips among its four touches are no outliers to the median,
     * and show in its spread; one touched off its cross four times shows against the fit of the
     * others (the fit over all five shares its error out, and its own distance stays small).
     */
    @Test
    void aDoubtfulTargetShowsInItsSpreadOrAgainstTheOthers() {
        int[][] targets = TouchCalibrator.targets(WIDTH, HEIGHT);
        double[][][] cases = {
            // per target, the x offsets of its four touches in pixels
            {{0, 0, 0, 0}, {0, 60, 60, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
            {{0, 0, 0, 0}, {0, 0, 0, 0}, {40, 40, 40, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        };
        TouchCalibrator[] calibrators = new TouchCalibrator[cases.length];
        for (int c = 0; c < cases.length; c++) {
            TouchCalibrator calibrator = new TouchCalibrator(WIDTH, HEIGHT);
            for (int t = 0; t < targets.length; t++) {
                double[] u = new double[4];
                double[] v = new double[4];
                for (int i = 0; i < 4; i++) {
                    u[i] = (targets[t][0] + cases[c][t][i]) / (WIDTH - 1.0);
                    v[i] = targets[t][1] / (HEIGHT - 1.0);
                }
                assertEquals(0, calibrator.addTarget(targets[t][0], targets[t][1], u, v), "no outlier among them");
            }
            calibrators[c] = calibrator;
        }
        assertEquals(30, calibrators[0].spreadPixels(1), 1e-9);
        assertTrue(calibrators[0].spreadPixels(1) > calibrators[0].getSpreadLimitPixels());
        assertEquals(0, calibrators[0].spreadPixels(0), 1e-9);
        TouchCalibrator off = calibrators[1];
        assertTrue(off.residualPixels(2) > off.getResidualLimitPixels(), off.residualPixels(2) + " px");
        for (int t : new int[] {0, 1, 3, 4}) assertTrue(off.residualPixels(t) < off.residualPixels(2), "target " + t);
        double sharedOut = Math.sqrt(off.errorPixels(off.fit()) * off.errorPixels(off.fit()) * 5);
        assertTrue(sharedOut < off.residualPixels(2), "the fit over all five shares the error out: " + sharedOut);
        // Touched again on its cross, the target is within the bound.
        double[] u = new double[4];
        double[] v = new double[4];
        Arrays.fill(u, targets[2][0] / (WIDTH - 1.0));
        Arrays.fill(v, targets[2][1] / (HEIGHT - 1.0));
        off.retakeTarget(2, u, v);
        assertEquals(0, off.residualPixels(2), 1e-6);
        assertThrows(IllegalArgumentException.class, () -> off.retakeTarget(5, u, v));
    }

    /** Exact readings give back the exact matrix, and touches on one line give none. */
    @Test
    void exactReadingsFitExactlyAndALineRefuses() {
        TouchMatrix truth = TouchMatrix.of(0, -1.05, 1.02, 1.08, 0, -0.04);
        TouchMatrix inverse = inverse(truth);
        double[] x = {0.1, 0.9, 0.9, 0.1, 0.5};
        double[] y = {0.1, 0.1, 0.9, 0.9, 0.5};
        double[] u = new double[5];
        double[] v = new double[5];
        for (int i = 0; i < 5; i++) {
            u[i] = inverse.mapX(x[i], y[i]);
            v[i] = inverse.mapY(x[i], y[i]);
        }
        double[] fitted = TouchMatrix.fit(u, v, x, y).values();
        double[] expected = truth.values();
        for (int i = 0; i < 6; i++) assertEquals(expected[i], fitted[i], 1e-9, "number " + i);
        double[] line = {0.1, 0.5, 0.9};
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                () -> TouchMatrix.fit(line, line, line, line));
        assertTrue(e.getMessage().contains("one line"), e.getMessage());
        assertThrows(IllegalArgumentException.class, () -> TouchMatrix.fit(new double[2], new double[2], new double[2], new double[2]));
    }

    private static TouchMatrix inverse(TouchMatrix m) {
        double[] v = m.values();
        double det = v[0] * v[4] - v[1] * v[3];
        double a = v[4] / det;
        double b = -v[1] / det;
        double d = -v[3] / det;
        double e = v[0] / det;
        return TouchMatrix.of(a, b, -(a * v[2] + b * v[5]), d, e, -(d * v[2] + e * v[5]));
    }
}
