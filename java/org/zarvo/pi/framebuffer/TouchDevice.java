package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.nio.channels.ClosedByInterruptException;
import java.nio.channels.spi.AbstractInterruptibleChannel;

/**
 * A touch controller's event device, {@code /dev/input/eventN}, open in the native library: its
 * ranges and capabilities, and its stream decoded into whole frames of contacts. The natives
 * read with poll(2) and never block past the time given; a close or an interrupt of the polling
 * thread ends the wait at once.
 */
final class TouchDevice implements AutoCloseable {

    /** Open failures come back in place of a handle as errno values, which lie below this. */
    private static final long LAST_ERROR = 4095;
    /**
     * The contacts a frame carries at most, each in the place it took at its press whichever
     * slot of the device it is in, and the frame's layout (see the native touch_device.h).
     */
    static final int MAX_SLOTS = 10;
    static final int FRAME_HEADER = 3;
    static final int FRAME_LENGTH = FRAME_HEADER + 4 * MAX_SLOTS;

    /** The described axes, in the natives' order. */
    static final int AXIS_X = 0;
    static final int AXIS_Y = 1;
    static final int AXIS_PRESSURE = 2;
    static final int AXIS_MT_X = 3;
    static final int AXIS_MT_Y = 4;
    static final int AXIS_MT_PRESSURE = 5;
    private static final int AXES = 6;
    private static final int AXIS_FIELDS = 5;
    private static final int DESCRIPTION_LENGTH = AXES * AXIS_FIELDS + 5;

    private static final int ENOENT = 2;
    private static final int EACCES = 13;
    private static final int EBUSY = 16;
    private static final int ENODEV = 19;
    private static final int ENOTTY = 25;

    private final String path;
    private final String name;
    private final int[] description;
    /**
     * The native record, apart from the device so that the cleaner can close a device nobody
     * closed (its descriptor, and its grab, which would keep the console from the touches): a
     * cleaning waits for a poll still running, which a wake ends.
     */
    private final NativeHandle record;
    private final Cleaner.Cleanable cleanable;
    /** Set by close before the handle goes: a poll that comes too late returns nothing. */
    private volatile boolean closing;

    private TouchDevice(String path, String name, int[] description, long handle) {
        this.path = path;
        this.name = name;
        this.description = description;
        this.record = new NativeHandle(handle, TouchDevice::closeTouchDevice);
        this.cleanable = NativeHandle.CLEANER.register(this, record);
    }

    /**
     * One native wait that {@link Thread#interrupt()} ends: an interruptible channel is closed by
     * the interrupting thread, and its close wakes the wait.
     */
    private static final class Wait extends AbstractInterruptibleChannel {
        private final NativeHandle record;

        Wait(NativeHandle record) {
            this.record = record;
        }

        /** The native poll's result; called holding the record's monitor. */
        int poll(int timeoutMillis, int[] frame) {
            begin();
            try {
                return pollTouchDevice(record.handle, timeoutMillis, frame);
            } finally {
                try {
                    end(true);
                } catch (ClosedByInterruptException interrupted) {
                    // The thread's interrupt status stays set: the caller looks at it.
                } catch (IOException never) {
                    // Only an interrupt closes it.
                }
            }
        }

        @Override
        protected void implCloseChannel() {
            record.wake(handle -> wakeTouchDevice(handle, false));
        }
    }

    /**
     * Opens an event device, grabbing it for this process alone where asked.
     *
     * @throws IOException if it cannot be opened; the message says why and what to do
     */
    static TouchDevice open(String path, boolean grab) throws IOException {
        NativeLoader.load();
        long handle = openTouchDevice(path, grab);
        if (handle > 0 && handle <= LAST_ERROR) throw new IOException(openFailure(path, (int) handle, grab));
        int[] description = new int[DESCRIPTION_LENGTH];
        String name = describeTouchDevice(handle, description);
        return new TouchDevice(path, name == null ? "" : name, description, handle);
    }

    static String openFailure(String path, int errno, boolean grab) {
        switch (errno) {
            case ENOENT:
                return path + " does not exist: see the touch devices with java -jar piframebuffer.jar list";
            case EACCES:
                return AccessAdvice.inputAccessProblem(java.nio.file.Paths.get(path), Machine.THIS);
            case ENOTTY:
                return path + " is no input event device: name a /dev/input/eventN node";
            case EBUSY:
                return grab ? "another program has grabbed " + path + " for itself: stop it, or open without the grab"
                        : path + " is busy";
            case ENODEV:
                return path + " has no device behind it (unplugged, or its driver was unloaded)";
            default:
                return "cannot open " + path + " (error " + errno + ")";
        }
    }

    String name() {
        return name;
    }

    boolean isMultiTouch() {
        return description[AXES * AXIS_FIELDS] != 0;
    }

    /** Whether a key says a single contact is down: BTN_TOUCH, BTN_TOOL_FINGER or (a pointer) BTN_LEFT. */
    boolean hasContactKey() {
        return description[AXES * AXIS_FIELDS + 1] != 0;
    }

    /**
     * Why the device cannot be read as a touchscreen, or null: it needs absolute X and Y axes,
     * and a key or pressure that says when a single contact is down (a protocol B device's
     * tracking ids say it for its slots).
     */
    String unreadableReason() {
        if (!hasAxis(positionAxis(false)) || !hasAxis(positionAxis(true))) {
            return path + " (" + name + ") has no absolute X and Y axes: it is no touchscreen";
        }
        if (!isMultiTouch() && !hasContactKey() && !hasAxis(pressureAxis())) {
            return path + " (" + name + ") reports no key (BTN_TOUCH, BTN_TOOL_FINGER, BTN_LEFT) and no pressure:"
                    + " nothing says when it is touched";
        }
        return null;
    }

    /** Whether the device reports the axis (one of the AXIS_ constants). */
    boolean hasAxis(int axis) {
        return description[axis * AXIS_FIELDS] != 0;
    }

    int minimum(int axis) {
        return description[axis * AXIS_FIELDS + 1];
    }

    int maximum(int axis) {
        return description[axis * AXIS_FIELDS + 2];
    }

    /** The axis that positions contacts: the slots' on a protocol B device. */
    int positionAxis(boolean vertical) {
        if (isMultiTouch()) return vertical ? AXIS_MT_Y : AXIS_MT_X;
        return vertical ? AXIS_Y : AXIS_X;
    }

    int pressureAxis() {
        return isMultiTouch() ? AXIS_MT_PRESSURE : AXIS_PRESSURE;
    }

    /**
     * Waits up to the time given for a frame: 1 with the frame in the array (seconds,
     * microseconds, places, then id, x, y, pressure per place), 0 with none yet,
     * or at once when another thread closes the device. A frame that came as the thread was
     * interrupted is returned with its interrupt status still set, for the next poll to throw.
     *
     * @throws InterruptedException if the thread is interrupted, before the call or while it
     *     waits: the wait ends at once
     * @throws IOException if the device failed or went away, or was closed before the call
     */
    int poll(int timeoutMillis, int[] frame) throws IOException, InterruptedException {
        if (Thread.interrupted()) throw new InterruptedException();
        int result;
        synchronized (record) {
            if (record.handle == 0) {
                if (closing) return 0;
                throw new IOException(path + " is closed");
            }
            result = new Wait(record).poll(timeoutMillis, frame);
        }
        if (result != 1 && Thread.interrupted()) throw new InterruptedException();
        if (result < 0) {
            throw new IOException(-result == ENODEV ? path + " went away (unplugged, or its driver was unloaded)"
                    : "cannot read " + path + " (error " + -result + ")");
        }
        return result;
    }

    /** Closes the device, releasing its grab; a poll in another thread returns at once. */
    @Override
    public void close() {
        closing = true;
        record.wake(handle -> wakeTouchDevice(handle, true));
        cleanable.clean();
    }

    private static native long openTouchDevice(String path, boolean grab);

    private static native String describeTouchDevice(long handle, int[] description);

    private static native int pollTouchDevice(long handle, int timeoutMillis, int[] frame);

    private static native void wakeTouchDevice(long handle, boolean closing);

    private static native void closeTouchDevice(long handle);
}
