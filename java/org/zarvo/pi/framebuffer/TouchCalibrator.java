package org.zarvo.pi.framebuffer;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Fits a {@link TouchMatrix} to touches on targets, as the calibrate command takes them: for
 * each target a few readings, of which those far from the others (a slip, a second finger) are
 * refused and the rest averaged; then one least-squares fit over the targets. A target whose
 * kept touches still lie far apart ({@link #spreadPixels}), or which lies far from the fit
 * ({@link #residualPixels}), is to be touched again ({@link #retakeTarget}): the calibrate
 * command saves no fit before every target is within both bounds.
 */
public final class TouchCalibrator {

    /** A reading counts as an outlier beyond this many median deviations from its target's median. */
    private static final double OUTLIER_DEVIATIONS = 4;
    /** ... and beyond this share of the screen at least, so that a very steady hand is not refused. */
    private static final double OUTLIER_FLOOR = 0.01;
    /** The bounds of a target's spread and of its residual, as shares of the screen's diagonal. */
    private static final double SPREAD_LIMIT = 0.06;
    private static final double RESIDUAL_LIMIT = 0.05;

    private final int width;
    private final int height;
    private final List<double[]> targets = new ArrayList<>();
    private final List<double[]> readings = new ArrayList<>();
    private final List<Double> spreads = new ArrayList<>();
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
        targets.add(new double[] {targetX / (double) (width - 1), targetY / (double) (height - 1)});
        readings.add(null);
        spreads.add(0.0);
        return take(targets.size() - 1, u, v);
    }

    /**
     * Replaces the readings of a target added before, as when it is touched again.
     *
     * @param target the target's index, 0 for the first added
     * @param u the new readings' u, normalised to 0..1 over the device's range
     * @param v their v
     * @return how many of them were refused as outliers
     * @throws IllegalArgumentException if there is no reading, u and v differ in length, or
     *     no such target was added
     */
    public int retakeTarget(int target, double[] u, double[] v) {
        if (target < 0 || target >= targets.size()) {
            throw new IllegalArgumentException("there is no target " + target + " among the " + targets.size() + " added");
        }
        return take(target, u, v);
    }

    /** Averages a target's readings but the outliers, and notes how far apart those kept lie. */
    private int take(int target, double[] u, double[] v) {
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
        double meanU = su / kept;
        double meanV = sv / kept;
        double spread = 0;
        for (int i = 0; i < u.length; i++) {
            if (distances[i] > limit) continue;
            spread = Math.max(spread, Math.hypot((u[i] - meanU) * (width - 1), (v[i] - meanV) * (height - 1)));
        }
        int outliers = u.length - kept;
        refused += outliers;
        readings.set(target, new double[] {meanU, meanV});
        spreads.set(target, spread);
        return outliers;
    }

    /** @return how many targets were added */
    public int getTargetCount() {
        return targets.size();
    }

    /**
     * How far apart the touches kept on a target lie: the farthest from their mean, in pixels
     * (with readings in pixels under the identity, as the calibrate command takes them). Two
     * slips among four touches are no outliers (half of them agree with each other as well as
     * the rest do); they show here.
     *
     * @param target the target's index, 0 for the first added
     * @return the spread in pixels
     * @throws IndexOutOfBoundsException if no such target was added
     */
    public double spreadPixels(int target) {
        return spreads.get(target);
    }

    /**
     * The most {@link #spreadPixels} a target's touches may have: 6 % of the screen's diagonal
     * (24 pixels on 320x240): see {@link #getResidualLimitPixels} for how often careful
     * touches go beyond either bound. Two slips among four touches do.
     *
     * @return the bound in pixels
     */
    public double getSpreadLimitPixels() {
        return SPREAD_LIMIT * Math.hypot(width, height);
    }

    /**
     * How far, in pixels, the fit of the other targets puts a target's averaged touches from
     * it: a target touched off its cross every time pulls a fit over all of them (which then
     * shares its error out among the five), but not the fit of the others.
     *
     * @param target the target's index, 0 for the first added
     * @return the distance in pixels
     * @throws IndexOutOfBoundsException if no such target was added
     * @throws IllegalArgumentException if the other targets are fewer than three, or lie on one line
     */
    public double residualPixels(int target) {
        int n = targets.size();
        if (target < 0 || target >= n) throw new IndexOutOfBoundsException("there is no target " + target + " among the " + n + " added");
        double[] u = new double[n - 1];
        double[] v = new double[n - 1];
        double[] x = new double[n - 1];
        double[] y = new double[n - 1];
        for (int i = 0, j = 0; i < n; i++) {
            if (i == target) continue;
            u[j] = readings.get(i)[0];
            v[j] = readings.get(i)[1];
            x[j] = targets.get(i)[0];
            y[j] = targets.get(i)[1];
            j++;
        }
        return distancePixels(TouchMatrix.fit(u, v, x, y), target);
    }

    /** How far a matrix puts a target's averaged touches from the target, in pixels. */
    private double distancePixels(TouchMatrix matrix, int target) {
        double[] r = readings.get(target);
        double dx = (matrix.mapX(r[0], r[1]) - targets.get(target)[0]) * (width - 1);
        double dy = (matrix.mapY(r[0], r[1]) - targets.get(target)[1]) * (height - 1);
        return Math.hypot(dx, dy);
    }

    /**
     * The most {@link #residualPixels} a target may have: 5 % of the screen's diagonal (20
     * pixels on 320x240). In simulated calibrations of 320x240 (four touches a target, each
     * off its cross by Gaussian jitter in each axis) a target goes beyond this bound or the
     * spread's in none of 2000 with a jitter of 3 pixels, in one with 5, and in one in ten
     * with 8 (1.4 mm on a 2.8-inch panel: a hurried finger).
     *
     * @return the bound in pixels
     */
    public double getResidualLimitPixels() {
        return RESIDUAL_LIMIT * Math.hypot(width, height);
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
            double residual = distancePixels(matrix, i);
            sum += residual * residual;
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
