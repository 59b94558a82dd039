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

    /** Contact ids of a remote hand start here, apart from any a panel's controller gives. */
    static final int REMOTE_IDS = 1000;

    /**
     * A panel's touches with those of its {@code +touch} web view beside them (a remote hand for
     * a kiosk), or the panel's alone where the device has no such view.
     */
    static TouchScreen.Source withRemoteHand(String deviceName, TouchScreen.Source panel) {
        WindowMouse hand = new WindowMouse();
        if (!attachMouse(deviceName, hand)) return panel;
        return new TouchScreen.Source() {
            /** The panel is read in short slices, so that the hand's touches wait no longer. */
            private static final long SLICE_MILLIS = 20;

            @Override
            public void read(long timeoutMillis, java.util.List<TouchEvent> out) throws IOException, InterruptedException {
                long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
                while (true) {
                    takeHand(out);
                    if (!out.isEmpty()) return;
                    long left = (deadline - System.nanoTime()) / 1_000_000L;
                    panel.read(Math.max(0, Math.min(left, SLICE_MILLIS)), out);
                    if (!out.isEmpty() || left <= 0) {
                        takeHand(out);
                        return;
                    }
                }
            }

            private void takeHand(java.util.List<TouchEvent> out) throws InterruptedException {
                java.util.List<TouchEvent> taken = new java.util.ArrayList<>();
                hand.read(0, taken);
                for (TouchEvent e : taken) {
                    out.add(new TouchEvent(e.getType(), REMOTE_IDS + e.getId(), e.getX(), e.getY(), e.getPressure(),
                            e.getTimeMillis()));
                }
            }

            @Override
            public void close() {
                panel.close();
            }
        };
    }

    @Override
    public void show(int[] pixels) {
        view.show(pixels);
    }

    @Override
    public void show(int[] pixels, int x, int y, int width, int height) {
        view.show(pixels, x, y, width, height);
    }

    @Override
    public void close() {
        view.close();
    }
}
