package org.zarvo.pi.framebuffer;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Fits a {@link TouchMatrix} to touches on targets, as the calibrate command takes them: for
 * each target a few readings, of which those far from the others (a slip, a second finger) are
 * refused and the rest averaged; then one least-squares fit over the targets.
 */
public final class TouchCalibrator {

    /** A reading counts as an outlier beyond this many median deviations from its target's median. */
    private static final double OUTLIER_DEVIATIONS = 4;
    /** ... and beyond this share of the screen at least, so that a very steady hand is not refused. */
    private static final double OUTLIER_FLOOR = 0.01;

    private final int width;
    private final int height;
    private final List<double[]> targets = new ArrayList<>();
    private final List<double[]> readings = new ArrayList<>();
    private int refused;

    /**
     * @param width the framebuffer's width
     * @param height the framebuffer's height
     * @throws IllegalArgumentException if a size is below 2
     */
    public TouchCalibrator(int width, int height) {
        if (width < 2 || height < 2) throw new IllegalArgumentException("a panel to calibrate has 2x2 pixels or more, not " + width + "x" + height);
        this.width = width;
        this.height = height;
    }

    /**
     * The targets the calibrate command shows: near the four corners (a tenth of the way in) and
     * the middle, in pixels.
     *
     * @param width the framebuffer's width
     * @param height the framebuffer's height
     * @return x and y of each target
     */
    public static int[][] targets(int width, int height) {
        int left = width / 10;
        int top = height / 10;
        int right = width - 1 - left;
        int bottom = height - 1 - top;
        return new int[][] {{left, top}, {right, top}, {right, bottom}, {left, bottom}, {width / 2, height / 2}};
    }

    /**
     * Adds the readings taken on one target.
     *
     * @param targetX the target's x in pixels
     * @param targetY its y
     * @param u the readings' u, normalised to 0..1 over the device's range
     * @param v their v
     * @return how many readings were refused as outliers
     * @throws IllegalArgumentException if there is no reading, or u and v differ in length
     */
    public int addTarget(int targetX, int targetY, double[] u, double[] v) {
        if (u.length == 0 || u.length != v.length) throw new IllegalArgumentException("a target needs readings, each with u and v");
        double mu = median(u);
        double mv = median(v);
        double[] distances = new double[u.length];
        for (int i = 0; i < u.length; i++) distances[i] = Math.hypot(u[i] - mu, v[i] - mv);
        double limit = Math.max(OUTLIER_FLOOR, OUTLIER_DEVIATIONS * median(distances));
        double su = 0;
        double sv = 0;
        int kept = 0;
        for (int i = 0; i < u.length; i++) {
            if (distances[i] > limit) continue;
            su += u[i];
            sv += v[i];
            kept++;
        }
        int outliers = u.length - kept;
        refused += outliers;
        targets.add(new double[] {targetX / (double) (width - 1), targetY / (double) (height - 1)});
        readings.add(new double[] {su / kept, sv / kept});
        return outliers;
    }

    /** @return the readings refused as outliers so far, over every target */
    public int getRefused() {
        return refused;
    }

    /**
     * The least-squares matrix over the targets added.
     *
     * @return the matrix
     * @throws IllegalArgumentException if fewer than three targets were added, or they lie on one line
     */
    public TouchMatrix fit() {
        int n = targets.size();
        double[] u = new double[n];
        double[] v = new double[n];
        double[] x = new double[n];
        double[] y = new double[n];
        for (int i = 0; i < n; i++) {
            u[i] = readings.get(i)[0];
            v[i] = readings.get(i)[1];
            x[i] = targets.get(i)[0];
            y[i] = targets.get(i)[1];
        }
        return TouchMatrix.fit(u, v, x, y);
    }

    /**
     * How far, in pixels, a matrix puts the averaged readings from their targets: the root mean
     * square over the targets, the figure the calibrate command prints.
     *
     * @param matrix for example {@link #fit()}
     * @return the error in pixels
     */
    public double errorPixels(TouchMatrix matrix) {
        double sum = 0;
        for (int i = 0; i < targets.size(); i++) {
            double[] r = readings.get(i);
            double dx = (matrix.mapX(r[0], r[1]) - targets.get(i)[0]) * (width - 1);
            double dy = (matrix.mapY(r[0], r[1]) - targets.get(i)[1]) * (height - 1);
            sum += dx * dx + dy * dy;
        }
        return targets.isEmpty() ? 0 : Math.sqrt(sum / targets.size());
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
}
