package org.zarvo.pi.framebuffer;

/**
 * A contact's filtering as a chain of stages run in order, as tslib chains its modules
 * ({@code pthres}, {@code median}, {@code dejitter}): each stage takes the contact's readings, from
 * its first to its lift, and gives the ones it passes on to the next. A contact's chain is made
 * at its first reading, from the filter in effect then, and dropped when its finger lifts. A new
 * filter is a new stage here, not an edit of the others.
 */
final class TouchStages {

    /** Given by a stage that ends the contact (a finger that let go): released where it was last shown. */
    static final double[] LIFTED = new double[0];

    /** One stage. */
    interface Stage {
        /**
         * A reading of the contact, as the stages before passed it on.
         *
         * @return where the contact is by this stage, null while it holds the reading back, or
         *     {@link #LIFTED}
         */
        double[] reading(double[] point, int pressure);
    }

    private final Stage[] stages;

    private TouchStages(Stage... stages) {
        this.stages = stages;
    }

    /** The chain of one contact: the pressure threshold (where the device reports pressure), the wild readings kept out, the dejitter. */
    static TouchStages of(TouchFilter filter, boolean reportsPressure) {
        Stage wild = new WildReadings(filter.getMedian());
        Stage dejitter = new Dejitter(filter.getDejitterPixels());
        if (!reportsPressure) return new TouchStages(wild, dejitter);
        return new TouchStages(new PressureThreshold(filter.getPressureThreshold()), wild, dejitter);
    }

    /** @return where to show the contact now, null while a stage holds the reading back (the first non-null is the press), or {@link #LIFTED} */
    double[] reading(double x, double y, int pressure) {
        double[] point = {x, y};
        for (Stage stage : stages) {
            point = stage.reading(point, pressure);
            if (point == null || point == LIFTED) return point;
        }
        return point;
    }

    /**
     * A new contact counts from the threshold up, and one that counted stays down until its
     * pressure falls below half the threshold (rounded up), so that a pressure that wavers about
     * the threshold within one stroke does not lift and press it again. A contact lifted for its
     * pressure stays lifted until its finger is.
     */
    static final class PressureThreshold implements Stage {
        private final int threshold;
        private boolean down;
        private boolean spent;

        PressureThreshold(int threshold) {
            this.threshold = threshold;
        }

        @Override
        public double[] reading(double[] point, int pressure) {
            if (spent) return null;
            if (!down) {
                down = pressure >= threshold;
                return down ? point : null;
            }
            if (pressure >= (threshold + 1) / 2) return point;
            spent = true;
            return LIFTED;
        }
    }

    /**
     * A check that keeps wild readings out. A reading on the contact's track (near the last one
     * taken, allowing for the speed it moves at) is taken at once; one off the track is held back
     * until the readings after it tell a jump of the finger (they agree with it) from a wild
     * reading (they come back to the track, and it is dropped). With a median of 3 a lone wild
     * reading is kept out, with 5 up to two in a row. The first reading is held like any other
     * until the next agrees with it, so a wild one never becomes the press; a reading still held
     * at the lift is dropped, so the release is where the last good one was.
     */
    static final class WildReadings implements Stage {
        /**
         * How far a reading may lie from where the contact's track puts it (and half a step more
         * for each step it moves a reading) and still be on it: a still finger's readings wander
         * by a few pixels, a resistive controller's wild ones land tens to hundreds away.
         */
        static final double AGREEING_PIXELS = 16;

        private final int median;
        /** The readings off the track, oldest first; the most held is median / 2. */
        private final double[] heldX;
        private final double[] heldY;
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

        WildReadings(int median) {
            this.median = median;
            this.heldX = new double[median];
            this.heldY = new double[median];
        }

        @Override
        public double[] reading(double[] point, int pressure) {
            double x = point[0];
            double y = point[1];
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
            tracking = true;
            trackX = x;
            trackY = y;
            this.stepX = stepX;
            this.stepY = stepY;
            return new double[] {x, y};
        }
    }

    /**
     * A dejitter that averages small wobbles away without delaying a move: a move smaller than
     * its pixels is shown as the average of the last four positions; a larger one is followed at
     * once, and the average starts again from there.
     */
    static final class Dejitter implements Stage {
        /** The window: the last positions it averages. */
        private static final int SAMPLES = 4;

        private final double pixels;
        private final double[] smoothX = new double[SAMPLES];
        private final double[] smoothY = new double[SAMPLES];
        private int smoothed;
        private boolean shown;
        private double lastX;
        private double lastY;

        Dejitter(double pixels) {
            this.pixels = pixels;
        }

        @Override
        public double[] reading(double[] point, int pressure) {
            double x = point[0];
            double y = point[1];
            if (!shown) {
                shown = true;
                keep(x, y);
                return deliver(x, y);
            }
            if (pixels > 0 && Math.hypot(x - lastX, y - lastY) < pixels) {
                keep(x, y);
                int count = Math.min(smoothed, SAMPLES);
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
            keep(x, y);
            return deliver(x, y);
        }

        private void keep(double x, double y) {
            System.arraycopy(smoothX, 0, smoothX, 1, SAMPLES - 1);
            System.arraycopy(smoothY, 0, smoothY, 1, SAMPLES - 1);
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
