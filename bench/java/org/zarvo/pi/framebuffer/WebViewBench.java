package org.zarvo.pi.framebuffer;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import org.zarvo.pi.framebuffer.web.WebView;

/**
 * What a web view costs and what it sends, on loopback, printed: an update's time with a viewer
 * attached against without; the time from update to the canvas holding the frame in headless
 * Chromium (where one is on PATH); the bytes sent per frame of a moving 64x64 sprite against the
 * sprite box's 5-6-5 bytes; a whole 800x480 frame's bytes. Figures only, compared within the run.
 *
 * <pre>{@code
 * java -Dorg.zarvo.pi.framebuffer.library=... -cp framebuffer.jar:framebuffer-web-bench.jar \
 *     org.zarvo.pi.framebuffer.WebViewBench
 * }</pre>
 */
public final class WebViewBench {

    private static final int W = 800;
    private static final int H = 480;
    private static final int SPRITE = 64;

    private WebViewBench() {}

    public static void main(String[] args) throws Exception {
        System.out.println("web view on loopback, " + W + "x" + H + " dummy, " + Runtime.getRuntime().availableProcessors() + " cores");
        updateCost();
        bytes();
        latency();
    }

    /** A frame of the sprite at step i: a drawn pattern (or noise) on a plain background, 3 pixels further each step. */
    static void sprite(int[] frame, int step, boolean noise, Random random) {
        Arrays.fill(frame, 0x203040);
        int x0 = (step * 3) % (W - SPRITE);
        int y0 = (step * 2) % (H - SPRITE);
        for (int y = 0; y < SPRITE; y++) {
            for (int x = 0; x < SPRITE; x++) {
                int dx = x - SPRITE / 2;
                int dy = y - SPRITE / 2;
                int pattern = dx * dx + dy * dy < 900 ? (x * 4) << 16 | (y * 4) << 8 | 0x80 : 0xF0F0F0 - (x ^ y);
                frame[(y0 + y) * W + x0 + x] = noise ? random.nextInt() & 0xFFFFFF : pattern;
            }
        }
    }

    /** Reads a stream as a browser's script does, counting its bytes; on a thread of its own. */
    static final class Reader implements AutoCloseable {
        final Socket socket;
        volatile long bytes;
        volatile long messages;
        volatile long updates = -1;
        final Thread thread;

        Reader(WebView view) throws IOException {
            java.net.URI uri = java.net.URI.create(view.address());
            socket = new Socket(uri.getHost(), uri.getPort());
            socket.getOutputStream().write(("GET " + uri.getPath() + "stream HTTP/1.1\r\nHost: " + uri.getHost() + ":"
                    + uri.getPort() + "\r\n\r\n").getBytes(StandardCharsets.ISO_8859_1));
            DataInputStream in = new DataInputStream(socket.getInputStream());
            skipHead(in);
            thread = new Thread(() -> {
                try {
                    byte[] buffer = new byte[1 << 20];
                    while (true) {
                        int length = in.readInt();
                        if (buffer.length < length) buffer = new byte[length];
                        in.readFully(buffer, 0, length);
                        long count = (buffer[1] & 0xFFL) << 24 | (buffer[2] & 0xFF) << 16 | (buffer[3] & 0xFF) << 8 | (buffer[4] & 0xFF);
                        if (buffer[0] == 1) {
                            bytes += 4 + length;
                            messages++;
                            updates = count;
                        }
                    }
                } catch (IOException e) {
                    // closed
                }
            });
            thread.setDaemon(true);
            thread.start();
        }

        void waitFor(long count) throws InterruptedException {
            for (int i = 0; i < 100_000 && updates < count; i++) Thread.sleep(0, 200_000);
        }

        private static void skipHead(InputStream in) throws IOException {
            int matched = 0;
            while (matched < 4) {
                int c = in.read();
                if (c < 0) throw new IOException("no stream");
                matched = (c == (matched % 2 == 0 ? '\r' : '\n')) ? matched + 1 : (c == '\r' ? 1 : 0);
            }
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    private static void updateCost() throws Exception {
        int[][] frames = new int[2][W * H];
        Random random = new Random(1);
        int blocks = 15;
        int perBlock = 200;
        List<Double> plain = new ArrayList<>();
        List<Double> viewed = new ArrayList<>();
        List<Double> ratios = new ArrayList<>();
        try (FrameBuffer unviewed = FrameBuffer.open("dummy_800x480")) {
            FrameBuffer watched = openViewed("dummy_800x480");
            try (FrameBuffer fb = watched; Reader reader = new Reader(WebView.find("dummy_800x480"))) {
                for (int i = 0; i < 2; i++) sprite(frames[i], i, false, random);
                for (int block = 0; block < blocks + 2; block++) {
                    double a = nanosPerUpdate(unviewed, frames, perBlock);
                    double b = nanosPerUpdate(fb, frames, perBlock);
                    if (block < 2) continue;  // warm-up
                    plain.add(a);
                    viewed.add(b);
                    ratios.add(b / a);
                }
                System.out.printf(Locale.ROOT, "update, 64x64 sprite moving on 800x480: %.1f us without a view, %.1f us with "
                        + "one viewer reading (median of %d blocks of %d); ratio %.2fx (goal at most 1.10x); the viewer got "
                        + "%d rectangles for %d updates%n", median(plain) / 1e3, median(viewed) / 1e3, blocks, perBlock,
                        median(ratios), reader.messages, (long) (blocks + 2) * perBlock);
            }
        }
    }

    /** The device opened with a web view, as -Dorg.zarvo.pi.framebuffer.view=web opens it. */
    private static FrameBuffer openViewed(String name) throws Exception {
        System.setProperty(FrameBuffer.VIEW_PROPERTY, "web");
        try {
            return FrameBuffer.open(name);
        } finally {
            System.clearProperty(FrameBuffer.VIEW_PROPERTY);
        }
    }

    private static double nanosPerUpdate(FrameBuffer fb, int[][] frames, int count) {
        long start = System.nanoTime();
        for (int i = 0; i < count; i++) fb.update(frames[i & 1]);
        return (System.nanoTime() - start) / (double) count;
    }

    private static void bytes() throws Exception {
        Random random = new Random(2);
        for (boolean noise : new boolean[] {false, true}) {
            FrameBuffer fb = openViewed("dummy_800x480");
            int[] frame = new int[W * H];
            try (fb; Reader reader = new Reader(WebView.find("dummy_800x480"))) {
                sprite(frame, 0, noise, random);
                fb.update(frame);
                reader.waitFor(1);
                long first = reader.bytes;
                int steps = 100;
                long boxBytes = 0;
                for (int i = 1; i <= steps; i++) {
                    sprite(frame, i, noise, random);
                    fb.update(frame);
                    // The changed box: where the sprite was and where it is, 67x66 for a step of 3,2.
                    boxBytes += 2L * fb.getLastFrameCost().getWidth() * fb.getLastFrameCost().getHeight();
                    // One update at a time, so that none is coalesced with the next.
                    reader.waitFor(i + 1);
                }
                double perFrame = (reader.bytes - first) / (double) steps;
                double boxPerFrame = boxBytes / (double) steps;
                System.out.printf(Locale.ROOT, "bytes per frame, 64x64 sprite of %s moving 3,2 pixels: %.0f against the "
                        + "changed box's %.0f 5-6-5 bytes: %.2fx (goal at most 1.00x); the sprite alone is %d bytes%n",
                        noise ? "noise" : "a drawn pattern", perFrame, boxPerFrame, perFrame / boxPerFrame,
                        SPRITE * SPRITE * 2);
            }
        }
        int[][] wholes = {demoLike(), new Random(3).ints(W * H).map(p -> p & 0xFFFFFF).toArray()};
        String[] names = {"drawn shapes and gradients", "noise"};
        for (int k = 0; k < 2; k++) {
            FrameBuffer fb = openViewed("dummy_800x480");
            try (fb) {
                fb.update(wholes[k]);
                try (Reader reader = new Reader(WebView.find("dummy_800x480"))) {
                    reader.waitFor(1);
                    System.out.printf(Locale.ROOT, "a whole 800x480 frame of %s: %d bytes (its 5-6-5 words: %d)%n", names[k],
                            reader.bytes, W * H * 2);
                }
            }
        }
    }

    /** Something like a program's screen: gradients, boxes and circles. */
    static int[] demoLike() {
        int[] frame = new int[W * H];
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                int c = (x * 255 / W) << 16 | (y * 255 / H) << 8 | 0x60;
                if ((x / 100 + y / 80) % 3 == 0) c = 0xF0F0F0;
                int dx = x - 400;
                int dy = y - 240;
                if (dx * dx + dy * dy < 150 * 150) c = 0xE04020;
                frame[y * W + x] = c;
            }
        }
        return frame;
    }

    private static void latency() throws Exception {
        if (Chromium.find() == null) {
            System.out.println("update to canvas: no chromium on PATH, not measured");
            return;
        }
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "web");
        try (Chromium chromium = Chromium.start(); FrameBuffer fb = FrameBuffer.open("dummy_800x480");
                Chromium.Tab tab = chromium.open(WebView.find("dummy_800x480").address())) {
            int[] frame = new int[W * H];
            Random random = new Random(4);
            List<Double> latencies = new ArrayList<>();
            List<Double> roundTrips = new ArrayList<>();
            int frames = 120;
            for (int i = 1; i <= frames; i++) {
                sprite(frame, i, false, random);
                tab.evaluate("window.shownNow = new Promise((done) => { const f = (e) => { if (e.detail >= " + i
                        + ") { removeEventListener('piframebuffer-shown', f); done('shown'); } }; "
                        + "addEventListener('piframebuffer-shown', f); if (piframebuffer.updates >= " + i + ") done('shown'); }); 'armed'");
                long start = System.nanoTime();
                fb.update(frame);
                String answer = tab.evaluate("window.shownNow");
                long end = System.nanoTime();
                if (!answer.equals("shown")) throw new IllegalStateException(answer);
                if (i > 20) latencies.add((end - start) / 1e6);
                long before = System.nanoTime();
                tab.evaluate("'x'");
                roundTrips.add((System.nanoTime() - before) / 1e6);
            }
            Chromium.Tab shown = tab;
            System.out.printf(Locale.ROOT, "update to canvas holding it (headless Chromium, 800x480, 64x64 sprite moving): "
                    + "median %.1f ms, 90th percentile %.1f ms over %d frames (goal: median at most 30 ms), each with one "
                    + "DevTools round trip in it (alone: median %.2f ms)%n", median(latencies), percentile(latencies, 0.9),
                    latencies.size(), median(roundTrips));
            // The whole frame, once: the first message's time.
            for (int k = 0; k < frame.length; k++) frame[k] = random.nextInt() & 0xFFFFFF;
            List<Double> whole = new ArrayList<>();
            for (int i = frames + 1; i <= frames + 10; i++) {
                for (int k = 0; k < frame.length; k++) frame[k] ^= 0x010101;
                shown.evaluate("window.shownNow = new Promise((done) => { const f = (e) => { if (e.detail >= " + i
                        + ") { removeEventListener('piframebuffer-shown', f); done('shown'); } }; "
                        + "addEventListener('piframebuffer-shown', f); }); 'armed'");
                long start = System.nanoTime();
                fb.update(frame);
                shown.evaluate("window.shownNow");
                whole.add((System.nanoTime() - start) / 1e6);
            }
            System.out.printf(Locale.ROOT, "update to canvas, every pixel of 800x480 changed (noise): median %.1f ms%n", median(whole));
        } finally {
            System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        }
    }

    static double median(List<Double> values) {
        return percentile(values, 0.5);
    }

    static double percentile(List<Double> values, double p) {
        List<Double> sorted = new ArrayList<>(values);
        sorted.sort(null);
        return sorted.get(Math.min(sorted.size() - 1, (int) (p * sorted.size())));
    }
}
