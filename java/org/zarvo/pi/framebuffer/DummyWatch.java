package org.zarvo.pi.framebuffer;

import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Where the changed frames of a dummy device go when {@link FrameBuffer#DUMMY_PROPERTY} asks for
 * it: a window ({@link DummyWindow}) or numbered PNG files ({@link DummyRecorder}). Both are
 * reached only through this interface, so that without the property not one AWT or ImageIO
 * class is loaded: the JRE of a board is often headless, and the property costs nothing unset.
 *
 * <p>Calls come from {@link FrameBuffer} under its lock: one at a time, in update order.
 */
interface DummyWatch {

    /** The largest zoom a window takes, asked for or chosen. */
    int MAX_ZOOM = 32;

    /**
     * Takes the first pixels of the device's frame after an update that changed it; the rest of
     * the frame is as the last call left it (the device's own last frame is kept the same way).
     */
    void show(int[] pixels);

    /**
     * As {@link #show(int[])}, with the box of pixels the update changed (the dummy's pass notes
     * it exactly): a watch that sends only what changed takes it rather than comparing.
     */
    default void show(int[] pixels, int x, int y, int width, int height) {
        show(pixels);
    }

    /** The device closes: no more frames come. */
    void close();

    /**
     * Hands the watch's mouse to a touch panel as well, beside those it has already: a window's
     * left button is a finger, for each panel open on the device as an event device's readers.
     *
     * @return false where the watch has no mouse (a recording) or its window is closed
     */
    default boolean attachMouse(TouchMouse touches) {
        return false;
    }

    /** Takes the mouse from a touch panel that closes; nothing where it had none. */
    default void detachMouse(TouchMouse touches) {
    }

    /**
     * What the property asks for the device just opened: null when it is unset or the device is
     * not a dummy; a window, or null and one line on standard error when no window can be had
     * (the window itself is built on the AWT thread later, which says the same line where it
     * fails there), the JVM then made headless unless the program chose, so that its images
     * draw; a recorder into a folder checked now.
     *
     * @throws IllegalArgumentException if the property has none of its forms
     * @throws FrameBufferException if the recording folder cannot be made or written, or this
     *     runtime has no java.desktop to write PNG files with
     */
    static DummyWatch open(String deviceName, int width, int height) throws FrameBufferException {
        String value = System.getProperty(FrameBuffer.DUMMY_PROPERTY, "");
        if (value.isEmpty() || deviceName.startsWith("/")) return null;
        if (value.equals("window") || value.startsWith("window:")) {
            int zoom = value.equals("window") ? 0 : zoom(value, value.substring(7));
            // Decided before the window's class is loaded: a runtime of java.base alone has none of AWT.
            String noWindow = WindowSupport.whyNoWindowNow(System.getenv("DISPLAY"));
            if (noWindow != null) {
                WindowSupport.headlessUnlessChosen();
                WindowSupport.sayNoWindow(deviceName, noWindow);
                return null;
            }
            return DummyWindow.open(deviceName, width, height, zoom);
        }
        if (org.zarvo.pi.framebuffer.web.WebView.isWebForm(value)) return WebViews.forDummy(deviceName, width, height, value);
        if (value.startsWith("png:") && value.length() > 4) {
            Path folder = folder(value, value.substring(4));
            if (!WindowSupport.hasJavaDesktop()) {
                throw new FrameBufferException(deviceName, FrameBufferException.CANNOT_OPEN, "cannot record " + deviceName
                        + " into the folder " + folder + " (-D" + FrameBuffer.DUMMY_PROPERTY + "=" + value + "): "
                        + WindowSupport.noJavaDesktop("the recording's PNG writer"));
            }
            return DummyRecorder.open(deviceName, width, height, folder);
        }
        throw notAForm(value, "");
    }

    private static int zoom(String value, String digits) {
        int zoom = 0;
        if (digits.matches("[0-9]{1,2}")) zoom = Integer.parseInt(digits);
        if (zoom < 1 || zoom > MAX_ZOOM) throw notAForm(value, "the zoom is a whole number from 1 to " + MAX_ZOOM + "; ");
        return zoom;
    }

    private static Path folder(String value, String name) {
        try {
            return Paths.get(name);
        } catch (java.nio.file.InvalidPathException e) {
            throw notAForm(value, "the folder is no path (" + e.getReason() + "); ");
        }
    }

    private static IllegalArgumentException notAForm(String value, String reason) {
        return new IllegalArgumentException("-D" + FrameBuffer.DUMMY_PROPERTY + "=" + value
                + " is not a way to watch a dummy device: " + reason
                + "use window (zoomed to a comfortable size, or shrunk to fit the screen), window:ZOOM (1 to " + MAX_ZOOM
                + " screen pixels a pixel), png:FOLDER (one numbered PNG file per changed frame) or web, web:PORT or"
                + " web:ADDRESS:PORT (a page to open in a browser)");
    }
}
