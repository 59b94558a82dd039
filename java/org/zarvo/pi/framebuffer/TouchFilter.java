package org.zarvo.pi.framebuffer;

/**
 * Light filtering of a contact's positions, as resistive panels need (their readings wander by
 * a few pixels under a still finger): a pressure threshold below which a contact does not count,
 * the median of the last few positions against single wild readings, and a dejitter that
 * averages small wobbles away. Neither delays a press or a release: a press is delivered at its
 * first reading, a release at once, where the contact was last delivered. Capacitive panels need
 * none of it ({@link #NONE}).
 */
public final class TouchFilter {

    /** No filtering: every reading as it comes. */
    public static final TouchFilter NONE = new TouchFilter(0, 1, 0);
    /** The default for resistive panels: median of three, dejitter within 3 pixels. */
    public static final TouchFilter RESISTIVE = new TouchFilter(0, 3, 3);

    /** The dejitter's window: the last positions it averages. */
    private static final int DEJITTER_SAMPLES = 4;

    private final int pressureThreshold;
    private final int median;
    private final double dejitterPixels;

    private TouchFilter(int pressureThreshold, int median, double dejitterPixels) {
        this.pressureThreshold = pressureThreshold;
        this.median = median;
        this.dejitterPixels = dejitterPixels;
    }

    /**
     * A filter of one's own.
     *
     * @param pressureThreshold the least raw pressure that counts as a contact, 0 for any
     * @param median how many last positions the median takes: 1 (off), 3 or 5
     * @param dejitterPixels moves smaller than this many pixels are averaged over the last
     *     four positions, 0 for off
     * @return the filter
     * @throws IllegalArgumentException if a number is negative or the median is not 1, 3 or 5
     */
    public static TouchFilter of(int pressureThreshold, int median, double dejitterPixels) {
        if (pressureThreshold < 0) throw new IllegalArgumentException("the pressure threshold is 0 or more, not " + pressureThreshold);
        if (median != 1 && median != 3 && median != 5) {
            throw new IllegalArgumentException("the median takes 1, 3 or 5 positions, not " + median);
        }
        if (!(dejitterPixels >= 0) || Double.isInfinite(dejitterPixels)) {
            throw new IllegalArgumentException("the dejitter is 0 or more pixels, not " + dejitterPixels);
        }
        return new TouchFilter(pressureThreshold, median, dejitterPixels);
    }

    /** @return the least raw pressure that counts as a contact, 0 for any */
    public int getPressureThreshold() {
        return pressureThreshold;
    }

    /** @return how many last positions the median takes, 1 when off */
    public int getMedian() {
        return median;
    }

    /** @return moves smaller than this are averaged, 0 when off */
    public double getDejitterPixels() {
        return dejitterPixels;
    }

    /** @return for example {@code pressure>=0 median=3 dejitter=3px} */
    @Override
    public String toString() {
        if (this.equals(NONE)) return "off";
        return "pressure>=" + pressureThreshold + " median=" + median + " dejitter=" + dejitterPixels + "px";
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof TouchFilter)) return false;
        TouchFilter f = (TouchFilter) other;
        return pressureThreshold == f.pressureThreshold && median == f.median && dejitterPixels == f.dejitterPixels;
    }

    @Override
    public int hashCode() {
        return pressureThreshold * 31 * 31 + median * 31 + Double.hashCode(dejitterPixels);
    }

    /** Whether a reading of this pressure counts, on a device that reports pressure. */
    boolean counts(int pressure) {
        return pressure >= pressureThreshold;
    }

    /** One contact's history, from its press to its release. */
    final class Contact {
        private final double[] xs = new double[5];
        private final double[] ys = new double[5];
        private int seen;
        private final double[] smoothX = new double[DEJITTER_SAMPLES];
        private final double[] smoothY = new double[DEJITTER_SAMPLES];
        private int smoothed;
        private double lastX;
        private double lastY;

        /** The first reading, delivered as it is. */
        double[] press(double x, double y) {
            seen = 0;
            smoothed = 0;
            remember(x, y);
            keepSmoothed(x, y);
            return deliver(x, y);
        }

        /** A later reading: its median with the last ones, then dejittered. */
        double[] move(double x, double y) {
            remember(x, y);
            int window = Math.min(median, seen);
            double mx = medianOf(xs, window);
            double my = medianOf(ys, window);
            if (dejitterPixels > 0 && Math.hypot(mx - lastX, my - lastY) < dejitterPixels) {
                keepSmoothed(mx, my);
                int count = Math.min(smoothed, DEJITTER_SAMPLES);
                double sx = 0;
                double sy = 0;
                for (int i = 0; i < count; i++) {
                    sx += smoothX[i];
                    sy += smoothY[i];
                }
                return deliver(sx / count, sy / count);
            }
            // A real move: followed at once, and the average starts again from here.
            smoothed = 0;
            keepSmoothed(mx, my);
            return deliver(mx, my);
        }

        private void remember(double x, double y) {
            System.arraycopy(xs, 0, xs, 1, xs.length - 1);
            System.arraycopy(ys, 0, ys, 1, ys.length - 1);
            xs[0] = x;
            ys[0] = y;
            seen++;
        }

        private void keepSmoothed(double x, double y) {
            System.arraycopy(smoothX, 0, smoothX, 1, DEJITTER_SAMPLES - 1);
            System.arraycopy(smoothY, 0, smoothY, 1, DEJITTER_SAMPLES - 1);
            smoothX[0] = x;
            smoothY[0] = y;
            smoothed++;
        }

        private double[] deliver(double x, double y) {
            lastX = x;
            lastY = y;
            return new double[] {x, y};
        }
    }

    /** The median of the newest count values (an odd count; an even one takes the upper middle). */
    private static double medianOf(double[] values, int count) {
        double[] sorted = java.util.Arrays.copyOf(values, count);
        java.util.Arrays.sort(sorted);
        return sorted[count / 2];
    }
}
