package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.util.List;

/** A kernel device's frames, mapped: the events of a touch controller's event device. */
final class DeviceTouches implements TouchScreen.Source {

    /** A native wait is kept short, as a listener's is: close waits for it. */
    private static final int DEVICE_WAIT_MILLIS = 250;

    private final TouchDevice device;
    private final TouchFrames frames;
    private final int[] frame = new int[TouchDevice.FRAME_LENGTH];
    private IOException failure;

    DeviceTouches(TouchDevice device, TouchFrames frames) {
        this.device = device;
        this.frames = frames;
    }

    @Override
    public void read(long timeoutMillis, List<TouchEvent> out) throws IOException, InterruptedException {
        if (failure != null) throw failure;
        try {
            if (device.poll((int) Math.min(timeoutMillis, DEVICE_WAIT_MILLIS), frame) == 1) frames.take(frame, out);
        } catch (IOException e) {
            // The contacts down end here, at the device's last time; the failure comes with the next read.
            failure = e;
            frames.releaseAll(frames.lastTime(), out);
            if (out.isEmpty()) throw e;
        }
    }

    @Override
    public void close() {
        device.close();
    }
}
