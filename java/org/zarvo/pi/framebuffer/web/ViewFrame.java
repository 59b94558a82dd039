package org.zarvo.pi.framebuffer.web;

import java.net.Socket;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The view's copy of the device's frame and the viewers that stream it: an update widens each
 * viewer's rectangle by what it changed and wakes those that wait; a viewer takes its rectangle
 * when its own thread is ready to send, so that a slow browser skips to the newest frame and an
 * update never waits for one.
 */
final class ViewFrame {

    /** Viewers at once; the next is told so. */
    static final int MAX_VIEWERS = 8;

    final int width;
    final int height;
    /** Guards the frame, the count, the viewers and each viewer's rectangle. */
    private final Object lock = new Object();
    /** The newest frame; only the updating thread writes it. */
    private final int[] latest;
    /** The updates taken, changed or not: the page's frame rate. */
    private long updates;
    /** Viewers waiting in lock.wait: an update wakes them, and costs no wake-up where none waits. */
    private int waiting;
    private volatile boolean hasFrame;
    private final List<Viewer> viewers = new ArrayList<>();
    private volatile boolean closed;

    ViewFrame(int width, int height) {
        this.width = width;
        this.height = height;
        this.latest = new int[width * height];
    }

    boolean hasFrame() {
        return hasFrame;
    }

    int viewerCount() {
        synchronized (lock) {
            return viewers.size();
        }
    }

    /** The viewers now, for a look at each outside the lock. */
    List<Viewer> viewers() {
        synchronized (lock) {
            return new ArrayList<>(viewers);
        }
    }

    /** A new viewer of the connection, its first message the whole frame; null where MAX_VIEWERS watch already. */
    Viewer join(Socket socket) {
        synchronized (lock) {
            if (viewers.size() >= MAX_VIEWERS) return null;
            Viewer viewer = new Viewer(socket);
            viewer.widen(0, 0, width, height);
            viewers.add(viewer);
            return viewer;
        }
    }

    void leave(Viewer viewer) {
        synchronized (lock) {
            viewers.remove(viewer);
        }
    }

    /** Ends every viewer's wait: their streams end. */
    void close() {
        closed = true;
        synchronized (lock) {
            lock.notifyAll();
        }
    }

    /**
     * Takes the frame after an update that noted the box its changes lie in: only the box's rows
     * are copied, nothing compared, so every pixel outside it must equal the frame taken last. A
     * box of the whole frame (a node the display scans out notes no box), an empty one and the
     * first frame are narrowed by comparing instead ({@link #show(int[])}).
     */
    void show(int[] pixels, int x, int y, int w, int h) {
        if (closed) return;
        int right = Math.min(width, x + Math.max(w, 0));
        int bottom = Math.min(height, y + Math.max(h, 0));
        int left = Math.max(0, x);
        int top = Math.max(0, y);
        boolean whole = left == 0 && top == 0 && right == width && bottom == height;
        // The first frame is compared with the view's black: the screen held another at open.
        if (!hasFrame || whole || right <= left || bottom <= top) {
            show(pixels);
            return;
        }
        int n = Math.min(pixels.length, latest.length);
        synchronized (lock) {
            for (int row = top; row < bottom; row++) {
                int from = row * width + left;
                int to = Math.min(row * width + right, n);
                if (to <= from) break;
                System.arraycopy(pixels, from, latest, from, to - from);
            }
            updates++;
            for (Viewer v : viewers) v.widen(left, top, right, bottom);
            if (waiting > 0) lock.notifyAll();
        }
    }

    /**
     * Takes the frame after an update: the first and last difference by whole blocks, then each
     * row between only left and right of the box found so far; copies what differs and widens
     * each viewer's rectangle by it.
     */
    void show(int[] pixels) {
        if (closed) return;
        int n = Math.min(pixels.length, latest.length);
        // Only this thread writes latest: it is compared outside the lock, which the viewers take to copy from it.
        int first = Arrays.mismatch(latest, 0, n, pixels, 0, n);
        if (first < 0) {
            synchronized (lock) {
                updates++;
                hasFrame = true;
            }
            return;
        }
        int last = lastMismatch(latest, pixels, first, n);
        int top = first / width;
        int bottom = last / width;
        int left = first - top * width;
        int right = last - bottom * width;
        // Each row is looked at only left of the box and right of it, where a row of a sprite is equal.
        for (int y = top; y <= bottom; y++) {
            int at = y * width;
            int end = Math.min(at + width, n);
            int leftEnd = Math.min(at + left, end);
            if (left > 0) {
                int m = Arrays.mismatch(latest, at, leftEnd, pixels, at, leftEnd);
                if (m >= 0) left = m;
            }
            int from = at + right + 1;
            if (from < end && Arrays.mismatch(latest, from, end, pixels, from, end) >= 0) {
                right = lastMismatch(latest, pixels, from, end) - at;
            }
        }
        synchronized (lock) {
            System.arraycopy(pixels, first, latest, first, last - first + 1);
            updates++;
            hasFrame = true;
            for (Viewer v : viewers) v.widen(left, top, right + 1, bottom + 1);
            if (waiting > 0) lock.notifyAll();
        }
    }

    /**
     * Waits until the viewer's rectangle holds a change, or idleMillis pass, and copies that
     * rectangle of the frame into the viewer's buffer with the update count (an empty rectangle
     * where nothing changed).
     *
     * @return false once the view closed
     */
    boolean take(Viewer viewer, long idleMillis) throws InterruptedException {
        synchronized (lock) {
            long deadline = System.nanoTime() + idleMillis * 1_000_000L;
            while (!closed && !viewer.hasChange()) {
                long idle = (deadline - System.nanoTime()) / 1_000_000L;
                if (idle <= 0) break;
                waiting++;
                try {
                    lock.wait(idle);
                } finally {
                    waiting--;
                }
            }
            if (closed) return false;
            viewer.take(latest, width, updates);
            return true;
        }
    }

    /**
     * The last index in [from, to) where the arrays differ, given that they differ there: by
     * large blocks from the end, then small ones within the block found, each compared at once.
     */
    private static int lastMismatch(int[] a, int[] b, int from, int to) {
        int end = lastBlock(a, b, from, to, 16384);
        end = lastBlock(a, b, Math.max(from, end - 16384), end, 256);
        for (int i = end - 1; i > from; i--) {
            if (a[i] != b[i]) return i;
        }
        return from;
    }

    /** The end of the last block of this size, counted from to, that holds a difference; from + 1 where none past from does. */
    private static int lastBlock(int[] a, int[] b, int from, int to, int block) {
        for (int end = to; end > from; end -= block) {
            int start = Math.max(from, end - block);
            if (Arrays.mismatch(a, start, end, b, start, end) >= 0) return end;
        }
        return from + 1;
    }
}
