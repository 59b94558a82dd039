package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Devices that a program forgets to close are released once they are unreachable. */
class CleanerTest {

    private static final int DEVICES = 100;
    private static final int W = 1920;
    private static final int H = 1080;
    /** What the last frames of all the devices hold when none is released. */
    private static final long FRAMES_KIB = (long) DEVICES * W * H * 4 / 1024;

    /**
     * Run in a child JVM, so that its resident memory shows only this: opens the devices one after
     * another, gives each a frame, never closes one, collects garbage as a long-running program
     * would, then reports how many records were released and how much memory stayed.
     */
    public static final class UnclosedProbe {
        public static void main(String[] args) throws Exception {
            FrameBuffer.open("dummy_1x1").close();
            int[] frame = new int[W * H];
            Arrays.fill(frame, 0x00FFFFFF);
            long before = residentKib();
            long[] handles = openAndForget(frame);
            int released = 0;
            // Bounded, not timed: the cleaner thread runs when the collector has found the instances.
            for (int round = 0; round < 300 && released < DEVICES; round++) {
                System.gc();
                Thread.sleep(20);
                released = 0;
                // A released record stays allocated and cleared, so reading it is safe and gives 0.
                for (long handle : handles) {
                    if (NativeEntryPointsTest.width(handle) == 0) released++;
                }
            }
            System.out.println(released + " " + (residentKib() - before));
        }

        /** In a method of its own, so that no local of the caller keeps the last instance reachable. */
        private static long[] openAndForget(int[] frame) throws Exception {
            long[] handles = new long[DEVICES];
            for (int i = 0; i < DEVICES; i++) {
                FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H);
                if (!fb.update(frame)) throw new AssertionError("the frame did not change device " + i);
                handles[i] = fb.nativeHandle();
                if (i % 10 == 9) System.gc();
            }
            return handles;
        }

        private static long residentKib() throws Exception {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
            throw new AssertionError("no VmRSS in /proc/self/status");
        }
    }

    @TempDir
    Path dir;

    @Test
    void unclosedDevicesReleaseTheirFramesOnceUnreachable() throws Exception {
        Path out = dir.resolve("out");
        Process process = new ProcessBuilder(
                System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
                "-Xmx64m", "-XX:-UsePerfData", "-cp", System.getProperty("java.class.path"),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                UnclosedProbe.class.getName())
                .redirectErrorStream(true).redirectOutput(out.toFile()).start();
        assertTrue(process.waitFor(120, TimeUnit.SECONDS), "the probe did not finish");
        String output = Files.readString(out, StandardCharsets.UTF_8).trim();
        assertEquals(0, process.exitValue(), output);
        String[] figures = output.split(" ");
        assertEquals(String.valueOf(DEVICES), figures[0], "records released: " + output);
        long keptKib = Long.parseLong(figures[1]);
        double ratio = (double) keptKib / FRAMES_KIB;
        System.out.printf("cleaner: %d unclosed %dx%d devices released, %d KiB kept of the %d KiB of their frames"
                + " (%.3f)%n", DEVICES, W, H, keptKib, FRAMES_KIB, ratio);
        // The allocator may keep a few freed frames for reuse; unreleased devices would keep all of them.
        assertTrue(ratio < 0.2, "kept " + keptKib + " KiB of " + FRAMES_KIB + " KiB");
    }
}
