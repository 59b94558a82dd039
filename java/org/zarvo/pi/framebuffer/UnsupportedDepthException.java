package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

/**
 * A frame was pushed to a device this library cannot draw on: it draws 16-bit 5-6-5 pixels
 * only, and the device is set to another depth (for example 32 bits on an HDMI framebuffer).
 * {@link FrameBuffer#isDrawable()} tells before drawing. The message names the device, its
 * depth, its driver and how to set a device of that driver to 16 bits on this system (see
 * {@link FrameBufferInfo#getDepthFix()}).
 */
public final class UnsupportedDepthException extends UnsupportedOperationException {
    private static final long serialVersionUID = 1L;

    /** The device name as given to {@link FrameBuffer#open}. */
    private final String deviceName;
    /** The depth the driver reports. */
    private final int bitsPerPixel;

    /** With a message from {@link #messageFor}, which an open device works out once. */
    UnsupportedDepthException(String deviceName, int bitsPerPixel, String message) {
        super(message);
        this.deviceName = deviceName;
        this.bitsPerPixel = bitsPerPixel;
    }

    /** The message found among the given framebuffers, for the driver's own fix. */
    UnsupportedDepthException(String deviceName, int bitsPerPixel, List<FrameBufferInfo> devices) {
        this(deviceName, bitsPerPixel, message(deviceName, bitsPerPixel, devices));
    }

    /** The message for this machine's framebuffers: reads sysfs, /proc and the boot files. */
    static String messageFor(String deviceName, int bitsPerPixel) {
        return message(deviceName, bitsPerPixel, FrameBufferInfo.list());
    }

    private static String message(String deviceName, int bitsPerPixel, List<FrameBufferInfo> devices) {
        String start = deviceName + " is set to " + bitsPerPixel + " bits per pixel, and this library draws 16-bit "
                + "(5-6-5) pixels only";
        FrameBufferInfo info = find(deviceName, devices);
        if (info == null || info.getDriverName().isEmpty()) {
            return start + ": " + Drivers.depthFix(Machine.THIS, deviceName, "", 0, 0);
        }
        // sysfs may still say 16 while the record says otherwise; the record's depth is the one refused.
        return start + "; its driver " + info.getDriverName() + " is " + info.getDriverDescription() + ": "
                + Drivers.depthFix(info.machine(), deviceName, info.getDriverName(), info.getWidth(),
                        info.getHeight());
    }

    /** The framebuffer the name leads to, by its node; null if none of them. */
    private static FrameBufferInfo find(String deviceName, List<FrameBufferInfo> devices) {
        Path node;
        try {
            node = Paths.get(deviceName);
        } catch (InvalidPathException e) {
            return null;
        }
        for (FrameBufferInfo info : devices) {
            try {
                if (info.getPath().equals(deviceName) || Files.isSameFile(node, Paths.get(info.getPath()))) return info;
            } catch (IOException | SecurityException e) {
                // a node that is not there is not this one
            }
        }
        return null;
    }

    /**
     * The device that refused the frame.
     *
     * @return the name as given to {@link FrameBuffer#open}; for {@code driver:NAME}, the path of
     *     the node it led to
     */
    public String getDeviceName() {
        return deviceName;
    }

    /**
     * The depth the device is set to.
     *
     * @return the bits per pixel its driver reports, neither 16 nor 0
     */
    public int getBitsPerPixel() {
        return bitsPerPixel;
    }
}
