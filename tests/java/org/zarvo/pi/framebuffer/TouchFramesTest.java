package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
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
        frame[3] = TouchDevice.MAX_SLOTS;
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

    /** Below the threshold a contact does not count: it presses when it gets there, and lifts under it. */
    @Test
    void pressureThresholdDecidesWhatTouches() {
        TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                TouchMatrix.IDENTITY, TouchFilter.of(50, 1, 0));
        assertEquals(Arrays.asList(event(PRESS, 0, 12, 13, 60), event(RELEASE, 0, 12, 13, 60)),
                take(frames, frame(0, 10, 10, 20), frame(0, 12, 13, 60), frame(0, 14, 15, 30)));
    }

    /**
     * The resistive filter: a wild reading is removed by the median, a wobble under a still
     * finger is averaged to nothing, a real move is followed at once; and the press and the
     * release come in the very frames they happened, the release where the contact was shown.
     */
    @Test
    void filterSmoothsWithoutDelayingPressOrRelease() {
        TouchFrames frames = new TouchFrames(new TouchFrames.Geometry(0, 319, 0, 239, 320, 240), true,
                TouchMatrix.IDENTITY, TouchFilter.RESISTIVE);
        List<TouchEvent> out = new ArrayList<>();
        frames.take(frame(0, 100, 100, 80), out);
        assertEquals(Arrays.asList(event(PRESS, 0, 100, 100, 80)), out);
        out.clear();
        frames.take(frame(0, 101, 100, 80), out);
        frames.take(frame(0, 160, 30, 80), out);  // one wild reading
        frames.take(frame(0, 100, 101, 80), out);
        frames.take(frame(0, 101, 100, 80), out);
        for (TouchEvent e : out) {
            assertTrue(Math.abs(e.getX() - 100) <= 1 && Math.abs(e.getY() - 100) <= 1, "stays put: " + out);
        }
        out.clear();
        frames.take(frame(0, 200, 150, 80), out);
        frames.take(frame(0, 201, 151, 80), out);
        assertEquals(event(MOVE, 0, 200, 150, 80), out.get(out.size() - 1), "a real move is followed: " + out);
        out.clear();
        frames.take(frame(), out);
        assertEquals(Arrays.asList(event(RELEASE, 0, 200, 150, 80)), out);
        // The same readings unfiltered show the wild one.
        frames.setFilter(TouchFilter.NONE);
        List<TouchEvent> raw = take(frames, frame(1, 100, 100, 80), frame(1, 160, 30, 80));
        assertEquals(event(MOVE, 1, 160, 30, 80), raw.get(1));
    }
}
