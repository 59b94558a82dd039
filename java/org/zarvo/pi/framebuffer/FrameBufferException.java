package org.zarvo.pi.framebuffer;

import java.io.IOException;

/**
 * A device could not be opened. The message says why and what to do about it: a missing node
 * comes with the framebuffer devices that do exist, a node this user may not open with its
 * owner, group and mode and the command that grants access, a node that is no framebuffer with
 * what it is. {@link #getErrorCode()} is one of the codes below: the native library's, 1 to 4,
 * where it refused the device; {@link #CANNOT_OPEN} also where the Java side found it cannot be
 * opened before the library was asked (no framebuffer, or two, of the driver that
 * {@code driver:NAME} names; a dummy's recording folder that cannot be written).
 */
public final class FrameBufferException extends IOException {
    private static final long serialVersionUID = 1L;

    /**
     * The node could not be opened (missing, no permission, not a device, no driver behind it),
     * the dummy size is too large, or memory ran out; also no single framebuffer of the driver
     * named, or a recording folder that cannot be written.
     */
    public static final int CANNOT_OPEN = 1;
    /** The node answered no fixed screen information (FBIOGET_FSCREENINFO): it is not a framebuffer device. */
    public static final int NO_FIXED_INFO = 2;
    /** The node answered no variable screen information (FBIOGET_VSCREENINFO). */
    public static final int NO_VARIABLE_INFO = 3;
    /** The device memory could not be mapped. */
    public static final int CANNOT_MAP = 4;

    /** The device name as given to {@link FrameBuffer#open}, or the node a driver:NAME led to. */
    private final String deviceName;
    /** One of the codes above. */
    private final int errorCode;

    /** An exception whose message is found by looking at this machine's files after the failure. */
    FrameBufferException(String deviceName, int errorCode) {
        this(deviceName, errorCode, OpenDiagnosis.ofThisMachine().explain(deviceName, errorCode));
    }

    FrameBufferException(String deviceName, int errorCode, String message) {
        super(message);
        this.deviceName = deviceName;
        this.errorCode = errorCode;
    }

    /**
     * The name of the device that failed to open.
     *
     * @return the name as given to {@link FrameBuffer#open}; for {@code driver:NAME}, the path of
     *     the node it led to, or {@code driver:NAME} itself where it led to none
     */
    public String getDeviceName() {
        return deviceName;
    }

    /**
     * The reason for the failure, as a code: the native library's, or {@link #CANNOT_OPEN} where
     * the Java side found the device cannot be opened.
     *
     * @return {@link #CANNOT_OPEN}, {@link #NO_FIXED_INFO}, {@link #NO_VARIABLE_INFO} or {@link #CANNOT_MAP}
     */
    public int getErrorCode() {
        return errorCode;
    }
}
