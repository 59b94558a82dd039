package org.zarvo.pi.framebuffer;

import java.io.IOException;
import org.zarvo.pi.framebuffer.web.Pointer;
import org.zarvo.pi.framebuffer.web.WebView;

/**
 * A device's view in a browser, where {@link FrameBuffer#VIEW_PROPERTY} or, for a dummy,
 * {@link FrameBuffer#DUMMY_PROPERTY} asks for one: the bridge between the device and its
 * {@link WebView}, which takes java.base alone.
 */
final class WebViews implements DummyWatch {

    private final WebView view;

    private WebViews(WebView view) {
        this.view = view;
    }

    /** A dummy watched from a browser instead of a window; its pointer is the dummy's finger. */
    static DummyWatch forDummy(String deviceName, int width, int height, String form) throws FrameBufferException {
        return new WebViews(open(deviceName, width, height, form, true, FrameBuffer.DUMMY_PROPERTY));
    }

    /**
     * The mirror the view property asks for, or null where it is unset; a dummy's takes touches,
     * another device's only where the form ends in {@code +touch}.
     */
    static WebView mirrorIfAsked(String deviceName, int width, int height) throws FrameBufferException {
        String form = System.getProperty(FrameBuffer.VIEW_PROPERTY, "");
        if (form.isEmpty()) return null;
        if (!WebView.isWebForm(form)) {
            throw new IllegalArgumentException("-D" + FrameBuffer.VIEW_PROPERTY + "=" + form + " is not a web view: "
                    + "use web, web:PORT or web:ADDRESS:PORT, with +touch at the end for a view whose pointer touches "
                    + "the device");
        }
        return open(deviceName, width, height, form, !deviceName.startsWith("/"), FrameBuffer.VIEW_PROPERTY);
    }

    private static WebView open(String deviceName, int width, int height, String form, boolean touchable,
            String property) throws FrameBufferException {
        WebView view;
        try {
            view = WebView.open(deviceName, width, height, form, touchable);
        } catch (IllegalArgumentException e) {
            throw new IllegalArgumentException("-D" + property + "=" + e.getMessage(), e);
        } catch (IOException e) {
            throw new FrameBufferException(deviceName, FrameBufferException.CANNOT_OPEN, e.getMessage() + " (-D" + property
                    + "=" + form + ")");
        }
        System.err.println(view.announcement());
        return view;
    }

    /**
     * Hands the pointer of a device's touchable web view to a touch panel.
     *
     * @return false where the device has none
     */
    static boolean attachMouse(String deviceName, TouchMouse mouse) {
        return WebView.attachPointer(deviceName, new Pointer() {
            @Override
            public void pressed(int x, int y) {
                mouse.pressed(x, y);
            }

            @Override
            public void dragged(int x, int y) {
                mouse.dragged(x, y);
            }

            @Override
            public void released(int x, int y) {
                mouse.released(x, y);
            }
        });
    }

    @Override
    public void show(int[] pixels) {
        view.show(pixels);
    }

    @Override
    public void close() {
        view.close();
    }
}
