package org.zarvo.pi.framebuffer.vm;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.zarvo.pi.framebuffer.FrameBuffer;

/**
 * When a driver with deferred I/O (DRM's fbdev emulation) sends the frames pushed: in the guest,
 * updates are marked in the kernel's trace ({@code trace_marker}) beside the driver's flush work;
 * on the host the trace is read back. The end of {@code drm_fb_helper_damage_work} is when the
 * driver has copied the frame out to the screen.
 *
 * <p>A run is spaced updates (each one's time to its flush), updates back to back (flushes against
 * updates), then an unchanged update (which must start no flush).
 */
final class Flushes {

    private static final Path TRACE_MARKER = Path.of("/sys/kernel/tracing/trace_marker");
    /** Starts each line the check writes to the trace. */
    private static final String MARK = "screencheck ";
    private static final int SPACED_UPDATES = 16;
    /** Longer than DRM's deferred-I/O delay (50 ms) with its flush, so spaced flushes never merge. */
    private static final long SPACING_MS = 100;
    private static final long BURST_NANOS = 2_000_000_000L;
    /** What a pending flush may take to end, the delay included, before the next phase starts. */
    private static final long SETTLE_MS = 150;
    private static final String FLUSH_END = "function drm_fb_helper_damage_work";
    /** The runs the guest makes, in order: with the library's flush request, then without. */
    private static final Map<String, String> RUNS = Map.of(
            "flushed", "fsync after each changed update",
            "unflushed", "PIFRAMEBUFFER_NO_FLUSH=1");
    /** Of each changed update back to back, at least this share must have a flush of its own. */
    private static final double MIN_FLUSHES_PER_UPDATE = 0.9;

    private Flushes() {}

    // ---- guest side

    /** A 40x20 box moving along a row of a black frame, so that each step changes a few pages. */
    private static final class MovingBox {
        final int[] frame;
        private final int width;
        private final int top;
        private int left;

        MovingBox(int width, int height) {
            this.frame = new int[width * height];
            this.width = width;
            this.top = height / 3;
            paint(0xFFA500);
        }

        void step() {
            paint(0);
            left = (left + 8) % (width - 40);
            paint(0xFFA500);
        }

        private void paint(int colour) {
            for (int y = top; y < top + 20; y++) {
                Arrays.fill(frame, y * width + left, y * width + left + 40, colour);
            }
        }
    }

    static void measure(String device, String run) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(device);
                FileOutputStream marker = new FileOutputStream(TRACE_MARKER.toFile())) {
            MovingBox box = new MovingBox(fb.getWidth(), fb.getHeight());
            // The first frame repaints what the screen showed before; only the steps after it count.
            fb.update(box.frame);
            Thread.sleep(SETTLE_MS);
            for (int i = 0; i < SPACED_UPDATES; i++) {
                box.step();
                mark(marker, run, "spaced " + i + " start");
                expect(fb.update(box.frame), "a spaced update reported no change");
                mark(marker, run, "spaced " + i + " end");
                Thread.sleep(SPACING_MS);
            }
            mark(marker, run, "burst start");
            int updates = 0;
            for (long end = System.nanoTime() + BURST_NANOS; System.nanoTime() < end; updates++) {
                box.step();
                expect(fb.update(box.frame), "an update back to back reported no change");
            }
            mark(marker, run, "burst end " + updates);
            Thread.sleep(SETTLE_MS);
            mark(marker, run, "burst settled");
            mark(marker, run, "unchanged start");
            expect(!fb.update(box.frame.clone()), "the same frame again reported a change");
            mark(marker, run, "unchanged end");
            Thread.sleep(SETTLE_MS);
            mark(marker, run, "unchanged settled");
        }
    }

    /** One write, so that the line is one trace event whose time is the moment it was written. */
    private static void mark(FileOutputStream marker, String run, String what) throws IOException {
        marker.write((MARK + run + " " + what).getBytes(StandardCharsets.US_ASCII));
    }

    // ---- host side

    /** An event of the trace: a mark of the check (its text after MARK) or a flush's end (null). */
    private record Event(double seconds, String mark) {}

    private static final Pattern EVENT = Pattern.compile("\\s(\\d+\\.\\d+): (tracing_mark_write|workqueue_execute_end): (.*)$");
    private static final Pattern ENTRIES = Pattern.compile("# entries-in-buffer/entries-written: (\\d+)/(\\d+)");

    /**
     * Reads the guest's trace, prints for each run the figures and checks the counts: in the
     * flushed run each spaced update is flushed before the next starts and at least 90 % of the
     * updates back to back get a flush of their own; in both, an unchanged update starts none.
     */
    static void judge(Path trace) throws IOException {
        List<Event> events = new ArrayList<>();
        for (String line : Files.readAllLines(trace)) {
            Matcher entries = ENTRIES.matcher(line);
            if (entries.find()) {
                expect(entries.group(1).equals(entries.group(2)), "the trace lost events: " + line);
            }
            Matcher event = EVENT.matcher(line);
            if (!event.find()) continue;
            double seconds = Double.parseDouble(event.group(1));
            String text = event.group(3);
            if (event.group(2).equals("tracing_mark_write")) {
                if (text.startsWith(MARK)) events.add(new Event(seconds, text.substring(MARK.length())));
            } else if (text.contains(FLUSH_END)) {
                events.add(new Event(seconds, null));
            }
        }
        // Both runs are printed before either is judged, so that a failure shows them side by side.
        List<String> failures = new ArrayList<>();
        for (String run : List.of("flushed", "unflushed")) {
            judgeRun(events, run, failures);
        }
        expect(failures.isEmpty(), String.join("; ", failures));
    }

    private static void judgeRun(List<Event> events, String run, List<String> failures) {
        Map<String, Double> marks = new HashMap<>();
        int burstUpdates = -1;
        for (Event event : events) {
            if (event.mark == null || !event.mark.startsWith(run + " ")) continue;
            String what = event.mark.substring(run.length() + 1);
            if (what.startsWith("burst end ")) {
                burstUpdates = Integer.parseInt(what.substring("burst end ".length()));
            }
            marks.put(what, event.seconds);
        }
        expect(marks.containsKey("unchanged settled"), "the trace has no complete " + run + " run");

        long[] latencies = new long[SPACED_UPDATES];
        int spacedFlushed = 0;
        for (int i = 0; i < SPACED_UPDATES; i++) {
            double start = marks.get("spaced " + i + " start");
            double next = marks.getOrDefault("spaced " + (i + 1) + " start", marks.get("burst start"));
            double flushEnd = events.stream().filter(e -> e.mark == null && e.seconds > start)
                    .mapToDouble(Event::seconds).findFirst().orElse(Double.POSITIVE_INFINITY);
            expect(flushEnd < Double.POSITIVE_INFINITY, run + ": spaced update " + i + " was never flushed");
            latencies[i] = Math.round((flushEnd - start) * 1e9);
            if (flushEnd < next) spacedFlushed++;
        }
        long burstFlushes = flushesBetween(events, marks.get("burst start"), marks.get("burst settled"));
        long unchangedFlushes = flushesBetween(events, marks.get("unchanged start"), marks.get("unchanged settled"));
        double burstSeconds = marks.get("burst end " + burstUpdates) - marks.get("burst start");
        System.out.printf("%sflushes, %s: update start to the end of the driver's flush median %s, max %s"
                + " (%d spaced updates, %d flushed before the next); %.1f s back to back: %d flushes for %d"
                + " changed updates (%.2f per update); after an unchanged update: %d flushes%n",
                ScreenCheck.FIGURE, RUNS.get(run), ScreenCheck.millis(ScreenCheck.median(latencies)),
                ScreenCheck.millis(ScreenCheck.max(latencies)), SPACED_UPDATES, spacedFlushed, burstSeconds,
                burstFlushes, burstUpdates, (double) burstFlushes / burstUpdates, unchangedFlushes);

        if (unchangedFlushes != 0) {
            failures.add(run + ": an unchanged update was followed by " + unchangedFlushes + " flushes");
        }
        if (!run.equals("flushed")) return;
        if (spacedFlushed != SPACED_UPDATES) {
            failures.add(run + ": " + (SPACED_UPDATES - spacedFlushed) + " spaced updates were not flushed before the next");
        }
        if (burstFlushes < MIN_FLUSHES_PER_UPDATE * burstUpdates) {
            failures.add(run + ": " + burstFlushes + " flushes for " + burstUpdates + " changed updates back to back");
        }
    }

    private static long flushesBetween(List<Event> events, double from, double to) {
        return events.stream().filter(e -> e.mark == null && e.seconds > from && e.seconds < to).count();
    }

    private static void expect(boolean condition, String failure) {
        if (!condition) throw new AssertionError(failure);
    }
}
