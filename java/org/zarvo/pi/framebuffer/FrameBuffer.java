package org.zarvo.pi.framebuffer;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.awt.image.Raster;
import java.awt.image.SinglePixelPackedSampleModel;
import java.io.IOException;
import java.util.Objects;

/**
 * A Linux framebuffer device, or a dummy device named like {@code dummy_320x240}, that frames of
 * 0x00RRGGBB pixels are pushed to. Only the pixels that changed since the last frame reach the
 * device, as 16-bit 5-6-5 words.
 *
 * <p>An instance is safe to share between threads: its calls are serialised, and once it is
 * closed every further use fails with {@link IllegalStateException}. Different instances never
 * wait for each other.
 *
 * <pre>{@code
 * try (FrameBuffer fb = FrameBuffer.open("/dev/fb1")) {
 *     BufferedImage image = new BufferedImage(fb.getWidth(), fb.getHeight(), BufferedImage.TYPE_INT_RGB);
 *     // draw into image.createGraphics() ...
 *     fb.update(image);
 * }
 * }</pre>
 */
public final class FrameBuffer implements AutoCloseable {

    /** System property naming the absolute path of the native library, instead of java.library.path. */
    public static final String LIBRARY_PROPERTY = "org.zarvo.pi.framebuffer.library";
    /** Name for {@link System#loadLibrary}: the file is libpiframebuffer.so. */
    public static final String LIBRARY_NAME = "piframebuffer";

    private static final int LAST_ERROR_CODE = 4;

    private final String deviceName;
    private final int width;
    private final int height;
    private final int bitsPerPixel;
    private final Object lock = new Object();
    /** 0 once closed; guarded by lock. */
    private long handle;

    private FrameBuffer(String deviceName, long handle) {
        this.deviceName = deviceName;
        this.handle = handle;
        this.width = getDeviceWidth(handle);
        this.height = getDeviceHeight(handle);
        this.bitsPerPixel = getDeviceBitsPerPixel(handle);
    }

    /**
     * Opens a framebuffer device by its absolute path (for example {@code /dev/fb0}), or a dummy
     * device of the given size for any other name ({@code dummy_WIDTHxHEIGHT}).
     *
     * @throws FrameBufferException if the device cannot be opened; its message names the device and the failure
     */
    public static FrameBuffer open(String deviceName) throws IOException {
        Objects.requireNonNull(deviceName, "deviceName");
        NativeLoader.load();
        long handle = openDevice(deviceName);
        if (handle >= 1 && handle <= LAST_ERROR_CODE) {
            throw new FrameBufferException(deviceName, (int) handle);
        }
        return new FrameBuffer(deviceName, handle);
    }

    public String getDeviceName() {
        return deviceName;
    }

    /** Pixels per row. */
    public int getWidth() {
        ensureOpen();
        return width;
    }

    /** Number of rows. */
    public int getHeight() {
        ensureOpen();
        return height;
    }

    /** Depth the driver reports; 0 for a dummy device. Frames are shown only at 16. */
    public int getBitsPerPixel() {
        ensureOpen();
        return bitsPerPixel;
    }

    /**
     * Pushes a frame of width x height pixels, row after row; a shorter array updates only its
     * first pixels.
     *
     * @return whether any pixel differed from the last frame
     * @throws IllegalArgumentException if the array holds more pixels than the device
     */
    public boolean update(int[] pixels) {
        Objects.requireNonNull(pixels, "pixels");
        if ((long) pixels.length > (long) width * height) {
            throw new IllegalArgumentException("frame of " + pixels.length + " pixels is larger than "
                    + deviceName + " (" + width + "x" + height + ")");
        }
        synchronized (lock) {
            ensureOpen();
            return updateDeviceBuffer(handle, pixels);
        }
    }

    /**
     * Pushes an image of the device's size, of type TYPE_INT_RGB or TYPE_INT_ARGB, straight from
     * its pixel array (the alpha byte is not shown). The image must not be a sub-image.
     *
     * @return whether any pixel differed from the last frame
     */
    public boolean update(BufferedImage image) {
        Objects.requireNonNull(image, "image");
        int type = image.getType();
        if (type != BufferedImage.TYPE_INT_RGB && type != BufferedImage.TYPE_INT_ARGB) {
            throw new IllegalArgumentException("image type " + type
                    + " is not supported; use TYPE_INT_RGB or TYPE_INT_ARGB");
        }
        if (image.getWidth() != width || image.getHeight() != height) {
            throw new IllegalArgumentException("image of " + image.getWidth() + "x" + image.getHeight()
                    + " does not match " + deviceName + " (" + width + "x" + height + ")");
        }
        return update(packedPixels(image.getRaster()));
    }

    /** Closes the device. Closing again does nothing. */
    @Override
    public void close() {
        synchronized (lock) {
            if (handle != 0) {
                closeDevice(handle);
                handle = 0;
            }
        }
    }

    public boolean isClosed() {
        synchronized (lock) {
            return handle == 0;
        }
    }

    @Override
    public String toString() {
        return "FrameBuffer[" + deviceName + ", " + width + "x" + height + ", " + bitsPerPixel + " bpp"
                + (isClosed() ? ", closed]" : "]");
    }

    private void ensureOpen() {
        synchronized (lock) {
            if (handle == 0) throw new IllegalStateException(deviceName + " is closed");
        }
    }

    /** The image's own pixel array, without a copy; refuses rasters that are windows into a larger one. */
    private static int[] packedPixels(Raster raster) {
        DataBufferInt buffer = (DataBufferInt) raster.getDataBuffer();
        SinglePixelPackedSampleModel model = (SinglePixelPackedSampleModel) raster.getSampleModel();
        boolean whole = buffer.getNumBanks() == 1 && buffer.getOffset() == 0
                && raster.getSampleModelTranslateX() == 0 && raster.getSampleModelTranslateY() == 0
                && model.getScanlineStride() == raster.getWidth();
        if (!whole) {
            throw new IllegalArgumentException("image is a sub-image; draw into an image of its own");
        }
        return buffer.getData();
    }

    private static native long openDevice(String deviceName);

    private static native void closeDevice(long handle);

    private static native int getDeviceWidth(long handle);

    private static native int getDeviceHeight(long handle);

    private static native int getDeviceBitsPerPixel(long handle);

    private static native boolean updateDeviceBuffer(long handle, int[] pixels);
}
