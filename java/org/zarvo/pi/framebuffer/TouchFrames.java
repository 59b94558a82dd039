package org.zarvo.pi.framebuffer;

import java.util.List;

/**
 * Turns the whole frames of contacts that a device's natives decode into presses, moves and
 * releases in the framebuffer's pixels: each frame compared with the one before, slot by slot.
 * A slot whose contact changed id without a lift between (the lift was lost in an overflow, or
 * a controller skipped it) releases the old contact and presses the new one. A contact is
 * pressed at the first reading its filter shows, which may be a later one than the kernel's
 * first; ids come from the kernel (or, on a single-touch device, one per stroke from the
 * natives), and each is pressed once and released once.
 */
final class TouchFrames {

    /** The axis ranges, the size of the framebuffer and the map between them. */
    static final class Geometry {
        final int minX;
        final int maxX;
        final int minY;
        final int maxY;
        final int width;
        final int height;

        Geometry(int minX, int maxX, int minY, int maxY, int width, int height) {
            this.minX = minX;
            this.maxX = maxX;
            this.minY = minY;
            this.maxY = maxY;
            this.width = width;
            this.height = height;
        }

        /**
         * A raw reading normalised to 0..1 over its axis' range; an inverted range (minimum above
         * maximum, as EVIOCSABS may set) mirrors the axis, as libinput takes it.
         */
        double normalisedU(double raw) {
            return maxX != minX ? (raw - minX) / (maxX - minX) : 0;
        }

        double normalisedV(double raw) {
            return maxY != minY ? (raw - minY) / (maxY - minY) : 0;
        }
    }

    private final Geometry geometry;
    private final boolean reportsPressure;
    private volatile TouchMatrix matrix;
    private volatile TouchFilter filter;
    /**
     * Per slot: the contact followed (its stages have its readings) or -1, and its stages; the
     * one delivered (pressed and not yet released) or -1, where, and how hard.
     */
    private final int[] followed = new int[TouchDevice.MAX_SLOTS];
    private final int[] ids = new int[TouchDevice.MAX_SLOTS];
    private final int[] xs = new int[TouchDevice.MAX_SLOTS];
    private final int[] ys = new int[TouchDevice.MAX_SLOTS];
    private final int[] pressures = new int[TouchDevice.MAX_SLOTS];
    private final TouchStages[] chains = new TouchStages[TouchDevice.MAX_SLOTS];
    /** The time of the last frame taken, in milliseconds. */
    private long lastTime;

    TouchFrames(Geometry geometry, boolean reportsPressure, TouchMatrix matrix, TouchFilter filter) {
        this.geometry = geometry;
        this.reportsPressure = reportsPressure;
        this.matrix = matrix;
        this.filter = filter;
        java.util.Arrays.fill(followed, -1);
        java.util.Arrays.fill(ids, -1);
    }

    TouchMatrix matrix() {
        return matrix;
    }

    void setMatrix(TouchMatrix matrix) {
        this.matrix = matrix;
    }

    TouchFilter filter() {
        return filter;
    }

    void setFilter(TouchFilter filter) {
        this.filter = filter;
    }

    /** The time of the last frame taken, in the device's clock: 0 before any. */
    long lastTime() {
        return lastTime;
    }

    /** The screen point, in fractional pixels, of a raw reading under the matrix. */
    double[] pixelsOf(double rawX, double rawY) {
        double u = geometry.normalisedU(rawX);
        double v = geometry.normalisedV(rawY);
        TouchMatrix m = matrix;
        return new double[] {m.mapX(u, v) * (geometry.width - 1), m.mapY(u, v) * (geometry.height - 1)};
    }

    /**
     * Adds the events of one frame as the natives lay it out: seconds, microseconds,
     * slots, then id, x, y, pressure per slot.
     */
    void take(int[] frame, List<TouchEvent> out) {
        long time = (frame[0] & 0xFFFFFFFFL) * 1000 + frame[1] / 1000;
        lastTime = time;
        int slots = Math.min(frame[2], TouchDevice.MAX_SLOTS);
        TouchFilter f = filter;
        for (int slot = 0; slot < slots; slot++) {
            int at = TouchDevice.FRAME_HEADER + 4 * slot;
            int id = frame[at];
            int pressure = frame[at + 3];
            if (followed[slot] >= 0 && followed[slot] != id) end(slot, time, out);
            if (id < 0) continue;
            if (followed[slot] != id) {
                followed[slot] = id;
                chains[slot] = TouchStages.of(f, reportsPressure);
            }
            double[] point = pixelsOf(frame[at + 1], frame[at + 2]);
            double[] shown = chains[slot].reading(point[0], point[1], pressure);
            if (shown == TouchStages.LIFTED) {
                release(slot, time, out);
                continue;
            }
            if (shown == null) continue;
            int x = clamp(shown[0], geometry.width);
            int y = clamp(shown[1], geometry.height);
            if (ids[slot] != id) {
                out.add(new TouchEvent(TouchEvent.Type.PRESS, id, x, y, pressure, time));
            } else if (x != xs[slot] || y != ys[slot] || pressure != pressures[slot]) {
                out.add(new TouchEvent(TouchEvent.Type.MOVE, id, x, y, pressure, time));
            }
            ids[slot] = id;
            xs[slot] = x;
            ys[slot] = y;
            pressures[slot] = pressure;
        }
    }

    /** A slot's contact ends: released where it was last shown, if it was shown at all. */
    private void end(int slot, long time, List<TouchEvent> out) {
        release(slot, time, out);
        followed[slot] = -1;
        chains[slot] = null;
    }

    /** Releases the contact shown in a slot, if one is; a stage that lifted it keeps it lifted. */
    private void release(int slot, long time, List<TouchEvent> out) {
        if (ids[slot] >= 0) out.add(new TouchEvent(TouchEvent.Type.RELEASE, ids[slot], xs[slot], ys[slot], pressures[slot], time));
        ids[slot] = -1;
    }

    /** Releases every contact still down, as when the device goes away. */
    void releaseAll(long time, List<TouchEvent> out) {
        for (int slot = 0; slot < ids.length; slot++) end(slot, time, out);
    }

    static int clamp(double value, int size) {
        long rounded = Math.round(value);
        return (int) Math.max(0, Math.min(size - 1, rounded));
    }
}
