package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.lang.ref.Cleaner;

/**
 * A touch controller's event device, {@code /dev/input/eventN}, open in the native library: its
 * ranges and capabilities, and its stream decoded into whole frames of contacts. The natives
 * read with poll(2) and never block past the time given, so a poll holds no lock for long.
 */
final class TouchDevice implements AutoCloseable {

    /** Open failures come back in place of a handle as errno values, which lie below this. */
    private static final long LAST_ERROR = 4095;
    /** The slots a frame carries at most, and the frame's layout (see the native touch_device.h). */
    static final int MAX_SLOTS = 10;
    static final int FRAME_HEADER = 4;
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
    private static final int DESCRIPTION_LENGTH = AXES * AXIS_FIELDS + 4;

    private static final int ENOENT = 2;
    private static final int EACCES = 13;
    private static final int EBUSY = 16;
    private static final int ENODEV = 19;
    private static final int ENOTTY = 25;

    private final String path;
    private final String name;
    private final int[] description;
    private final Handle handle;
    private final Cleaner.Cleanable cleanable;

    private TouchDevice(String path, String name, int[] description, long handle) {
        this.path = path;
        this.name = name;
        this.description = description;
        this.handle = new Handle(handle);
        this.cleanable = FrameBuffer.Cleaning.CLEANER.register(this, this.handle);
    }

    /**
     * The native handle, apart from the device so that the cleaner can close a device nobody
     * closed (its descriptor, and its grab, which would keep the console from the touches):
     * its monitor serialises the calls, so a cleaning waits for a poll still running.
     */
    private static final class Handle implements Runnable {
        /** 0 once closed; guarded by this. */
        private long value;

        Handle(long value) {
            this.value = value;
        }

        @Override
        public synchronized void run() {
            if (value != 0) {
                closeTouchDevice(value);
                value = 0;
            }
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
                return OpenDiagnosis.inputAccessProblem(java.nio.file.Paths.get(path), Machine.THIS);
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

    String path() {
        return path;
    }

    String name() {
        return name;
    }

    boolean isMultiTouch() {
        return description[AXES * AXIS_FIELDS] != 0;
    }

    boolean hasTouchKey() {
        return description[AXES * AXIS_FIELDS + 1] != 0;
    }

    boolean isDirect() {
        return description[AXES * AXIS_FIELDS + 2] != 0;
    }

    boolean isGrabbed() {
        return description[AXES * AXIS_FIELDS + 3] != 0;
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

    int fuzz(int axis) {
        return description[axis * AXIS_FIELDS + 3];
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
     * microseconds, resynchronised, slots, then id, x, y, pressure per slot), 0 with none yet.
     *
     * @throws IOException if the device failed or went away
     */
    int poll(int timeoutMillis, int[] frame) throws IOException {
        int result;
        synchronized (handle) {
            if (handle.value == 0) throw new IOException(path + " is closed");
            result = pollTouchDevice(handle.value, timeoutMillis, frame);
        }
        if (result < 0) {
            throw new IOException(-result == ENODEV ? path + " went away (unplugged, or its driver was unloaded)"
                    : "cannot read " + path + " (error " + -result + ")");
        }
        return result;
    }

    /** Closes the device, releasing its grab. */
    @Override
    public void close() {
        cleanable.clean();
    }

    private static native long openTouchDevice(String path, boolean grab);

    private static native String describeTouchDevice(long handle, int[] description);

    private static native int pollTouchDevice(long handle, int timeoutMillis, int[] frame);

    private static native void closeTouchDevice(long handle);
}
