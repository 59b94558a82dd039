package org.zarvo.pi.framebuffer;

import java.io.IOException;

/** A device could not be opened. {@link #getErrorCode()} is the native library's code, 1 to 4. */
public final class FrameBufferException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The node could not be opened, the dummy size is unusable, or memory ran out. */
    public static final int CANNOT_OPEN = 1;
    /** The node answered no FBIOGET_FSCREENINFO: it is not a framebuffer device. */
    public static final int NO_FIXED_INFO = 2;
    /** The node answered no FBIOGET_VSCREENINFO. */
    public static final int NO_VARIABLE_INFO = 3;
    /** The device memory could not be mapped. */
    public static final int CANNOT_MAP = 4;

    private final String deviceName;
    private final int errorCode;

    FrameBufferException(String deviceName, int errorCode) {
        super(describe(deviceName, errorCode));
        this.deviceName = deviceName;
        this.errorCode = errorCode;
    }

    public String getDeviceName() {
        return deviceName;
    }

    public int getErrorCode() {
        return errorCode;
    }

    private static String describe(String deviceName, int errorCode) {
        switch (errorCode) {
            case CANNOT_OPEN:
                return "cannot open framebuffer device " + deviceName
                        + " (missing, no permission, or an unusable dummy size)";
            case NO_FIXED_INFO:
                return deviceName + " is not a framebuffer device: reading its fixed screen information failed";
            case NO_VARIABLE_INFO:
                return "cannot read the variable screen information of framebuffer device " + deviceName;
            case CANNOT_MAP:
                return "cannot map the memory of framebuffer device " + deviceName;
            default:
                return "cannot open framebuffer device " + deviceName + " (error " + errorCode + ")";
        }
    }
}
