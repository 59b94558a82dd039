package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.SplittableRandom;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.zip.CRC32;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Devices driven from many threads at once: their own each, or one shared and closed under them. */
class ConcurrencyTest {

    private static final int THREADS = Math.min(16, Math.max(4, Runtime.getRuntime().availableProcessors()));
    private static final String[] SIZES = {"dummy_64x48", "dummy_320x240", "dummy_17x3", "dummy_64x48"};
    /**
     * The share of the full frame and call counts to run (system property
     * org.zarvo.pi.framebuffer.test.frameScale, 1 by default): an interpreting JVM under an
     * emulator, as on the ARMv6 test, runs a tenth in the time the full counts take elsewhere.
     */
    private static final double SCALE = Double.parseDouble(
            System.getProperty("org.zarvo.pi.framebuffer.test.frameScale", "1"));
    private static final int FRAMES = scaled(2000);

    private static int scaled(int count) {
        return Math.max(1, (int) Math.round(count * SCALE));
    }

    /** The changed flags one thread saw, in order, and a checksum over them. */
    static final class Outcome {
        final boolean[] changed;
        final long checksum;

        Outcome(boolean[] changed, long checksum) {
            this.changed = changed;
            this.checksum = checksum;
        }
    }

    /**
     * Pushes FRAMES frames made from the seed alone: the same frame again, one pixel changed, the
     * alpha byte only, the last pixel, a shorter array, or a whole new frame.
     */
    static Outcome pushFrames(FrameBuffer fb, long seed) {
        SplittableRandom random = new SplittableRandom(seed);
        int pixels = fb.getWidth() * fb.getHeight();
        int[] frame = new int[pixels];
        boolean[] changed = new boolean[FRAMES];
        CRC32 crc = new CRC32();
        for (int f = 0; f < FRAMES; f++) {
            int[] pushed = frame;
            switch (random.nextInt(6)) {
                case 0:
                    break;
                case 1:
                    frame[random.nextInt(pixels)] = random.nextInt() & 0x00FFFFFF;
                    break;
                case 2:
                    frame[random.nextInt(pixels)] ^= 0x01000000;
                    break;
                case 3:
                    frame[pixels - 1] = random.nextInt();
                    break;
                case 4:
                    pushed = Arrays.copyOf(frame, random.nextInt(pixels));
                    if (pushed.length > 0) pushed[random.nextInt(pushed.length)] = random.nextInt();
                    System.arraycopy(pushed, 0, frame, 0, pushed.length);
                    break;
                default:
                    Arrays.setAll(frame, i -> random.nextInt());
            }
            changed[f] = fb.update(pushed);
            crc.update(changed[f] ? 1 : 0);
            crc.update(f);
        }
        return new Outcome(changed, crc.getValue());
    }

    static Outcome runAlone(int index) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(SIZES[index % SIZES.length])) {
            return pushFrames(fb, 1000 + index);
        }
    }

    @Test
    @Timeout(120)
    void threadsWithTheirOwnDevicesGetExactlyWhatEachGetsAlone() throws Exception {
        Outcome[] alone = new Outcome[THREADS];
        for (int t = 0; t < THREADS; t++) alone[t] = runAlone(t);

        Outcome[] together = new Outcome[THREADS];
        Queue<Throwable> failures = new ConcurrentLinkedQueue<>();
        CyclicBarrier start = new CyclicBarrier(THREADS + 2);
        AtomicBoolean done = new AtomicBoolean();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            int index = t;
            threads.add(new Thread(() -> {
                try {
                    start.await();
                    together[index] = runAlone(index);
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        // Two more threads open and close devices all along, so records come and go around the
        // ones being updated.
        for (int c = 0; c < 2; c++) {
            threads.add(new Thread(() -> {
                try {
                    start.await();
                    int[] frame = {1, 2, 3, 4};
                    while (!done.get()) {
                        try (FrameBuffer churn = FrameBuffer.open("dummy_2x2")) {
                            assertTrue(churn.update(frame));
                        }
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        for (Thread thread : threads) thread.start();
        for (Thread thread : threads.subList(0, THREADS)) thread.join();
        done.set(true);
        for (Thread thread : threads) thread.join();

        assertTrue(failures.isEmpty(), () -> "threads failed: " + failures);
        int changes = 0;
        for (int t = 0; t < THREADS; t++) {
            assertArrayEquals(alone[t].changed, together[t].changed, "thread " + t);
            assertEquals(alone[t].checksum, together[t].checksum, "thread " + t);
            for (boolean c : alone[t].changed) changes += c ? 1 : 0;
        }
        int frames = THREADS * FRAMES;
        assertTrue(changes > frames / 2 && changes < frames, "the frames mix changed and unchanged ones");
        System.out.println("concurrency: " + THREADS + " threads with their own device, " + frames
                + " frames, " + changes + " changed, same flags as alone");
    }

    /** How each call on the shared instance ended, by the tick it started at. */
    static final class Calls {
        final AtomicLong clock = new AtomicLong();
        final AtomicLong lastSuccessStart = new AtomicLong(-1);
        final AtomicLong firstClosedStart = new AtomicLong(Long.MAX_VALUE);
        final AtomicLong successes = new AtomicLong();
        final Queue<Throwable> unexpected = new ConcurrentLinkedQueue<>();

        /** Runs one call; false once it failed because the instance is closed. */
        boolean run(Runnable call) {
            long start = clock.incrementAndGet();
            try {
                call.run();
                lastSuccessStart.accumulateAndGet(start, Math::max);
                successes.incrementAndGet();
                return true;
            } catch (IllegalStateException e) {
                firstClosedStart.accumulateAndGet(start, Math::min);
                return false;
            } catch (Throwable e) {
                unexpected.add(e);
                return false;
            }
        }
    }

    @Test
    @Timeout(120)
    void closingASharedInstanceUnderUpdatingThreadsEndsEveryCallCleanly() throws Exception {
        long allCalls = 0;
        int rounds = 20;
        for (int round = 0; round < rounds; round++) {
            FrameBuffer fb = FrameBuffer.open("dummy_64x64");
            Calls calls = new Calls();
            int[] black = new int[64 * 64];
            int[] grey = new int[64 * 64];
            Arrays.fill(grey, 0x00808080);
            BufferedImage image = new BufferedImage(64, 64, BufferedImage.TYPE_INT_RGB);
            Runnable[] uses = {
                () -> fb.update(black), () -> fb.update(grey), () -> fb.update(image),
                () -> fb.update(new int[10]), fb::getWidth, fb::getHeight, fb::getBitsPerPixel,
            };
            CyclicBarrier start = new CyclicBarrier(THREADS + 1);
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                int index = t;
                threads.add(new Thread(() -> {
                    await(start);
                    // Once a call has seen the instance closed, every later one must see it too.
                    for (int i = 0; calls.run(uses[(index + i) % uses.length]); i++) { }
                    for (Runnable use : uses) {
                        if (calls.run(use)) calls.unexpected.add(new AssertionError("a call succeeded after close"));
                    }
                }));
            }
            for (Thread thread : threads) thread.start();
            await(start);
            long target = scaled(200 + 100 * round);
            // Threads that all ended early (a call failed otherwise) must not leave this waiting.
            while (calls.successes.get() < target && threads.stream().anyMatch(Thread::isAlive)) {
                Thread.onSpinWait();
            }
            // Two closes at once: the second one has nothing left to do.
            Thread secondCloser = new Thread(fb::close);
            secondCloser.start();
            fb.close();
            long closedAt = calls.clock.incrementAndGet();
            secondCloser.join();
            for (Thread thread : threads) thread.join();

            assertTrue(calls.unexpected.isEmpty(), () -> "calls ended otherwise: " + calls.unexpected);
            assertTrue(calls.lastSuccessStart.get() < closedAt,
                    "a call that started after close() returned reached the device");
            assertTrue(calls.firstClosedStart.get() != Long.MAX_VALUE);
            assertTrue(fb.isClosed());
            allCalls += calls.clock.get();
        }
        System.out.println("concurrency: " + rounds + " rounds of " + THREADS + " threads sharing one instance, "
                + allCalls + " calls, each ended normally or with IllegalStateException");
    }

    private static void await(CyclicBarrier barrier) {
        try {
            barrier.await();
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }
}
