package org.zarvo.pi.framebuffer;

import java.util.Arrays;
import java.util.Locale;

/**
 * The affine map from a touch controller's readings to the screen, in libinput's form (the
 * udev property {@code LIBINPUT_CALIBRATION_MATRIX}): six numbers {@code a b c d e f} taking a
 * reading normalised to 0..1 over the device's axis range, (u, v), to a point normalised to
 * 0..1 over the framebuffer, (a u + b v + c, d u + e v + f). Normalised, the same matrix holds
 * whatever the ranges and the framebuffer's size, so one calibration survives a change of mode.
 */
public final class TouchMatrix {

    /** Readings taken as they are: the left of the range at the left of the screen. */
    public static final TouchMatrix IDENTITY = new TouchMatrix(1, 0, 0, 0, 1, 0);

    private final double[] m;

    private TouchMatrix(double a, double b, double c, double d, double e, double f) {
        this.m = new double[] {a, b, c, d, e, f};
        for (double value : m) {
            if (!Double.isFinite(value)) throw new IllegalArgumentException("a touch matrix holds finite numbers: " + this);
        }
    }

    /**
     * The matrix of six numbers, in libinput's order.
     *
     * @param a the reading's u into x
     * @param b the reading's v into x
     * @param c x's offset
     * @param d the reading's u into y
     * @param e the reading's v into y
     * @param f y's offset
     * @return the matrix
     * @throws IllegalArgumentException if a number is infinite or not a number
     */
    public static TouchMatrix of(double a, double b, double c, double d, double e, double f) {
        return new TouchMatrix(a, b, c, d, e, f);
    }

    /**
     * Reads six numbers separated by spaces or commas, as udev's property and the calibration
     * file write them.
     *
     * @param text for example {@code "0 -1 1 1 0 0"}
     * @return the matrix
     * @throws IllegalArgumentException if the text is not six numbers
     */
    public static TouchMatrix parse(String text) {
        String[] parts = text.trim().split("[\\s,]+");
        if (parts.length != 6) {
            throw new IllegalArgumentException("a touch matrix is six numbers a b c d e f, not \"" + text + "\"");
        }
        double[] v = new double[6];
        for (int i = 0; i < 6; i++) {
            try {
                v[i] = Double.parseDouble(parts[i]);
            } catch (NumberFormatException e) {
                throw new IllegalArgumentException("a touch matrix is six numbers a b c d e f; \"" + parts[i]
                        + "\" in \"" + text + "\" is no number");
            }
        }
        return new TouchMatrix(v[0], v[1], v[2], v[3], v[4], v[5]);
    }

    /**
     * The map for a framebuffer turned clockwise on its panel by the driver (fbtft's
     * {@code rotate=}): the touch controller keeps reporting in the panel's own orientation.
     *
     * @param degrees 0, 90, 180 or 270
     * @return the matrix that turns readings the same way
     * @throws IllegalArgumentException for any other angle
     */
    public static TouchMatrix rotation(int degrees) {
        switch (degrees) {
            case 0: return IDENTITY;
            case 90: return new TouchMatrix(0, -1, 1, 1, 0, 0);
            case 180: return new TouchMatrix(-1, 0, 1, 0, -1, 1);
            case 270: return new TouchMatrix(0, 1, 0, -1, 0, 1);
            default:
                throw new IllegalArgumentException("a panel turns by 0, 90, 180 or 270 degrees, not " + degrees);
        }
    }

    /**
     * The matrix that takes readings to targets with the least sum of squared errors, one
     * least-squares fit for x and one for y.
     *
     * @param u the readings' normalised u, one per touch
     * @param v the readings' normalised v
     * @param x the targets' normalised x
     * @param y the targets' normalised y
     * @return the fitted matrix
     * @throws IllegalArgumentException if the arrays differ in length, hold fewer than three
     *     touches, or the touches lie on one line (no matrix follows from them)
     */
    public static TouchMatrix fit(double[] u, double[] v, double[] x, double[] y) {
        int n = u.length;
        if (v.length != n || x.length != n || y.length != n) {
            throw new IllegalArgumentException("every touch needs its u, v, x and y");
        }
        if (n < 3) throw new IllegalArgumentException("a fit needs three touches or more, not " + n);
        // The normal equations of [u v 1] p = target, summed over the touches.
        double[][] ata = new double[3][3];
        double[] atx = new double[3];
        double[] aty = new double[3];
        for (int i = 0; i < n; i++) {
            double[] row = {u[i], v[i], 1};
            for (int r = 0; r < 3; r++) {
                for (int c = 0; c < 3; c++) ata[r][c] += row[r] * row[c];
                atx[r] += row[r] * x[i];
                aty[r] += row[r] * y[i];
            }
        }
        double[] px = solve(ata, atx);
        double[] py = solve(ata, aty);
        if (px == null || py == null) {
            throw new IllegalArgumentException("the touches lie on one line: touch targets spread over the screen");
        }
        return new TouchMatrix(px[0], px[1], px[2], py[0], py[1], py[2]);
    }

    /** Cramer's rule for three unknowns; null where the system is singular. */
    private static double[] solve(double[][] a, double[] b) {
        double det = det(a[0], a[1], a[2]);
        double scale = 0;
        for (double[] row : a) for (double value : row) scale = Math.max(scale, Math.abs(value));
        if (Math.abs(det) <= 1e-12 * scale * scale * scale) return null;
        double[] result = new double[3];
        for (int c = 0; c < 3; c++) {
            double[][] swapped = new double[3][];
            for (int r = 0; r < 3; r++) {
                swapped[r] = a[r].clone();
                swapped[r][c] = b[r];
            }
            result[c] = det(swapped[0], swapped[1], swapped[2]) / det;
        }
        return result;
    }

    private static double det(double[] r0, double[] r1, double[] r2) {
        return r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) - r0[1] * (r1[0] * r2[2] - r1[2] * r2[0])
                + r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]);
    }

    /**
     * This map after another: readings go through {@code first}, then through this one.
     *
     * @param first the map applied first
     * @return the composed map
     */
    public TouchMatrix after(TouchMatrix first) {
        double[] f = first.m;
        return new TouchMatrix(m[0] * f[0] + m[1] * f[3], m[0] * f[1] + m[1] * f[4], m[0] * f[2] + m[1] * f[5] + m[2],
                m[3] * f[0] + m[4] * f[3], m[3] * f[1] + m[4] * f[4], m[3] * f[2] + m[4] * f[5] + m[5]);
    }

    /**
     * @param u a normalised reading's u
     * @param v its v
     * @return the normalised x on the screen
     */
    public double mapX(double u, double v) {
        return m[0] * u + m[1] * v + m[2];
    }

    /**
     * @param u a normalised reading's u
     * @param v its v
     * @return the normalised y on the screen
     */
    public double mapY(double u, double v) {
        return m[3] * u + m[4] * v + m[5];
    }

    /** @return the six numbers a b c d e f, a copy */
    public double[] values() {
        return m.clone();
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof TouchMatrix)) return false;
        double[] o = ((TouchMatrix) other).m;
        for (int i = 0; i < 6; i++) {
            if (m[i] != o[i]) return false;  // so 0 and -0, which map alike, are equal
        }
        return true;
    }

    @Override
    public int hashCode() {
        double[] plain = new double[6];
        for (int i = 0; i < 6; i++) plain[i] = m[i] + 0.0;  // -0 hashes as 0
        return Arrays.hashCode(plain);
    }

    /** @return the six numbers separated by spaces, as {@link #parse(String)} reads them */
    @Override
    public String toString() {
        StringBuilder text = new StringBuilder();
        for (double value : m) {
            if (text.length() > 0) text.append(' ');
            String number = String.format(Locale.ROOT, "%.6f", value).replaceFirst("\\.?0+$", "");
            text.append(number.equals("-0") ? "0" : number);
        }
        return text.toString();
    }
}
