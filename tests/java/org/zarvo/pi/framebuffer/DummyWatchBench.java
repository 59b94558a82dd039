package org.zarvo.pi.framebuffer;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Locale;
import java.util.Random;

/**
 * What watching costs an update of a 320x240 dummy: microseconds per changed update, unwatched,
 * in a window and recorded to PNG files, with the ratios to unwatched measured in the same run.
 * Frames alternate between two random ones, so every update changes every pixel (the most the
 * copy and the encoding can cost); the drawn case alternates two gradients, which PNG compresses
 * as it does most drawings. The large case is a frame of 2560x2048, which a window of a
 * 1280x1024 screen shows shrunk to half, each screen pixel the average of four. Not a test: run
 * by hand under a display, for example
 *
 * <pre>tests/java/with-xvfb.sh java -Dorg.zarvo.pi.framebuffer.library=$PWD/build/libpiframebuffer.so \
 *     -cp build/framebuffer.jar:build/framebuffer-window-tests.jar org.zarvo.pi.framebuffer.DummyWatchBench</pre>
 */
public final class DummyWatchBench {
    private static final int WIDTH = 320;
    private static final int HEIGHT = 240;
    private static final int LARGE_WIDTH = 2560;
    private static final int LARGE_HEIGHT = 2048;

    public static void main(String[] args) throws Exception {
        Path folder = Files.createTempDirectory("dummy-watch-bench");
        try {
            Random random = new Random(1);
            int[][] noise = {random.ints(WIDTH * HEIGHT).map(p -> p & 0xFFFFFF).toArray(),
                random.ints(WIDTH * HEIGHT).map(p -> p & 0xFFFFFF).toArray()};
            int[][] drawn = {gradient(0), gradient(64)};
            double unwatched = run("unwatched", null, noise, 20000);
            double window = run("window", "window", noise, 20000);
            double png = run("png", "png:" + folder, noise, 300);
            double pngDrawn = run("png drawn", "png:" + folder, drawn, 300);
            System.out.printf(Locale.ROOT, "window/unwatched %.1fx, png/unwatched %.0fx, png drawn/unwatched %.0fx%n",
                    window / unwatched, png / unwatched, pngDrawn / unwatched);
            int[][] large = {random.ints(LARGE_WIDTH * LARGE_HEIGHT).map(p -> p & 0xFFFFFF).toArray(),
                random.ints(LARGE_WIDTH * LARGE_HEIGHT).map(p -> p & 0xFFFFFF).toArray()};
            double largeUnwatched = run("unwatched", null, large, 200, LARGE_WIDTH, LARGE_HEIGHT);
            double largeShrunk = run("window", "window", large, 200, LARGE_WIDTH, LARGE_HEIGHT);
            System.out.printf(Locale.ROOT, "window (x1/2)/unwatched %.1fx%n", largeShrunk / largeUnwatched);
        } finally {
            try (var files = Files.walk(folder)) {
                files.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    /** Median microseconds per update over batches of the count's tenth. */
    private static int[] gradient(int shift) {
        int[] frame = new int[WIDTH * HEIGHT];
        for (int y = 0; y < HEIGHT; y++) {
            for (int x = 0; x < WIDTH; x++) frame[y * WIDTH + x] = (x + shift & 0xFF) << 16 | y << 8 | 0x40;
        }
        return frame;
    }

    private static double run(String name, String property, int[][] frames, int count) throws Exception {
        return run(name, property, frames, count, WIDTH, HEIGHT);
    }

    private static double run(String name, String property, int[][] frames, int count, int width, int height)
            throws Exception {
        if (property == null) System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        else System.setProperty(FrameBuffer.DUMMY_PROPERTY, property);
        try (FrameBuffer fb = FrameBuffer.open("dummy_" + width + "x" + height)) {
            for (int i = 0; i < count / 10; i++) fb.update(frames[i & 1]);  // warm-up
            int batches = 10;
            double[] perUpdate = new double[batches];
            for (int b = 0; b < batches; b++) {
                long start = System.nanoTime();
                for (int i = 0; i < count / batches; i++) {
                    if (!fb.update(frames[i & 1])) throw new AssertionError("an update changed nothing");
                }
                perUpdate[b] = (System.nanoTime() - start) / 1e3 / (count / batches);
            }
            java.util.Arrays.sort(perUpdate);
            double median = (perUpdate[batches / 2 - 1] + perUpdate[batches / 2]) / 2;
            System.out.printf(Locale.ROOT, "%-10s %9.1f us per changed %dx%d update (batches %.1f to %.1f)%n",
                    name, median, width, height, perUpdate[0], perUpdate[batches - 1]);
            return median;
        }
    }
}
