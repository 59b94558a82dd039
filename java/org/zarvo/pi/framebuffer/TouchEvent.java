package org.zarvo.pi.framebuffer;

import java.util.Objects;

/**
 * One step of a contact on a touch panel, in the framebuffer's pixels: a press, a move or a
 * release. The contact's id stays the same from its press to its release; two fingers down at
 * once have different ids.
 */
public final class TouchEvent {

    /** What happened to the contact. */
    public enum Type {
        /** The contact came down: the first event of its id. */
        PRESS,
        /** The contact moved, or pressed harder or lighter. */
        MOVE,
        /** The contact lifted, where it was last seen: the last event of its id. */
        RELEASE
    }

    private final Type type;
    private final int id;
    private final int x;
    private final int y;
    private final int pressure;
    private final long timeMillis;

    /**
     * An event, as a scripted source feeds them or a program's tests compare them.
     *
     * @param type press, move or release
     * @param id the contact's id
     * @param x column in the framebuffer's pixels, 0 at the left
     * @param y row in the framebuffer's pixels, 0 at the top
     * @param pressure the controller's raw pressure, 0 where it reports none
     * @param timeMillis when it happened, in milliseconds (for a device, the kernel's
     *     CLOCK_MONOTONIC: the time since boot, which setting the clock does not move)
     * @throws NullPointerException if type is null
     */
    public TouchEvent(Type type, int id, int x, int y, int pressure, long timeMillis) {
        this.type = Objects.requireNonNull(type, "type");
        this.id = id;
        this.x = x;
        this.y = y;
        this.pressure = pressure;
        this.timeMillis = timeMillis;
    }

    /** @return press, move or release */
    public Type getType() {
        return type;
    }

    /** @return the contact's id, the same from its press to its release */
    public int getId() {
        return id;
    }

    /** @return the column in the framebuffer's pixels, from 0 to its width - 1 */
    public int getX() {
        return x;
    }

    /** @return the row in the framebuffer's pixels, from 0 to its height - 1 */
    public int getY() {
        return y;
    }

    /** @return the controller's raw pressure, 0 where it reports none */
    public int getPressure() {
        return pressure;
    }

    /**
     * @return when it happened, in milliseconds: for a device, the kernel's event time on
     *     CLOCK_MONOTONIC (the time since boot, which a clock set by NTP does not move: a Pi
     *     without a clock chip sets it at every boot), so only the differences between
     *     events' times mean something
     */
    public long getTimeMillis() {
        return timeMillis;
    }

    /** Equal events have the same type, id, place and pressure; the time is not compared. */
    @Override
    public boolean equals(Object other) {
        if (!(other instanceof TouchEvent)) return false;
        TouchEvent e = (TouchEvent) other;
        return type == e.type && id == e.id && x == e.x && y == e.y && pressure == e.pressure;
    }

    @Override
    public int hashCode() {
        return Objects.hash(type, id, x, y, pressure);
    }

    /** @return for example {@code PRESS #0 (12,40) p=180} */
    @Override
    public String toString() {
        return type + " #" + id + " (" + x + "," + y + ") p=" + pressure;
    }
}
