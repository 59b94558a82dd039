package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;

/**
 * Frames as the natives decode them turned into events in pixels: presses, moves and releases
 * per slot, a lift lost between frames, the pressure threshold, the map and the filters.
 */
class TouchFramesTest {

    private static final TouchEvent.Type PRESS = TouchEvent.Type.PRESS;
    private static final TouchEvent.Type MOVE = TouchEvent.Type.MOVE;
    private static final TouchEvent.Type RELEASE = TouchEvent.Type.RELEASE;

    /** A frame of the natives' layout: contacts as id, x, y, pressure in slot order. */
    private static int[] frame(int... contacts) {
        int[] frame = new int[TouchDevice.FRAME_LENGTH];
        Arrays.fill(frame, TouchDevice.FRAME_HEADER, frame.length, 0);
        frame[0] = 1700000000;
        frame[1] = 250000;
        frame[2] = TouchDevice.MAX_SLOTS;
        for (int slot = 0; slot < TouchDevice.MAX_SLOTS; slot++) frame[TouchDevice.FRAME_HEADER + 4 * slot] = -1;
        System.arraycopy(contacts, 0, frame, TouchDevice.FRAME_HEADER, contacts.length);
        return frame;
    }

    private static TouchEvent event(TouchEvent.Type type, int id, int x, int y, int pressure) {
        return new TouchEvent(type, id, x, y, pressure, 0);
    }

    /** A controller already in pixels (0..799 x 0..479 on an 800x480 screen). */
    private static TouchFrames capacitive() {
        return new TouchFrames(new TouchFrames.Geometry(0, 799, 0, 479, 800, 480), false, TouchMatrix.IDENTITY, TouchFilter.NONE);
    }

    private static List<TouchEvent> take(TouchFrames frames, int[]... each) {
        List<TouchEvent> out = new ArrayList<>();
        for (int[] f : each) frames.take(f, out);
        return out;
    }

    @Test
    void twoFingersPressMoveAndLiftApart() {
        List<TouchEvent> events = take(capacitive(),
                frame(7, 100, 200, 0),
                frame(7, 100, 200, 0, 8, 600, 400, 0),
                frame(-1, 100, 200, 0, 8, 610, 400, 0),
                frame(-1, 0, 0, 0, 8, 610, 400, 0),  // nothing changed: no event
                frame());
        assertEquals(Arrays.asList(event(PRESS, 7, 100, 200, 0), event(PRESS, 8, 600, 400, 0),
                event(RELEASE, 7, 100, 200, 0), event(MOVE, 8, 610, 400, 0), event(RELEASE, 8, 610, 400, 0)), events);
        assertEquals(1700000000L * 1000 + 250, events.get(0).getTimeMillis());
    }

    /** A slot whose id changes without a lift: the lift was lost, and comes as a release first. */
    @Test
    void aLostLiftIsReleasedBeforeTheNextPress() {
        List<TouchEvent> events = take(capacitive(), frame(7, 100, 200, 0), frame(9, 300, 50, 0));
        assertEquals(Arrays.asList(event(PRESS, 7, 100, 200, 0), event(RELEASE, 7, 100, 200, 0), event(PRESS, 9, 300, 50, 0)), events);
    }

    /**
     * An axis whose range is inverted (minimum 4095, maximum 0, as EVIOCSABS may set it) is the
     * mirror of the straight one, not one edge; the other axis stays straight.
     */
    @Test
    void anInvertedRangeMirrorsItsAxis() {
        TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(4095, 0, 0, 4095, 320, 240), false,
                TouchMatrix.IDENTITY, TouchFilter.NONE);
        List<TouchEvent> events = take(frames, frame(0, 0, 0, 0), frame(0, 4095, 4095, 0), frame(0, 1024, 2048, 0));
        assertEquals(Arrays.asList(event(PRESS, 0, 319, 0, 0), event(MOVE, 0, 0, 239, 0), event(MOVE, 0, 239, 120, 0)),
                events);
    }

    /** A 12-bit resistive controller on 320x240, its readings mapped and clamped onto the screen. */
    @Test
    void rawReadingsAreMappedByTheMatrixAndKeptOnTheScreen() {
        TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 4095, 0, 4095, 320, 240), true,
                TouchMatrix.IDENTITY, TouchFilter.NONE);
        assertEquals(Arrays.asList(event(PRESS, 0, 0, 0, 9), event(MOVE, 0, 160, 120, 9), event(MOVE, 0, 319, 239, 9)),
                take(frames, frame(0, 0, 0, 9), frame(0, 2048, 2048, 9), frame(0, 4095, 4095, 9)));
        // Turned 90 degrees: the panel's top right is the framebuffer's bottom right.
        frames.setMatrix(TouchMatrix.rotation(90));
        assertEquals(Arrays.asList(event(MOVE, 0, 319, 0, 9), event(MOVE, 0, 319, 239, 9)),
                take(frames, frame(0, 0, 0, 9), frame(0, 4095, 0, 9)));
        // A matrix that overshoots keeps the events on the screen's pixels.
        frames.setMatrix(TouchMatrix.of(1.2, 0, -0.1, 0, 1.2, -0.1));
        assertEquals(Arrays.asList(event(MOVE, 0, 0, 0, 9), event(MOVE, 0, 319, 239, 9)),
                take(frames, frame(0, 10, 10, 9), frame(0, 4090, 4090, 9)));
    }

    /** Events as short text, "PRESS 0 12,13" each, for tables of expected strokes. */
    private static String text(List<TouchEvent> events) {
        StringBuilder text = new StringBuilder();
        for (TouchEvent e : events) {
            if (text.length() > 0) text.append("; ");
            text.append(e.getType()).append(' ').append(e.getId()).append(' ').append(e.getX()).append(',').append(e.getY());
        }
        return text.toString();
    }

    /**
     * A threshold of 50 with its lower bound: a contact presses from 50 up and stays down while
     * its pressure wavers under 50, down to 25; below that it lifts, and that id does not press
     * again until its finger lifts. Each case: frames of id, pressure (each a pixel further
     * right), then the lift.
     */
    @Test
    void pressureThresholdPressesAboveItAndLiftsOnlyFarBelowIt() {
        Object[][] cases = {
            {"a dip inside one stroke", new int[][] {{0, 20}, {0, 60}, {0, 40}, {0, 26}, {0, 60}},
                "PRESS 0 11,10; MOVE 0 12,10; MOVE 0 13,10; MOVE 0 14,10; RELEASE 0 14,10"},
            {"a fall below half", new int[][] {{0, 60}, {0, 24}, {0, 60}, {0, 70}}, "PRESS 0 10,10; RELEASE 0 10,10"},
            {"pressed at the threshold", new int[][] {{0, 40}, {0, 49}, {0, 50}}, "PRESS 0 12,10; RELEASE 0 12,10"},
            {"the next finger", new int[][] {{0, 60}, {0, 10}, {0, 60}, {1, 60}},
                "PRESS 0 10,10; RELEASE 0 10,10; PRESS 1 13,10; RELEASE 1 13,10"},
        };
        for (Object[] c : cases) {
            TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                    TouchMatrix.IDENTITY, TouchFilter.of(50, 1, 0));
            int[][] readings = (int[][]) c[1];
            List<TouchEvent> out = new ArrayList<>();
            for (int i = 0; i < readings.length; i++) frames.take(frame(readings[i][0], 10 + i, 10, readings[i][1]), out);
            frames.take(frame(), out);
            assertEquals(c[2], text(out), (String) c[0]);
        }
    }

    /**
     * The resistive filter, stroke by stroke (readings in pixels, then the lift): a move is shown
     * at each reading and released where it ended; a wild reading, first, last or between, is
     * never shown, and a lone or unconfirmed one is no touch at all; a fast jump is followed one
     * reading late; a median of five keeps out two wild readings in a row, which three takes for
     * the finger (and then the reading back for a wild one).
     * Every release comes in the lift's own frame.
     */
    @Test
    void filterKeepsWildReadingsOutWithoutLaggingTheMoves() {
        Object[][] cases = {
            {"a move", TouchFilter.RESISTIVE, new int[][] {{100, 100}, {101, 100}, {110, 100}, {120, 100}, {130, 100}, {140, 100}},
                "PRESS 0 101,100; MOVE 0 110,100; MOVE 0 120,100; MOVE 0 130,100; MOVE 0 140,100; RELEASE 0 140,100"},
            {"a wild first reading", TouchFilter.RESISTIVE, new int[][] {{300, 20}, {100, 100}, {101, 100}, {101, 100}},
                "PRESS 0 101,100; RELEASE 0 101,100"},
            {"a wild reading between", TouchFilter.RESISTIVE, new int[][] {{100, 100}, {100, 100}, {250, 30}, {100, 100}},
                "PRESS 0 100,100; RELEASE 0 100,100"},
            {"a wild last reading", TouchFilter.RESISTIVE, new int[][] {{100, 100}, {100, 100}, {100, 100}, {260, 200}},
                "PRESS 0 100,100; RELEASE 0 100,100"},
            {"a fast jump", TouchFilter.RESISTIVE, new int[][] {{100, 100}, {100, 100}, {200, 100}, {210, 100}, {220, 100}},
                "PRESS 0 100,100; MOVE 0 210,100; MOVE 0 220,100; RELEASE 0 220,100"},
            {"a lone reading", TouchFilter.RESISTIVE, new int[][] {{150, 150}}, ""},
            {"two readings apart", TouchFilter.RESISTIVE, new int[][] {{150, 150}, {10, 200}}, ""},
            {"two wild readings, median 5", TouchFilter.of(0, 5, 3),
                new int[][] {{100, 100}, {100, 100}, {100, 100}, {250, 30}, {240, 40}, {100, 100}},
                "PRESS 0 100,100; RELEASE 0 100,100"},
            {"two wild readings, median 3", TouchFilter.RESISTIVE,
                new int[][] {{100, 100}, {100, 100}, {250, 30}, {240, 40}, {100, 100}},
                "PRESS 0 100,100; MOVE 0 240,40; RELEASE 0 240,40"},
        };
        for (Object[] c : cases) {
            TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                    TouchMatrix.IDENTITY, (TouchFilter) c[1]);
            List<TouchEvent> out = new ArrayList<>();
            for (int[] r : (int[][]) c[2]) frames.take(frame(0, r[0], r[1], 80), out);
            int beforeLift = out.size();
            frames.take(frame(), out);
            assertEquals(c[3], text(out), (String) c[0]);
            if (!out.isEmpty()) assertEquals(beforeLift + 1, out.size(), c[0] + ": the release comes with the lift");
        }
        // The same readings unfiltered show the wild one.
        TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                TouchMatrix.IDENTITY, TouchFilter.NONE);
        assertEquals("PRESS 1 300,20; MOVE 1 100,100", text(take(frames, frame(1, 300, 20, 80), frame(1, 100, 100, 80))));
    }

    /** A still finger's wobble is averaged to nothing; a real move after it is followed at once. */
    @Test
    void filterSmoothsAStillFinger() {
        TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                TouchMatrix.IDENTITY, TouchFilter.RESISTIVE);
        List<TouchEvent> out = take(frames, frame(0, 100, 100, 80), frame(0, 101, 100, 80), frame(0, 100, 101, 80),
                frame(0, 101, 100, 80), frame(0, 100, 100, 80));
        for (TouchEvent e : out) {
            assertTrue(Math.abs(e.getX() - 100) <= 1 && Math.abs(e.getY() - 100) <= 1, "stays put: " + out);
        }
        out = take(frames, frame(0, 110, 104, 80));
        assertEquals(Arrays.asList(event(MOVE, 0, 110, 104, 80)), out);
    }

    /**
     * Figures of the filters on synthetic strokes of a 320x240 resistive panel (printed, not
     * timed): straight strokes through the middle at 0 to 24 pixels a reading (40 readings, or 160 pixels long), each reading off by
     * Gaussian noise of a pixel, a quarter of them with a wild first reading, half with a lone
     * wild one between, a quarter with a wild last one (40 to 200 pixels away, kept on the screen). For each filter:
     * how many readings the press waits, how far the shown place is from the finger's at each
     * event, the wild readings shown, and how far the release is from the last good reading.
     * The resistive filter shows no wild reading and presses at none, and follows a move with no
     * more lag than its dejitter's.
     */
    @Test
    void filterFiguresOnSyntheticStrokes() {
        Object[][] filters = {{"none", TouchFilter.NONE}, {"resistive", TouchFilter.RESISTIVE}, {"median 5", TouchFilter.of(0, 5, 3)}};
        int[] speeds = {0, 2, 8, 24};
        for (Object[] named : filters) {
            TouchFilter filter = (TouchFilter) named[1];
            StringBuilder line = new StringBuilder(String.format(java.util.Locale.ROOT, "%-10s", named[0]));
            for (int speed : speeds) {
                Random random = new Random(speed * 31 + 5);
                double pressWait = 0;
                double lag = 0;
                int events = 0;
                int wildShown = 0;
                double releaseError = 0;
                double worstRelease = 0;
                int strokes = 200;
                for (int s = 0; s < strokes; s++) {
                    TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                            TouchMatrix.IDENTITY, filter);
                    double angle = random.nextDouble() * 2 * Math.PI;
                    int readings = speed <= 4 ? 40 : 160 / speed + 1;
                    double dx = speed * Math.cos(angle);
                    double dy = speed * Math.sin(angle);
                    double x0 = 160 - dx * (readings - 1) / 2;
                    double y0 = 120 - dy * (readings - 1) / 2;
                    boolean wildFirst = random.nextInt(4) == 0;
                    int wildBetween = random.nextBoolean() ? 5 + random.nextInt(30) : -1;
                    boolean wildLast = random.nextInt(4) == 0;
                    double lastGoodX = 0;
                    double lastGoodY = 0;
                    boolean pressed = false;
                    for (int i = 0; i < readings; i++) {
                        double tx = x0 + i * dx;
                        double ty = y0 + i * dy;
                        boolean wild = (i == 0 && wildFirst) || i == wildBetween || (i == readings - 1 && wildLast);
                        double rx = tx + random.nextGaussian();
                        double ry = ty + random.nextGaussian();
                        if (wild) {
                            double away = 40 + random.nextDouble() * 160;
                            double towards = random.nextDouble() * 2 * Math.PI;
                            rx = Math.max(0, Math.min(319, tx + away * Math.cos(towards)));
                            ry = Math.max(0, Math.min(239, ty + away * Math.sin(towards)));
                        } else {
                            lastGoodX = tx;
                            lastGoodY = ty;
                        }
                        List<TouchEvent> out = new ArrayList<>();
                        frames.take(frame(0, (int) Math.round(rx), (int) Math.round(ry), 80), out);
                        for (TouchEvent e : out) {
                            if (e.getType() == PRESS) {
                                pressed = true;
                                pressWait += i;
                            }
                            double off = Math.hypot(e.getX() - tx, e.getY() - ty);
                            lag += off;
                            events++;
                            if (off > 30 + 2 * speed) wildShown++;
                        }
                    }
                    List<TouchEvent> lift = new ArrayList<>();
                    frames.take(frame(), lift);
                    assertTrue(pressed && lift.size() == 1, named[0] + " at " + speed + ": " + lift);
                    double error = Math.hypot(lift.get(0).getX() - lastGoodX, lift.get(0).getY() - lastGoodY);
                    releaseError += error;
                    worstRelease = Math.max(worstRelease, error);
                }
                line.append(String.format(java.util.Locale.ROOT,
                        " | %2d px/reading: press after %.2f, off %5.1f px, wild shown %3d, release off %4.1f (worst %5.1f)",
                        speed, pressWait / strokes, lag / events, wildShown, releaseError / strokes, worstRelease));
                if (filter != TouchFilter.NONE) {
                    assertEquals(0, wildShown, named[0] + " at " + speed + " px a reading showed wild readings: " + line);
                    assertTrue(worstRelease <= 4 + speed, named[0] + " released away from the last good reading: " + line);
                    assertTrue(lag / events <= 3 + (speed == 0 ? 0 : 1), named[0] + " lags the finger: " + line);
                }
            }
            System.out.println("filter " + line);
        }
    }
}
