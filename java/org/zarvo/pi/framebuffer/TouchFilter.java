package org.zarvo.pi.framebuffer;

/**
 * Light filtering of a contact's positions, as resistive panels need (their readings wander by
 * a few pixels under a still finger, and now and then one lands far away, most often the first
 * or the last of a stroke): a pressure threshold, a check that keeps wild readings out, and a
 * dejitter that averages small wobbles away. None of it delays a move: a reading on the
 * contact's track is shown at once, and only one that jumps off it waits for the next reading
 * to tell a fast finger from a wild reading. The press waits for the second reading, which
 * must agree with the first; the release comes at once, where the last good reading was.
 * Capacitive panels need none of it ({@link #NONE}).
 */
public final class TouchFilter {

    /** No filtering: every reading as it comes. */
    public static final TouchFilter NONE = new TouchFilter(0, 1, 0);
    /** The default for resistive panels: a lone wild reading kept out (3), dejitter within 3 pixels. */
    public static final TouchFilter RESISTIVE = new TouchFilter(0, 3, 3);

    /** The dejitter's window: the last positions it averages. */
    private static final int DEJITTER_SAMPLES = 4;
    /**
     * How far a reading may lie from where the contact's track puts it (and half a step more
     * for each step it moves a reading) and still be on it: a still finger's readings wander
     * by a few pixels, a resistive controller's wild ones land tens to hundreds away.
     */
    static final double AGREEING_PIXELS = 16;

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
     * @param pressureThreshold the least raw pressure that presses a contact, 0 for any; a
     *     contact down stays down until its pressure falls below half of it (or its finger lifts)
     * @param median how many readings decide whether one is wild: 1 (off: every reading as it
     *     comes), 3 (a lone wild reading is kept out; the press waits for a second reading) or
     *     5 (up to two wild readings in a row; the press waits for a third)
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

    /** @return the least raw pressure that presses a contact, 0 for any (half of it keeps one down) */
    public int getPressureThreshold() {
        return pressureThreshold;
    }

    /** @return how many readings decide whether one is wild, 1 when off */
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

    /** Whether a contact not yet down presses with a reading of this pressure, on a device that reports pressure. */
    boolean counts(int pressure) {
        return pressure >= pressureThreshold;
    }

    /**
     * Whether a contact down stays down with a reading of this pressure: above half the threshold
     * (rounded up), so that a pressure that wavers about the threshold within one stroke does
     * not lift and press it again.
     */
    boolean holds(int pressure) {
        return pressure >= (pressureThreshold + 1) / 2;
    }

    /**
     * One contact's readings, from its first to its lift. A reading on the contact's track (near
     * the last one taken, allowing for the speed it moves at) is taken at once; one off the track
     * is held back until the readings after it tell a jump of the finger (they agree with it)
     * from a wild reading (they come back to the track, and it is dropped). With a median of 3 a
     * lone wild reading is kept out, with 5 up to two in a row. The first reading is held like
     * any other until the next agrees with it, so a wild one never becomes the press; a reading
     * still held at the lift is dropped, so the release is where the last good one was.
     */
    final class Contact {
        /** The readings off the track, oldest first; the most held is median / 2. */
        private final double[] heldX = new double[median];
        private final double[] heldY = new double[median];
        private int held;
        /** The last reading dropped before there was a track, if any. */
        private boolean dropped;
        private double droppedX;
        private double droppedY;
        /** The last reading taken, and how far the contact went in a reading to it: the track. */
        private boolean tracking;
        private double trackX;
        private double trackY;
        private double stepX;
        private double stepY;
        private final double[] smoothX = new double[DEJITTER_SAMPLES];
        private final double[] smoothY = new double[DEJITTER_SAMPLES];
        private int smoothed;
        private double lastX;
        private double lastY;

        /**
         * A reading of the contact.
         *
         * @return where to show the contact now, or null while this reading is held back (the
         *     first non-null is the press)
         */
        double[] reading(double x, double y) {
            // Where the track would be by now, a step on for each reading since its last.
            int since = held + 1;
            double speed = Math.hypot(stepX, stepY);
            if (tracking && Math.hypot(x - (trackX + since * stepX), y - (trackY + since * stepY))
                    <= AGREEING_PIXELS + since * speed / 2) {
                // Whatever was held came back to the track: those were wild.
                held = 0;
                return take(x, y, (x - trackX) / since, (y - trackY) / since);
            }
            if (held > 0 && !agreesWithHeld(x, y)) dropHeld();
            heldX[held] = x;
            heldY[held] = y;
            held++;
            if (held <= median / 2) return null;
            // Enough readings agree off the old track: the finger is there.
            double fromX = held > 1 ? heldX[held - 2] : x;
            double fromY = held > 1 ? heldY[held - 2] : y;
            held = 0;
            return take(x, y, x - fromX, y - fromY);
        }

        /**
         * Whether a reading continues the held ones: near the last, or where the step that led
         * to it (from the one before, from the track, or before there is a track from the
         * reading dropped last: a finger that lands moving) would take it next.
         */
        private boolean agreesWithHeld(double x, double y) {
            double newestX = heldX[held - 1];
            double newestY = heldY[held - 1];
            if (Math.hypot(x - newestX, y - newestY) <= AGREEING_PIXELS) return true;
            if (held == 1 && !tracking && !dropped) return false;
            double fromX = held > 1 ? heldX[held - 2] : tracking ? trackX : droppedX;
            double fromY = held > 1 ? heldY[held - 2] : tracking ? trackY : droppedY;
            double lead = Math.hypot(newestX - fromX, newestY - fromY);
            return Math.hypot(x - (2 * newestX - fromX), y - (2 * newestY - fromY)) <= AGREEING_PIXELS + lead / 2;
        }

        /** Drops the held readings, keeping the last in mind for agreesWithHeld. */
        private void dropHeld() {
            dropped = true;
            droppedX = heldX[held - 1];
            droppedY = heldY[held - 1];
            held = 0;
        }

        private double[] take(double x, double y, double stepX, double stepY) {
            boolean first = !tracking;
            tracking = true;
            trackX = x;
            trackY = y;
            this.stepX = stepX;
            this.stepY = stepY;
            if (first) {
                keepSmoothed(x, y);
                return deliver(x, y);
            }
            if (dejitterPixels > 0 && Math.hypot(x - lastX, y - lastY) < dejitterPixels) {
                keepSmoothed(x, y);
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
            keepSmoothed(x, y);
            return deliver(x, y);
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
}
