package org.zarvo.pi.framebuffer;

import java.awt.image.BufferedImage;
import java.lang.ref.Cleaner;
import java.util.Objects;

/**
 * A Linux framebuffer device, or a dummy device named like {@code dummy_320x240}, that frames of
 * 0x00RRGGBB pixels are pushed to. Only the pixels that changed since the last frame reach the
 * device, as 16-bit 5-6-5 words; a device set to another depth cannot be drawn on (see
 * {@link #isDrawable()}). A dummy device shows nothing: its frames are compared and kept.
 *
 * <p>A dummy device can be watched while a program runs on a desktop, with no change to the
 * program but the system property {@value #DUMMY_PROPERTY}, read when the device opens:
 * {@code window} shows each changed frame in a window, each device pixel a square of the largest
 * zoom that keeps the window within 960x720 (and the screen); {@code window:ZOOM} sets the zoom
 * (1 to 32); {@code png:FOLDER} records each changed frame as {@code frame-000001.png},
 * {@code frame-000002.png} ... into the folder (made if missing; frames of an earlier recording
 * there are deleted). Both show the colours a 16-bit panel shows: each channel's top 5, 6 and 5
 * bits, widened back to 8 bits by repeating the top bits in the low ones (0xFF stays 0xFF; for
 * example 0x123456 is shown as 0x103452). A window costs an update a copy of the frame, and
 * never a wait for the screen; a recording costs it the PNG's encoding. Closing the window
 * neither ends the program nor fails an update: the frames go on unwatched. Closing the device
 * closes its window, and a program that ends without closing it ends as it would unwatched.
 * Where no window can be had (a headless JVM, no {@code DISPLAY} or one at which no X server
 * answers, a Java runtime without display support or without java.desktop) one line on standard
 * error says so, once, and the frames go on unwatched; a JVM that has not chosen is then made
 * headless, so that the program's own images still draw.
 * <pre>{@code
 * java -Dorg.zarvo.pi.framebuffer.dummy=window -cp piframebuffer.jar:. Hello
 * }</pre>
 *
 * <p>{@code web}, {@code web:PORT} or {@code web:ADDRESS:PORT} watches a dummy from a browser
 * instead, its pointer the dummy's finger for {@link TouchScreen#open(FrameBuffer)}; the property
 * {@value #VIEW_PROPERTY}, of the same forms, mirrors any device to a browser beside what it
 * shows, look-only unless the form ends in {@code +touch}. One line on standard error gives the
 * address to open, with its random token; it listens on loopback unless an address is named,
 * on a free port where none (or 0) is. An update costs the view a copy of the box it changed
 * (on a node the display scans out, which notes no box, a comparison with the view's copy of the
 * frame); each browser's own thread sends what changed, so a slow one never slows an update.
 *
 * <p>An instance is safe to share between threads: its calls are serialised, and once it is
 * closed every further use fails with {@link IllegalStateException}, before its arguments are
 * looked at. Different instances never wait for each other. An instance that becomes
 * unreachable without being closed releases its device when the garbage collector finds it;
 * {@code close()} (or try-with-resources) releases it at once.
 *
 * <pre>{@code
 * try (FrameBuffer fb = FrameBuffer.open("/dev/fb1")) {
 *     BufferedImage image = fb.createImage();
 *     // draw into image.createGraphics() ...
 *     fb.update(image);
 * }
 * }</pre>
 *
 * <p>Only {@link #update(BufferedImage)} and {@link #createImage()} use AWT (the module
 * java.desktop). A program that pushes {@code int[]} frames, with the watch property unset,
 * loads no class of AWT or ImageIO, and runs on a Java runtime without java.desktop, such as a
 * {@code jlink --add-modules java.base} image of a headless board. On the module path this
 * library's module, {@code org.zarvo.pi.framebuffer}, requires java.desktop as optional: a
 * module that pushes images requires java.desktop itself, one of {@code int[]} frames need not.
 */
public final class FrameBuffer implements AutoCloseable {

    /**
     * System property naming the absolute path of the native library, to load instead of the
     * jar's copy or java.library.path.
     */
    public static final String LIBRARY_PROPERTY = "org.zarvo.pi.framebuffer.library";
    /** Name for {@link System#loadLibrary}: the file is libpiframebuffer.so. */
    public static final String LIBRARY_NAME = "piframebuffer";
    /** System property that shows a dummy device's frames in a window, or records them (see the class). */
    public static final String DUMMY_PROPERTY = "org.zarvo.pi.framebuffer.dummy";
    /**
     * System property that mirrors any device's frames to a browser (see the class):
     * {@code web}, {@code web:PORT} or {@code web:ADDRESS:PORT}, ending in {@code +touch} for a
     * view whose pointer touches the device.
     */
    public static final String VIEW_PROPERTY = "org.zarvo.pi.framebuffer.view";
    /**
     * System property giving the panel bus's clock in MHz (for example {@code 32}), which
     * {@link FrameCost} turns into the frame rate the bus allows; it overrides the device tree's
     * {@code spi-max-frequency}, and a dummy's {@code @MHZ} suffix ({@code dummy_320x240@32MHz}).
     */
    public static final String BUS_MHZ_PROPERTY = "org.zarvo.pi.framebuffer.busMHz";
    private static final int LAST_ERROR_CODE = 4;
    // What the natives answer and fill in, as constants so that the library's build checks its
    // own against them (javac -h writes each into the native header): a card's open steps
    // (CardStep), and the layout and delivery codes of getDeviceFrameCost's array after the box
    // (0 to 3; FrameCost.ofRecord).
    static final int CARD_CANNOT_OPEN = 11;
    static final int CARD_MASTER_REFUSED = 12;
    static final int CARD_NO_MODES = 13;
    static final int CARD_NO_DISPLAY = 14;
    static final int CARD_NO_RGB565 = 15;
    static final int CARD_NO_BUFFER = 16;
    static final int CARD_NO_MEMORY = 17;
    static final int COST_PANEL_BYTES = 4;
    static final int COST_DELIVERY = 5;
    static final int COST_LENGTH = 6;
    static final int DELIVERED_NOTHING = 0;
    static final int DELIVERED_CLIP = 1;
    static final int DELIVERED_FLIP = 2;
    static final int DELIVERED_MEMORY = 3;

    private static final int DRAWN_DEPTH = 16;
    private static final int DUMMY_DEPTH = 0;

    private final String deviceName;
    private final int width;
    private final int height;
    private final int bitsPerPixel;
    /** The native device, and the lock that serialises every call on it. */
    private final WatchedRecord device;
    /**
     * Why frames are refused, worked out at the first refusal (it reads sysfs and the boot files)
     * and kept, as the depth of an open device never changes; guarded by device.
     */
    private String depthRefusal;
    private final Cleaner.Cleanable cleanable;
    /** Turns images into frames, made at the first image pushed; guarded by device. */
    private ImageFrames images;
    /** The panel bus's clock, 0 where unknown; set once at the open. */
    private long busHz;
    /** The last update's time in update, or -1 before the first; guarded by device. */
    private long lastUpdateNanos = -1;
    /**
     * The last update's cost once asked for, or null: made from the record only when a program,
     * a watch or a view asks, so that an update asked nothing costs no second native call.
     */
    private FrameCost lastCost;

    /** Wraps a handle that openDevice returned; package-private so tests can wrap a handle they prepared. */
    FrameBuffer(String deviceName, long handle) {
        this.deviceName = deviceName;
        this.device = new WatchedRecord(handle, FrameBuffer::closeDevice);
        this.width = getDeviceWidth(handle);
        this.height = getDeviceHeight(handle);
        this.bitsPerPixel = getDeviceBitsPerPixel(handle);
        this.cleanable = NativeHandle.CLEANER.register(this, device);
    }

    /**
     * Opens a framebuffer device by the absolute path of its node (for example {@code /dev/fb1}),
     * by its driver's name as sysfs gives it, {@code driver:NAME} (for example
     * {@code driver:fb_ili9341}, the one framebuffer of that driver, see
     * {@link FrameBufferInfo#findByDriver(String)}; the device then goes by its node's path), or a
     * dummy device named {@code dummy_WIDTHxHEIGHT} with positive decimal sizes (for example
     * {@code dummy_320x240}; {@code dummy_320x240@32MHz} gives it a panel bus's clock for
     * {@link #getLastFrameCost()} and goes by {@code dummy_320x240}). Opening a device node prints a few lines on standard output, from
     * the native library.
     *
     * @param deviceName the path of a framebuffer node, driver:NAME, or a dummy name
     * @return the open device; close it when done
     * @throws NullPointerException if deviceName is null
     * @throws IllegalArgumentException if the name has none of these forms; the message names it, the
     *     forms and, for a name like {@code fb1} or {@code dev/fb1}, the path probably meant; or if
     *     a dummy is opened while {@link #DUMMY_PROPERTY} has none of its forms
     * @throws FrameBufferException if the device cannot be opened; the message says why (a missing
     *     node with the framebuffers that exist, a node this user may not open with its owner,
     *     group, mode and the fix, a node that is no framebuffer, a driver that no framebuffer or
     *     more than one has, a dummy size too large, a recording folder that cannot be made or
     *     written) and
     *     {@link FrameBufferException#getErrorCode()} gives the native library's code
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     */
    public static FrameBuffer open(String deviceName) throws FrameBufferException {
        Objects.requireNonNull(deviceName, "deviceName");
        long dummyBusHz = BusClock.ofDummySuffix(deviceName);
        deviceName = BusClock.withoutDummySuffix(deviceName);
        DeviceName.check(deviceName);
        // driver:NAME opens that driver's node and goes by the node's path from here on.
        deviceName = DeviceName.resolve(deviceName);
        NativeLoader.load();
        long handle = openDevice(deviceName);
        if (handle >= 1 && handle <= LAST_ERROR_CODE) {
            throw new FrameBufferException(deviceName, (int) handle);
        }
        CardStep step = CardStep.ofReason(handle);
        if (step != null) {
            throw new FrameBufferException(deviceName, step.code, OpenDiagnosis.ofThisMachine().explain(deviceName, step));
        }
        FrameBuffer fb = new FrameBuffer(deviceName, handle);
        fb.busHz = BusClock.of(deviceName, dummyBusHz);
        try {
            DummyWatch watch = DummyWatch.open(deviceName, fb.width, fb.height);
            synchronized (fb.device) {
                fb.device.watchWith(watch);
            }
            org.zarvo.pi.framebuffer.web.WebView view = WebViews.mirrorIfAsked(deviceName, fb.width, fb.height);
            synchronized (fb.device) {
                fb.device.viewWith(view);
            }
        } catch (FrameBufferException | RuntimeException | Error e) {
            // An Error too (a class the runtime lacks, a heap too small): the device is never left open.
            fb.close();
            throw e;
        }
        return fb;
    }

    /**
     * Opens the framebuffer that {@link FrameBufferInfo#list()} or
     * {@link FrameBufferInfo#findByDriver(String)} found, by its node's path, as
     * {@link #open(String)} does with {@link FrameBufferInfo#getPath()}.
     *
     * @param device a framebuffer of this machine
     * @return the open device; close it when done
     * @throws NullPointerException if device is null
     * @throws FrameBufferException if the device cannot be opened (see {@link #open(String)})
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     */
    public static FrameBuffer open(FrameBufferInfo device) throws FrameBufferException {
        Objects.requireNonNull(device, "device");
        return open(device.getPath());
    }

    /**
     * The name the device was opened with; still answers after {@link #close()}.
     *
     * @return the name as given to {@link #open}; for {@code driver:NAME}, the path of the node it led to
     */
    public String getDeviceName() {
        return deviceName;
    }

    /**
     * Pixels per row.
     *
     * @return the visible width the driver reports, or the dummy's width
     * @throws IllegalStateException if the device is closed
     */
    public int getWidth() {
        ensureOpen();
        return width;
    }

    /**
     * Number of rows.
     *
     * @return the visible height the driver reports, or the dummy's height
     * @throws IllegalStateException if the device is closed
     */
    public int getHeight() {
        ensureOpen();
        return height;
    }

    /**
     * The depth the driver reports. Frames are shown only at 16.
     *
     * @return bits per pixel; 0 for a dummy device
     * @throws IllegalStateException if the device is closed
     */
    public int getBitsPerPixel() {
        ensureOpen();
        return bitsPerPixel;
    }

    /**
     * Whether this is a dummy device, opened by a {@code dummy_WIDTHxHEIGHT} name: it keeps and
     * compares frames, and shows them nowhere.
     *
     * @return whether the device is a dummy
     * @throws IllegalStateException if the device is closed
     */
    public boolean isDummy() {
        ensureOpen();
        return !deviceName.startsWith("/");
    }

    /**
     * Whether frames can be pushed: the device is set to 16 bits per pixel, or is a dummy. On any
     * other device {@code update} throws {@link UnsupportedDepthException}.
     *
     * @return whether {@code update} takes frames
     * @throws IllegalStateException if the device is closed
     */
    public boolean isDrawable() {
        ensureOpen();
        return bitsPerPixel == DRAWN_DEPTH || bitsPerPixel == DUMMY_DEPTH;
    }

    /**
     * Pushes a frame of width x height pixels, row after row from the top left, each 0x00RRGGBB;
     * a shorter array updates only its first pixels. The alpha byte is not shown but takes part
     * in the comparison. The first frame is compared with what the device holds at open: on a
     * dummy (and on a device of another depth) black, 0; on a 16 bpp device the screen as it was,
     * each 5-6-5 word read back as 0x00RRGGBB with every channel widened to 8 bits by repeating
     * its top bits (0xF800 as 0x00FF0000), so a first frame writes only the pixels whose colour
     * the screen does not already show, and reports no change when it equals that reading.
     *
     * <p>On a DRM card of one buffer (an SPI panel's driver) the changed rectangle goes to the
     * driver from a thread of the card's own: this returns while the panel's bus carries it, and
     * the next update (or close) waits for that send before it writes the buffer again. A frame
     * the card did not take (its device gone, another program its DRM master) is said on standard
     * error, once for as long as the same error lasts; the answer still says whether the frame
     * differed from the last one (docs/drm.md).
     *
     * @param pixels the frame
     * @return whether any pixel differed from the last frame
     * @throws IllegalStateException if the device is closed
     * @throws UnsupportedDepthException if the device is set to a depth other than 16 (see
     *     {@link #isDrawable()})
     * @throws NullPointerException if pixels is null
     * @throws IllegalArgumentException if the array holds more pixels than the device
     */
    public boolean update(int[] pixels) {
        synchronized (device) {
            long handle = openHandle();
            Objects.requireNonNull(pixels, "pixels");
            if ((long) pixels.length > (long) width * height) {
                throw new IllegalArgumentException("frame of " + pixels.length + " pixels is larger than "
                        + deviceName + " (" + width + "x" + height + ")");
            }
            long start = System.nanoTime();
            boolean changed = updateDeviceBuffer(handle, pixels);
            long took = System.nanoTime() - start;
            lastUpdateNanos = took;
            lastCost = null;
            if (device.wants(changed)) device.show(pixels, changed, lastFrameCost(handle));
            return changed;
        }
    }

    /**
     * Pushes an image of the device's size, of any type. A {@code TYPE_INT_RGB} or
     * {@code TYPE_INT_ARGB} image that owns its whole pixel array (as {@link #createImage()} and
     * {@code new BufferedImage} make them) goes to the device straight from that array, without a
     * copy, as {@link #update(int[])} takes it: its top byte is not shown but counts as a change
     * (Java2D's drawing sets it to 0xFF in a {@code TYPE_INT_RGB} image, {@code setRGB} to 0).
     * Any other image (another type, a sub-image, a custom raster) is first drawn into a frame
     * that the device keeps for this, made at the first such image and reused: for an opaque
     * image the 0x00RRGGBB pixels that drawing it into a {@code TYPE_INT_RGB} image shows, for an
     * image with alpha the 0xAARRGGBB ones of a {@code TYPE_INT_ARGB} image (not premultiplied).
     * That costs every update a pass over the image, by Java2D's loop for its type.
     *
     * @param image the frame, width x height pixels
     * @return whether any pixel differed from the last frame
     * @throws IllegalStateException if the device is closed
     * @throws UnsupportedDepthException if the device is set to a depth other than 16 (see
     *     {@link #isDrawable()})
     * @throws NullPointerException if image is null
     * @throws IllegalArgumentException if the image is not of the device's size
     */
    public boolean update(BufferedImage image) {
        synchronized (device) {
            openHandle();
            Objects.requireNonNull(image, "image");
            // The image half is reached only here, so that a program of int[] frames never loads AWT.
            if (images == null) images = new ImageFrames(deviceName, width, height);
            return update(images.pixelsOf(image));
        }
    }

    /**
     * A new image of the device's size, of type {@code TYPE_INT_RGB}, that {@link #update(BufferedImage)}
     * pushes without a copy: draw into it through its {@code createGraphics()} and push it.
     *
     * @return a black image of width x height pixels
     * @throws IllegalStateException if the device is closed
     */
    public BufferedImage createImage() {
        ensureOpen();
        return ImageFrames.createImage(width, height);
    }

    /**
     * What the last update cost: its changed box, the bytes the panel is sent for it on this kind
     * of device, the time the update took, and on a DRM card whether it flipped or sent a clip.
     *
     * @return the last update's cost; one of nothing changed before the first update
     * @throws IllegalStateException if the device is closed
     */
    public FrameCost getLastFrameCost() {
        synchronized (device) {
            return lastFrameCost(openHandle());
        }
    }

    /** The last update's cost, read from the record at the first asking after it; under device. */
    private FrameCost lastFrameCost(long handle) {
        if (lastUpdateNanos < 0) return FrameCost.NONE;
        if (lastCost == null) lastCost = costOf(handle, lastUpdateNanos);
        return lastCost;
    }

    private FrameCost costOf(long handle, long updateNanos) {
        long[] cost = new long[COST_LENGTH];
        getDeviceFrameCost(handle, cost);
        return FrameCost.ofRecord(cost, updateNanos, busHz);
    }

    /** Closes the device and releases what it holds. Closing again does nothing. */
    @Override
    public void close() {
        // Under the lock, so that close returns only once the device is closed, even when another
        // thread's close is still waiting for a running update.
        synchronized (device) {
            cleanable.clean();
        }
    }

    /**
     * Whether {@link #close()} was called.
     *
     * @return whether the device is closed
     */
    public boolean isClosed() {
        synchronized (device) {
            return device.handle == 0;
        }
    }

    /**
     * A description with the name, size and depth, for example
     * {@code FrameBuffer[/dev/fb1, 320x240, 16 bpp]}, and {@code closed} once closed.
     *
     * @return the description
     */
    @Override
    public String toString() {
        return "FrameBuffer[" + deviceName + ", " + width + "x" + height + ", " + bitsPerPixel + " bpp"
                + (isClosed() ? ", closed]" : "]");
    }

    /** The handle of a drawable open device; must hold the lock. */
    private long openHandle() {
        ensureOpen();
        if (bitsPerPixel != DRAWN_DEPTH && bitsPerPixel != DUMMY_DEPTH) {
            if (depthRefusal == null) depthRefusal = UnsupportedDepthException.messageFor(deviceName, bitsPerPixel);
            throw new UnsupportedDepthException(deviceName, bitsPerPixel, depthRefusal);
        }
        return device.handle;
    }

    private void ensureOpen() {
        synchronized (device) {
            if (device.handle == 0) throw new IllegalStateException(deviceName + " is closed");
        }
    }

    /**
     * Hands the mouse of this dummy's window to a touch panel, as {@link DummyWatch#attachMouse}.
     *
     * @return false where no window watches the device, or it is closed
     */
    boolean attachMouse(TouchMouse touches) {
        synchronized (device) {
            return device.attachMouse(touches);
        }
    }

    void detachMouse(TouchMouse touches) {
        synchronized (device) {
            device.detachMouse(touches);
        }
    }

    /** The native handle, 0 once closed; for tests that look at the record after the instance. */
    long nativeHandle() {
        synchronized (device) {
            return device.handle;
        }
    }

    private static native long openDevice(String deviceName);

    private static native void closeDevice(long handle);

    private static native int getDeviceWidth(long handle);

    private static native int getDeviceHeight(long handle);

    private static native int getDeviceBitsPerPixel(long handle);

    private static native boolean updateDeviceBuffer(long handle, int[] pixels);

    private static native void getDeviceFrameCost(long handle, long[] cost);
}
