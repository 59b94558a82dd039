package org.zarvo.pi.framebuffer;

import java.util.function.LongConsumer;
import org.zarvo.pi.framebuffer.web.WebView;

/**
 * A {@link FrameBuffer}'s native record with what watches its frames: a dummy's window or
 * recording, and the browsers' view the view property asks for. Both close with the record.
 * Every call is made under the record's monitor, which serialises the device's calls.
 */
final class WatchedRecord extends NativeHandle {

    /** Where a dummy's changed frames go, or null. */
    private DummyWatch watch;
    /** The browsers' view, or null. */
    private WebView view;

    WatchedRecord(long handle, LongConsumer close) {
        super(handle, close);
    }

    void watchWith(DummyWatch watch) {
        this.watch = watch;
    }

    void viewWith(WebView view) {
        this.view = view;
    }

    /**
     * Whether anything watches an update's frame: the watch a changed one, the view also its
     * first frame unchanged, where it equals what the screen held at open.
     */
    boolean wants(boolean changed) {
        return changed && watch != null || view != null && (changed || !view.hasFrame());
    }

    /** Shows an update's frame to what {@link #wants} it, with the box the update noted. */
    void show(int[] pixels, boolean changed, FrameCost box) {
        if (changed && watch != null) watch.show(pixels, box.getX(), box.getY(), box.getWidth(), box.getHeight());
        if (view != null && (changed || !view.hasFrame())) {
            view.show(pixels, box.getX(), box.getY(), box.getWidth(), box.getHeight());
        }
    }

    /** Hands the mouse of a dummy's window to a touch panel; false where no open window watches. */
    boolean attachMouse(TouchMouse touches) {
        return handle != 0 && watch != null && watch.attachMouse(touches);
    }

    void detachMouse(TouchMouse touches) {
        if (watch != null) watch.detachMouse(touches);
    }

    @Override
    void closed() {
        if (watch != null) watch.close();
        if (view != null) view.close();
    }
}
