package org.zarvo.pi.framebuffer.web;

import java.io.IOException;
import java.io.OutputStream;
import java.net.Socket;
import java.util.Arrays;
import java.util.zip.Deflater;
import org.zarvo.pi.framebuffer.Rgb565;

/**
 * One browser's stream: the rectangle it has not been sent yet, and the messages its own thread
 * writes. The stream is one long response of length-prefixed messages: the whole frame first,
 * then for each change the bounding rectangle of what changed since this viewer's last message,
 * as 5-6-5 words deflated (zlib); where nothing changed for a while, the update count alone.
 */
final class Viewer {

    static final int MESSAGE_RECTANGLE = 1;
    static final int MESSAGE_COUNT = 2;
    /** A viewer with nothing new gets the update count this often: the page's frame rate, and a check that it still reads. */
    static final long IDLE_MILLIS = 1_000;

    final Socket socket;
    /** What changed since the last message, as [left, right) x [top, bottom); empty when right is 0; guarded by the frame's lock. */
    private int left;
    private int top;
    private int right;
    private int bottom;
    /** The rectangle taken for the next message, its place and the update count; the sending thread's own. */
    private int[] rectangle = new int[0];
    private int x;
    private int y;
    private int w;
    private int h;
    private long count;
    /** When the write in progress began (System.nanoTime), 0 between writes. */
    volatile long writingSince;
    private final Deflater deflater = new Deflater(Deflater.BEST_SPEED);
    private byte[] words = new byte[0];
    private byte[] packed = new byte[1024];

    Viewer(Socket socket) {
        this.socket = socket;
    }

    /** Must hold the frame's lock. */
    void widen(int l, int t, int r, int b) {
        if (right == 0) {
            left = l;
            top = t;
            right = r;
            bottom = b;
        } else {
            left = Math.min(left, l);
            top = Math.min(top, t);
            right = Math.max(right, r);
            bottom = Math.max(bottom, b);
        }
    }

    /** Must hold the frame's lock. */
    boolean hasChange() {
        return right != 0;
    }

    /** Copies the rectangle out of the frame for the next message, and empties it; must hold the frame's lock. */
    void take(int[] frame, int width, long updates) {
        count = updates;
        x = left;
        y = top;
        w = right - left;
        h = bottom - top;
        if (right == 0) return;
        if (rectangle.length < w * h) rectangle = new int[w * h];
        for (int row = 0; row < h; row++) {
            System.arraycopy(frame, (y + row) * width + x, rectangle, row * w, w);
        }
        right = 0;
    }

    /** Sends the newest of the frame each time it changes, until the view closes or the browser goes. */
    void send(ViewFrame frame, OutputStream out) throws IOException {
        try {
            while (frame.take(this, IDLE_MILLIS)) {
                writingSince = System.nanoTime() | 1;
                if (w > 0 && h > 0) {
                    writeRectangle(out);
                } else {
                    writeCount(out);
                }
                out.flush();
                writingSince = 0;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            deflater.end();
        }
    }

    private void writeCount(OutputStream out) throws IOException {
        byte[] m = new byte[4 + 1 + 4];
        putInt(m, 0, 5);
        m[4] = MESSAGE_COUNT;
        putInt(m, 5, (int) count);
        out.write(m);
    }

    /** Kind, update count, x, y, width, height, then the 5-6-5 words (little-endian) deflated. */
    private void writeRectangle(OutputStream out) throws IOException {
        int n = w * h;
        if (words.length < 2 * n) words = new byte[2 * n];
        for (int i = 0; i < n; i++) {
            int v = Rgb565.toWord(rectangle[i]);
            words[2 * i] = (byte) v;
            words[2 * i + 1] = (byte) (v >>> 8);
        }
        deflater.reset();
        deflater.setInput(words, 0, 2 * n);
        deflater.finish();
        int length = 0;
        while (!deflater.finished()) {
            if (length == packed.length) packed = Arrays.copyOf(packed, packed.length * 2);
            length += deflater.deflate(packed, length, packed.length - length);
        }
        byte[] head = new byte[4 + 1 + 4 + 8];
        putInt(head, 0, head.length - 4 + length);
        head[4] = MESSAGE_RECTANGLE;
        putInt(head, 5, (int) count);
        putShort(head, 9, x);
        putShort(head, 11, y);
        putShort(head, 13, w);
        putShort(head, 15, h);
        out.write(head);
        out.write(packed, 0, length);
    }

    private static void putInt(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 24);
        b[at + 1] = (byte) (v >>> 16);
        b[at + 2] = (byte) (v >>> 8);
        b[at + 3] = (byte) v;
    }

    private static void putShort(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 8);
        b[at + 1] = (byte) v;
    }
}
