package org.zarvo.pi.framebuffer;

/**
 * Light filtering of a contact's positions, as resistive panels need (their readings wander by
 * a few pixels under a still finger, and now and then one lands far away, most often the first
 * or the last of a stroke): a pressure threshold, a check that keeps wild readings out, and a
 * dejitter that averages small wobbles away. None of it delays a move: a reading on the
 * contact's track is shown at once, and only one that jumps off it waits for the next reading
 * to tell a fast finger from a wild reading. The press waits for the second reading, which
 * must agree with the first; the release comes at once, where the last good reading was.
 * Capacitive panels need none of it ({@link #NONE}). The filter holds the settings; each
 * contact runs them as a chain of stages, made when it is first read.
 */
public final class TouchFilter {

    /** No filtering: every reading as it comes. */
    public static final TouchFilter NONE = new TouchFilter(0, 1, 0);
    /** The default for resistive panels: a lone wild reading kept out (3), dejitter within 3 pixels. */
    public static final TouchFilter RESISTIVE = new TouchFilter(0, 3, 3);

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
}
