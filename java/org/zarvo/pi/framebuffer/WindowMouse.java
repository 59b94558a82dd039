package org.zarvo.pi.framebuffer;

import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A dummy's window mouse as one finger: each press a new contact. The framebuffer that owns the
 * window hands it over; closed, it leaves the window and takes no more events, and a read waiting
 * for one returns.
 */
final class WindowMouse implements TouchScreen.Source, TouchMouse {
    /** Put in the queue by close, to wake a read; never delivered. */
    private static final TouchEvent CLOSED = new TouchEvent(TouchEvent.Type.RELEASE, -1, 0, 0, 0, 0);

    private final LinkedBlockingQueue<TouchEvent> queue = new LinkedBlockingQueue<>();
    /** The framebuffer whose window has it, or null; guarded by this. */
    private FrameBuffer owner;
    private boolean closed;
    private int id = -1;
    private int nextId;
    private int lastX;
    private int lastY;

    /**
     * Takes the mouse of the framebuffer's window, if it has one.
     *
     * @return false where no window watches the framebuffer: the mouse then has no touches
     */
    synchronized boolean attachTo(FrameBuffer fb) {
        if (closed || !fb.attachMouse(this)) return false;
        owner = fb;
        return true;
    }

    @Override
    public synchronized void pressed(int x, int y) {
        if (closed || id >= 0) return;
        id = nextId++;
        lastX = x;
        lastY = y;
        queue.add(new TouchEvent(TouchEvent.Type.PRESS, id, x, y, 0, System.currentTimeMillis()));
    }

    @Override
    public synchronized void dragged(int x, int y) {
        if (closed || id < 0 || (x == lastX && y == lastY)) return;
        lastX = x;
        lastY = y;
        queue.add(new TouchEvent(TouchEvent.Type.MOVE, id, x, y, 0, System.currentTimeMillis()));
    }

    @Override
    public synchronized void released(int x, int y) {
        if (closed || id < 0) return;
        dragged(x, y);
        queue.add(new TouchEvent(TouchEvent.Type.RELEASE, id, lastX, lastY, 0, System.currentTimeMillis()));
        id = -1;
    }

    @Override
    public void read(long timeoutMillis, List<TouchEvent> out) throws InterruptedException {
        TouchEvent first = queue.poll(timeoutMillis, TimeUnit.MILLISECONDS);
        if (first == null) return;
        if (first == CLOSED) {
            queue.add(CLOSED);
            return;
        }
        out.add(first);
        queue.drainTo(out);
        if (out.remove(CLOSED)) queue.add(CLOSED);
    }

    @Override
    public void close() {
        FrameBuffer left;
        synchronized (this) {
            if (closed) return;
            closed = true;
            left = owner;
            owner = null;
        }
        if (left != null) left.detachMouse(this);
        queue.clear();
        queue.add(CLOSED);
    }
}
