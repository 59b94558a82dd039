package org.zarvo.pi.framebuffer.bench;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.IntPredicate;

import org.zarvo.pi.framebuffer.FrameBuffer;

/**
 * The native frame update against the same job done in pure Java, in one JVM on the same frames:
 * the loop a user would write, the best loop we could write (equal runs skipped with
 * {@link Arrays#mismatch}), and {@link Arrays#equals} as the floor of a pure compare. Every
 * implementation alternates between two frames that differ by the case's pattern, so each update
 * sees the changes. Rounds of all implementations are interleaved and the median of each is kept.
 *
 * <p>Then FrameBuffer.update(BufferedImage) by image type at 320x240: the types pushed from their
 * own int[] against update(int[]) of the same frames, and the cost of converting the others.
 *
 * <p>Usage: {@code FrameBench [--out results.tsv] [--quick] [--images]} ({@code --images}: only
 * the image types)
 */
public final class FrameBench {

    /** One way of pushing a frame; returns whether anything changed. */
    interface Updater extends AutoCloseable {
        boolean update(int[] frame);

        @Override
        default void close() {}
    }

    static short rgb565(int pixel) {
        return (short) (((pixel >>> 8) & 0xF800) | ((pixel >>> 5) & 0x07E0) | ((pixel & 0xFF) >>> 3));
    }

    /** What a user would write: compare each pixel, write the changed ones. */
    static final class PlainJava implements Updater {
        private final int[] last;
        private final ByteBuffer words;

        PlainJava(int pixels) {
            last = new int[pixels];
            words = ByteBuffer.allocateDirect(2 * pixels).order(ByteOrder.nativeOrder());
        }

        @Override
        public boolean update(int[] frame) {
            boolean changed = false;
            for (int i = 0; i < frame.length; i++) {
                int pixel = frame[i];
                if (last[i] != pixel) {
                    last[i] = pixel;
                    words.putShort(2 * i, rgb565(pixel));
                    changed = true;
                }
            }
            return changed;
        }
    }

    /**
     * The best pure-Java loop we found: Arrays.mismatch (a vectorised intrinsic) skips equal runs;
     * after a change the next pixels are walked one by one, since changes come in clusters and a
     * mismatch call per changed pixel costs more than the walk.
     */
    static final class BestJava implements Updater {
        /** Pixels walked after each change before skipping again; 64 was best of 16..256 on the sprite and every-other cases. */
        private static final int WALK = 64;
        private final int[] last;
        private final ByteBuffer words;

        BestJava(int pixels) {
            last = new int[pixels];
            words = ByteBuffer.allocateDirect(2 * pixels).order(ByteOrder.nativeOrder());
        }

        @Override
        public boolean update(int[] frame) {
            int n = frame.length;
            boolean changed = false;
            int i = 0;
            while (i < n) {
                int skip = Arrays.mismatch(last, i, n, frame, i, n);
                if (skip < 0) break;
                i += skip;
                changed = true;
                int end = Math.min(n, i + WALK);
                for (; i < end; i++) {
                    int pixel = frame[i];
                    if (last[i] != pixel) {
                        last[i] = pixel;
                        words.putShort(2 * i, rgb565(pixel));
                    }
                }
            }
            return changed;
        }
    }

    /**
     * The floor of a pure-Java compare: Arrays.equals of the frame against an equal copy, so the
     * whole frame is compared whatever changed; nothing is kept or written.
     */
    static final class JavaEquals implements Updater {
        private final int[] first;
        private final int[] firstCopy;
        private final int[] secondCopy;

        JavaEquals(Frames frames) {
            first = frames.first;
            firstCopy = frames.first.clone();
            secondCopy = frames.second.clone();
        }

        @Override
        public boolean update(int[] frame) {
            return !Arrays.equals(frame, frame == first ? firstCopy : secondCopy);
        }
    }

    /** The library on a 16 bpp device in memory, through its JNI entry point. */
    static final class Native implements Updater {
        private final MemoryDevice device;

        Native(int width, int height) {
            device = new MemoryDevice(width, height);
        }

        @Override
        public boolean update(int[] frame) {
            return device.update(frame);
        }

        @Override
        public void close() {
            device.close();
        }
    }

    /** The public API on a dummy device: compare and keep only, plus the Java-side checks and lock. */
    static final class NativeDummy implements Updater {
        private final FrameBuffer frameBuffer;

        NativeDummy(int width, int height) {
            try {
                frameBuffer = FrameBuffer.open("dummy_" + width + "x" + height);
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        }

        @Override
        public boolean update(int[] frame) {
            return frameBuffer.update(frame);
        }

        @Override
        public void close() {
            frameBuffer.close();
        }
    }

    /**
     * FrameBuffer.update(BufferedImage) on a dummy, the two frames held by images of one kind:
     * a type whose own int[] is pushed, or one converted into the device's buffer first.
     */
    static final class ImageDummy implements Updater {
        private final NativeDummy dummy;
        private final int[] first;
        private final BufferedImage firstImage;
        private final BufferedImage secondImage;

        ImageDummy(Frames frames, String kind) {
            dummy = new NativeDummy(frames.width, frames.height);
            first = frames.first;
            firstImage = image(kind, frames.width, frames.height, frames.first);
            secondImage = image(kind, frames.width, frames.height, frames.second);
        }

        @Override
        public boolean update(int[] frame) {
            return dummy.frameBuffer.update(frame == first ? firstImage : secondImage);
        }

        @Override
        public void close() {
            dummy.close();
        }
    }

    /** The image kinds of the image cases: BufferedImage's types by name, and a sub-image. */
    static final String[] IMAGE_KINDS = {
        "TYPE_INT_RGB", "TYPE_INT_ARGB", "TYPE_INT_ARGB_PRE", "TYPE_INT_BGR", "TYPE_3BYTE_BGR", "TYPE_4BYTE_ABGR",
        "TYPE_4BYTE_ABGR_PRE", "TYPE_USHORT_565_RGB", "TYPE_USHORT_555_RGB", "TYPE_BYTE_GRAY", "TYPE_USHORT_GRAY",
        "TYPE_BYTE_BINARY", "TYPE_BYTE_INDEXED", "subimage_INT_RGB",
    };

    /** An image of the kind showing the pixels (opaque; converted to the type's colours). */
    static BufferedImage image(String kind, int width, int height, int[] pixels) {
        BufferedImage image;
        if (kind.startsWith("subimage_")) {
            image = new BufferedImage(width + 16, height + 8, BufferedImage.TYPE_INT_RGB).getSubimage(8, 4, width, height);
        } else {
            try {
                image = new BufferedImage(width, height, BufferedImage.class.getField(kind).getInt(null));
            } catch (ReflectiveOperationException e) {
                throw new IllegalArgumentException(kind, e);
            }
        }
        image.setRGB(0, 0, width, height, pixels, 0, width);
        return image;
    }

    static final String[] IMPLEMENTATIONS = {"native", "nativeDummy", "plainJava", "bestJava", "arraysEquals"};

    static Updater create(String implementation, Frames frames) {
        int width = frames.width;
        int height = frames.height;
        if (implementation.startsWith("image:")) return new ImageDummy(frames, implementation.substring(6));
        switch (implementation) {
            case "native": return new Native(width, height);
            case "nativeDummy": return new NativeDummy(width, height);
            case "plainJava": return new PlainJava(width * height);
            case "bestJava": return new BestJava(width * height);
            default: return new JavaEquals(frames);
        }
    }

    static final class Frames {
        final String name;
        final int width;
        final int height;
        final int[] first;
        final int[] second;

        Frames(String name, int width, int height, int[] first, int[] second) {
            this.name = name;
            this.width = width;
            this.height = height;
            this.first = first;
            this.second = second;
        }
    }

    static int hashPixel(int i, int seed) {
        int x = i * 0x9E3779B1 ^ seed;
        x ^= x >>> 15;
        x *= 0x85EBCA77;
        x ^= x >>> 13;
        return x & 0x00FFFFFF;
    }

    static void drawSprite(int[] frame, int width, int height, int x, int y) {
        for (int row = y; row < Math.min(height, y + 64); row++) {
            for (int column = x; column < Math.min(width, x + 64); column++) {
                frame[row * width + column] = 0x00FF8000;
            }
        }
    }

    static Frames frames(String name, int width, int height, IntPredicate changes) {
        int n = width * height;
        int[] first = new int[n];
        for (int i = 0; i < n; i++) first[i] = hashPixel(i, 1);
        int[] second = first.clone();
        for (int i = 0; i < n; i++) {
            if (changes.test(i)) second[i] ^= 0x00808080;
        }
        return new Frames(name, width, height, first, second);
    }

    static Frames sprite(int width, int height) {
        Frames background = frames("sprite64", width, height, i -> false);
        drawSprite(background.first, width, height, width / 3, height / 3);
        drawSprite(background.second, width, height, width / 3 + 5, height / 3 + 3);
        return background;
    }

    static Frames randomFraction(String name, int width, int height, double fraction) {
        Random random = new Random(42);
        boolean[] changed = new boolean[width * height];
        for (int i = 0; i < changed.length; i++) changed[i] = random.nextDouble() < fraction;
        return frames(name, width, height, i -> changed[i]);
    }

    /** The cases, at the three panel sizes. */
    static List<Frames> cases() {
        List<Frames> cases = new ArrayList<>();
        int[][] sizes = {{320, 240}, {800, 480}, {1920, 1080}};
        for (int[] size : sizes) {
            int w = size[0];
            int h = size[1];
            cases.add(frames("unchanged", w, h, i -> false));
            cases.add(sprite(w, h));
            cases.add(frames("scattered1pct", w, h, i -> (hashPixel(i, 7) & 0x7FFFFFFF) % 100 == 0));
            cases.add(frames("all", w, h, i -> true));
            cases.add(frames("everyOther", w, h, i -> (i & 1) == 1));
        }
        return cases;
    }

    /** Time per frame against the fraction of pixels changed, at random places, for the plot. */
    static List<Frames> sweep() {
        List<Frames> cases = new ArrayList<>();
        for (double fraction : new double[] {0, 0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 1}) {
            cases.add(randomFraction("fraction" + fraction, 800, 480, fraction));
        }
        return cases;
    }

    /** Median nanoseconds per update of each implementation, rounds interleaved. */
    static double[] measure(Frames frames, String[] implementations, int rounds, long roundNanos) {
        Updater[] updaters = new Updater[implementations.length];
        for (int k = 0; k < implementations.length; k++) {
            updaters[k] = create(implementations[k], frames);
            updaters[k].update(frames.first);
        }
        boolean unchanged = frames.name.equals("unchanged") || frames.name.equals("fraction0.0");
        int[][] next = {unchanged ? frames.first : frames.second, frames.first};
        int[] batch = new int[implementations.length];
        double[][] samples = new double[implementations.length][rounds];
        for (int k = 0; k < implementations.length; k++) {
            // Warm-up doubles as calibration: the batch that fills one round.
            long start = System.nanoTime();
            int count = 0;
            while (System.nanoTime() - start < 3 * roundNanos) {
                updaters[k].update(next[count++ & 1]);
            }
            batch[k] = Math.max(2, (count / 3) & ~1);
        }
        for (int round = 0; round < rounds; round++) {
            for (int k = 0; k < implementations.length; k++) {
                Updater updater = updaters[k];
                int n = batch[k];
                long start = System.nanoTime();
                for (int j = 0; j < n; j++) updater.update(next[j & 1]);
                samples[k][round] = (System.nanoTime() - start) / (double) n;
            }
        }
        double[] medians = new double[implementations.length];
        for (int k = 0; k < implementations.length; k++) {
            updaters[k].close();
            Arrays.sort(samples[k]);
            medians[k] = samples[k][rounds / 2];
        }
        return medians;
    }

    public static void main(String[] args) throws Exception {
        Path out = null;
        boolean quick = false;
        boolean imagesOnly = false;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--out")) out = Path.of(args[++i]);
            else if (args[i].equals("--quick")) quick = true;
            else if (args[i].equals("--images")) imagesOnly = true;
        }
        int rounds = quick ? 5 : 15;
        long roundNanos = quick ? 5_000_000L : 20_000_000L;

        // JIT warm-up of every implementation on a small frame before anything is measured.
        measure(frames("warm-up", 320, 240, i -> (i & 3) == 0), IMPLEMENTATIONS, 20, 20_000_000L);

        List<String> lines = new ArrayList<>();
        lines.add("case\twidth\theight\timplementation\tns_per_frame");
        System.out.printf("%-14s %-10s %12s %12s %12s %12s %12s %8s %8s %8s%n", "case", "size", "native ns",
                "dummy ns", "plain ns", "best ns", "equals ns", "plain/n", "best/n", "n/equals");
        List<Frames> all = new ArrayList<>();
        if (!imagesOnly) {
            all.addAll(cases());
            all.addAll(sweep());
        }
        for (Frames frames : all) {
            double[] t = measure(frames, IMPLEMENTATIONS, rounds, roundNanos);
            for (int k = 0; k < IMPLEMENTATIONS.length; k++) {
                lines.add(frames.name + "\t" + frames.width + "\t" + frames.height + "\t" + IMPLEMENTATIONS[k]
                        + "\t" + String.format("%.1f", t[k]));
            }
            System.out.printf("%-14s %-10s %12.0f %12.0f %12.0f %12.0f %12.0f %7.2fx %7.2fx %7.2fx%n", frames.name,
                    frames.width + "x" + frames.height, t[0], t[1], t[2], t[3], t[4], t[2] / t[0], t[3] / t[0],
                    t[0] / t[4]);
        }

        // update(BufferedImage) by image kind at 320x240, beside update(int[]) of the same frames.
        String[] imageCases = new String[IMAGE_KINDS.length + 1];
        imageCases[0] = "nativeDummy";
        for (int k = 0; k < IMAGE_KINDS.length; k++) imageCases[k + 1] = "image:" + IMAGE_KINDS[k];
        System.out.printf("%nFrameBuffer.update(BufferedImage) on dummy_320x240, ns per frame (int[] of the same frames first)%n");
        System.out.printf("%-22s %12s %12s %12s%n", "image", "unchanged", "sprite64", "all");
        List<Frames> imageFrames = List.of(frames("unchanged", 320, 240, i -> false), sprite(320, 240),
                frames("all", 320, 240, i -> true));
        double[][] byCase = new double[imageFrames.size()][];
        for (int c = 0; c < imageFrames.size(); c++) {
            byCase[c] = measure(imageFrames.get(c), imageCases, rounds, roundNanos);
            for (int k = 0; k < imageCases.length; k++) {
                lines.add("images-" + imageFrames.get(c).name + "\t320\t240\t" + imageCases[k] + "\t"
                        + String.format("%.1f", byCase[c][k]));
            }
        }
        for (int k = 0; k < imageCases.length; k++) {
            System.out.printf("%-22s %12.0f %12.0f %12.0f%n", k == 0 ? "int[]" : IMAGE_KINDS[k - 1], byCase[0][k],
                    byCase[1][k], byCase[2][k]);
        }

        // The cost of the call itself: a 1-pixel frame that changes on every call.
        Frames onePixel = frames("onePixel", 1, 1, i -> true);
        double[] call = measure(onePixel, new String[] {"native", "nativeDummy"}, rounds, roundNanos);
        System.out.printf("%nwhole JNI call on a 1-pixel frame: %.1f ns (FrameBuffer.update on a dummy: %.1f ns)%n",
                call[0], call[1]);
        lines.add("onePixel\t1\t1\tnative\t" + String.format("%.1f", call[0]));
        lines.add("onePixel\t1\t1\tnativeDummy\t" + String.format("%.1f", call[1]));

        if (out != null) {
            Files.createDirectories(out.toAbsolutePath().getParent());
            try (PrintWriter writer = new PrintWriter(Files.newBufferedWriter(out))) {
                lines.forEach(writer::println);
            }
        }
    }
}
