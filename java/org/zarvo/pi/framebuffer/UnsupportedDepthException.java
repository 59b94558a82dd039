package org.zarvo.pi.framebuffer;

/**
 * A frame was pushed to a device this library cannot draw on: it draws 16-bit 5-6-5 pixels
 * only, and the device is set to another depth (for example 32 bits on an HDMI framebuffer).
 * {@link FrameBuffer#isDrawable()} tells before drawing. The message names the device, its
 * depth and how to set it to 16 bits.
 */
public final class UnsupportedDepthException extends UnsupportedOperationException {
    private static final long serialVersionUID = 1L;

    /** The device name as given to {@link FrameBuffer#open}. */
    private final String deviceName;
    /** The depth the driver reports. */
    private final int bitsPerPixel;

    UnsupportedDepthException(String deviceName, int bitsPerPixel) {
        super(deviceName + " is set to " + bitsPerPixel + " bits per pixel, and this library draws 16-bit (5-6-5) "
                + "pixels only: set the device to 16 bits with fbset -fb " + deviceName + " -depth 16 (as root; "
                + "it lasts until the next boot), or choose the 16-bit setting of the panel's driver or of the "
                + "board if the driver refuses the change");
        this.deviceName = deviceName;
        this.bitsPerPixel = bitsPerPixel;
    }

    /**
     * The device that refused the frame.
     *
     * @return the name exactly as given to {@link FrameBuffer#open}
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
