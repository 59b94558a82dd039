package org.zarvo.pi.framebuffer.vm;

import static org.zarvo.pi.framebuffer.vm.ScreenCheck.expect;
import static org.zarvo.pi.framebuffer.vm.ScreenCheck.fromRgb565;
import static org.zarvo.pi.framebuffer.vm.ScreenCheck.toRgb;

import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.FrameBufferException;

/**
 * The check of a DRM card (/dev/dri/card0) in the VM, beside the fbdev node of the same driver.
 *
 * <pre>
 *   card-push CARD SHARE    in the guest: frames pushed to the card through the public API, each
 *                           screendump asked for (card-*), the copies the driver makes marked in
 *                           the kernel's trace for a moving sprite on the card and then on
 *                           /dev/fb0; a second JVM refused while the card is held, page flips
 *                           forced in another, and one killed with -9 while it holds the card
 *   card-refused CARD       in the guest, in a JVM of its own: the open must be refused, with
 *                           every descriptor given back (also for card-format, the bochs boot)
 *   card-flip CARD SHARE    in the guest, with page flips forced: random frames, then a screendump
 *   card-hold CARD          in the guest: holds the card with a full frame until it is killed
 * </pre>
 *
 * On the host, {@link #expectedPixels} gives what each card-* screendump shows and {@link #verify}
 * judges the guest's output and trace.
 */
final class CardCheck {

    private static final Path TRACE_MARKER = Path.of("/sys/kernel/tracing/trace_marker");
    private static final String MARK = "cardcheck ";
    private static final String CONSOLE = "/dev/fb0";
    private static final int SPRITE = 64;
    private static final int SPRITE_STEPS = 40;
    private static final int SPRITE_COLOUR = 0xFFA500;
    private static final int FLIPPED_FRAMES = 300;
    private static final long FLIP_SEED = 23;
    private static final String HELD = "held";
    /** The driver may copy at most this many times the pixels of the box that changed. */
    private static final double MAX_COPY_RATIO = 1.25;
    static final String CARD_PREFIX = "card-";

    private CardCheck() {}

    static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "card-push":
                push(args[1], Path.of(args[2]));
                break;
            case "card-refused":
            case "card-format":
                expectRefused(args[1]);
                break;
            case "card-flip":
                pushFlipped(args[1], Path.of(args[2]));
                break;
            case "card-hold":
                hold(args[1]);
                break;
            default:
                throw new IllegalArgumentException("no card check " + args[0]);
        }
    }

    // ---- guest side

    private static void push(String card, Path share) throws Exception {
        fillConsole();
        request(share, "card-console-before");
        try (FrameBuffer fb = FrameBuffer.open(card)) {
            int width = fb.getWidth();
            int height = fb.getHeight();
            expect(fb.getBitsPerPixel() == 16, card + " reports " + fb.getBitsPerPixel() + " bpp");
            System.out.println("card: " + width + "x" + height);
            int[] full = ScreenCheck.fullFrame(width, height);
            expect(fb.update(full), "the full frame reported no change");
            request(share, "card-full");
            expect(fb.update(spriteFrame(full, width, height, 0)), "the sprite reported no change");
            request(share, "card-sprite");
            int[] scattered = scatteredFrame(width, height);
            expect(fb.update(scattered), "the scattered pixels reported no change");
            request(share, "card-scattered");
            expect(!fb.update(scattered.clone()), "the same frame again reported a change");
            request(share, "card-unchanged");

            expect(fb.update(full), "the background reported no change");
            moveSprite(fb, full, "card");
            System.out.println("second JVM: exit " + run(share, "card-refused", null, "card-refused", card).waitFor());
        }
        request(share, "card-console-after");
        try (FrameBuffer fb = FrameBuffer.open(CONSOLE)) {
            int[] full = ScreenCheck.fullFrame(fb.getWidth(), fb.getHeight());
            fb.update(full);
            Thread.sleep(200);
            moveSprite(fb, full, "fb");
        }
        fillConsole();
        Process flipped = run(share, "card-flip", "1", "card-flip", card, share.toString());
        System.out.println("flipping JVM: exit " + flipped.waitFor());

        Process holder = run(share, null, null, "card-hold", card);
        BufferedReader said = new BufferedReader(new InputStreamReader(holder.getInputStream(), StandardCharsets.UTF_8));
        for (String line; (line = said.readLine()) != null && !line.equals(HELD); ) {
            System.out.println("holder: " + line);
        }
        request(share, "card-held");
        holder.destroyForcibly();
        System.out.println("holder killed: exit " + holder.waitFor());
        request(share, "card-console-killed");
    }

    /**
     * The sprite moving over the still background, each update between two marks in the trace,
     * against which the driver's copies (the kprobe on drm_fb_memcpy) are placed. Prints each
     * step's changed box as a plain loop finds it.
     */
    private static void moveSprite(FrameBuffer fb, int[] full, String run) throws Exception {
        int width = fb.getWidth();
        int height = fb.getHeight();
        int[] before = full;
        try (FileOutputStream marker = new FileOutputStream(TRACE_MARKER.toFile())) {
            for (int i = 1; i <= SPRITE_STEPS; i++) {
                int[] frame = spriteFrame(full, width, height, i);
                mark(marker, run + " " + i + " begin");
                expect(fb.update(frame), "a sprite step reported no change");
                mark(marker, run + " " + i + " end");
                System.out.println(run + " box " + i + " " + changedBoxPixels(before, frame, width));
                before = frame;
                // fbdev's emulation sends its band from a worker: let it end before the next step.
                if (run.equals("fb")) Thread.sleep(100);
            }
            mark(marker, run + " done");
        }
    }

    private static void mark(FileOutputStream marker, String what) throws IOException {
        marker.write((MARK + what).getBytes(StandardCharsets.US_ASCII));
    }

    static long changedBoxPixels(int[] before, int[] now, int width) {
        int left = Integer.MAX_VALUE, top = Integer.MAX_VALUE, right = -1, bottom = -1;
        for (int i = 0; i < now.length; i++) {
            if (before[i] == now[i]) continue;
            left = Math.min(left, i % width);
            right = Math.max(right, i % width);
            top = Math.min(top, i / width);
            bottom = Math.max(bottom, i / width);
        }
        return right < 0 ? 0 : (long) (right - left + 1) * (bottom - top + 1);
    }

    /** A JVM of its own running this check's STEP; its output goes to SHARE/NAME.txt when NAME is given. */
    private static Process run(Path share, String name, String forceFlips, String... step) throws IOException {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData", "-Djava.awt.headless=true",
                "-Dorg.zarvo.pi.framebuffer.library=" + System.getProperty("org.zarvo.pi.framebuffer.library"),
                "-cp", System.getProperty("java.class.path"), ScreenCheck.class.getName()));
        command.addAll(List.of(step));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        if (forceFlips != null) builder.environment().put("PIFRAMEBUFFER_DRM_PAGE_FLIP", forceFlips);
        if (name != null) builder.redirectOutput(share.resolve(name + ".txt").toFile());
        return builder.start();
    }

    /** The open must fail and leave no descriptor behind; prints the refusal. */
    private static void expectRefused(String card) throws IOException {
        // The library loaded first, so that the count compares the open alone.
        FrameBuffer.open("dummy_1x1").close();
        long before = openDescriptors();
        try (FrameBuffer fb = FrameBuffer.open(card)) {
            throw new AssertionError(card + " opened: " + fb.getWidth() + "x" + fb.getHeight());
        } catch (FrameBufferException e) {
            System.out.println("refused with code " + e.getErrorCode() + ": " + e.getMessage());
        }
        long after = openDescriptors();
        System.out.println("descriptors: " + before + " before, " + after + " after");
        expect(after == before, "the refused open left " + (after - before) + " descriptors open");
    }

    private static long openDescriptors() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.count();
        }
    }

    private static void pushFlipped(String card, Path share) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(card);
                FileOutputStream marker = new FileOutputStream(TRACE_MARKER.toFile())) {
            int[] frame = null;
            mark(marker, "flip begin");
            for (int i = 0; i < FLIPPED_FRAMES; i++) {
                frame = flippedFrame(frame, fb.getWidth(), fb.getHeight(), i);
                fb.update(frame);
            }
            mark(marker, "flip end");
            request(share, "card-flipped");
        }
    }

    private static void hold(String card) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(card)) {
            fb.update(ScreenCheck.fullFrame(fb.getWidth(), fb.getHeight()));
            System.out.println(HELD);
            System.out.flush();
            Thread.sleep(Long.MAX_VALUE);
        }
    }

    /** The pattern ScreenCheck fills a node with, into the console's buffer, so that its return shows. */
    private static void fillConsole() throws IOException {
        Path sys = Path.of("/sys/class/graphics/fb0");
        int stride = Integer.parseInt(Files.readString(sys.resolve("stride")).trim());
        int rows = Integer.parseInt(Files.readString(sys.resolve("virtual_size")).trim().split(",")[1]);
        ByteBuffer bytes = ByteBuffer.allocate(stride * rows).order(ByteOrder.nativeOrder());
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < stride / 2; x++) {
                bytes.putShort(ScreenCheck.patternWord(x, y));
            }
        }
        bytes.flip();
        try (RandomAccessFile node = new RandomAccessFile(CONSOLE, "rw")) {
            while (bytes.hasRemaining()) {
                node.getChannel().write(bytes, bytes.position());
            }
        }
    }

    private static void request(Path share, String name) throws IOException, InterruptedException {
        Files.createFile(share.resolve(name + ".request"));
        for (int waited = 0; !Files.exists(share.resolve(name + ".png")); waited += 20) {
            expect(waited < 60_000, "the host took no screendump " + name);
            Thread.sleep(20);
        }
    }

    // ---- frames, the same on both sides

    static int[] spriteFrame(int[] full, int width, int height, int step) {
        int[] frame = full.clone();
        int left = (40 + step * 3) % (width - SPRITE);
        int top = (height / 3 + step * 2) % (height - SPRITE);
        for (int y = top; y < top + SPRITE; y++) {
            Arrays.fill(frame, y * width + left, y * width + left + SPRITE, SPRITE_COLOUR);
        }
        return frame;
    }

    /** Pixels far apart over the sprite frame: the changed box is nearly the whole screen. */
    static int[] scatteredFrame(int width, int height) {
        int[] frame = spriteFrame(ScreenCheck.fullFrame(width, height), width, height, 0);
        Random random = new Random(7);
        for (int i = 0; i < 200; i++) {
            frame[random.nextInt(frame.length)] = random.nextInt(0x1000000);
        }
        frame[0] = 0xFFFFFF;
        frame[frame.length - 1] = 0x00FF00;
        return frame;
    }

    /** Frame I of the flipped run: a few random pixels and a random rectangle changed over the last. */
    static int[] flippedFrame(int[] last, int width, int height, int i) {
        Random random = new Random(FLIP_SEED * 1_000_003 + i);
        int[] frame = last == null ? new int[width * height] : last.clone();
        for (int k = 0; k < 20; k++) {
            frame[random.nextInt(frame.length)] = random.nextInt(0x1000000);
        }
        int left = random.nextInt(width - 32), top = random.nextInt(height - 32), colour = random.nextInt(0x1000000);
        for (int y = top; y < top + 1 + random.nextInt(32); y++) {
            Arrays.fill(frame, y * width + left, y * width + left + 1 + random.nextInt(32), colour);
        }
        return frame;
    }

    // ---- host side

    /** What the screendump NAME (card-*) must show, 0xRRGGBB pixels. */
    static int[] expectedPixels(String name, int width, int height) {
        switch (name) {
            case "card-console-before":
            case "card-console-after":
            case "card-console-killed": {
                int[] pattern = new int[width * height];
                for (int i = 0; i < pattern.length; i++) {
                    pattern[i] = fromRgb565(ScreenCheck.patternWord(i % width, i / width));
                }
                return pattern;
            }
            case "card-full":
            case "card-held":
                return toRgb(ScreenCheck.fullFrame(width, height));
            case "card-sprite":
                return toRgb(spriteFrame(ScreenCheck.fullFrame(width, height), width, height, 0));
            case "card-scattered":
            case "card-unchanged":
                return toRgb(scatteredFrame(width, height));
            case "card-flipped": {
                int[] frame = null;
                for (int i = 0; i < FLIPPED_FRAMES; i++) {
                    frame = flippedFrame(frame, width, height, i);
                }
                return toRgb(frame);
            }
            default:
                throw new IllegalArgumentException("no screendump " + name);
        }
    }

    private static final List<String> SCREENDUMPS = List.of("card-console-before", "card-full", "card-sprite",
            "card-scattered", "card-unchanged", "card-console-after", "card-flipped", "card-held",
            "card-console-killed");
    private static final Pattern TRACE_LINE = Pattern.compile("\\s(\\d+\\.\\d+): (tracing_mark_write|fbblit): (.*)$");
    private static final Pattern CLIP = Pattern.compile("x1=(-?\\d+) y1=(-?\\d+) x2=(-?\\d+) y2=(-?\\d+)");

    /** Judges the card boot (ALSO "card") or the card's refusal on a driver without RGB565 ("card-format"). */
    static void verify(Path share, String also) throws IOException {
        if (also.equals("card-format")) {
            String said = Files.readString(share.resolve("card-stdout.txt"));
            expect(said.contains("takes no RGB565") && said.contains("XRGB8888") && said.contains("descriptors: "),
                    "the card without RGB565 was not refused so: " + said);
            expect(Files.readString(share.resolve("status")).trim().equals("java exit 0"), "the refusal check failed: " + said);
            System.out.println("card refused: " + said.lines().filter(l -> l.contains("RGB565")).findFirst().orElse(""));
            return;
        }
        List<String> out = Files.readAllLines(share.resolve("stdout.txt"));
        expect(out.contains("The framebuffer device /dev/dri/card0 was opened successfully."), "no open line in " + out);
        String size = out.stream().filter(l -> l.startsWith("card: ")).findFirst()
                .orElseThrow(() -> new AssertionError("the card's size was not printed: " + out)).substring(6);
        int width = Integer.parseInt(size.split("x")[0]);
        int height = Integer.parseInt(size.split("x")[1]);
        expect(out.contains(width + "x" + height + ", 16 bpp  " + (long) width * height * 2 + " bytes"),
                "no geometry line of a packed 16 bpp buffer in " + out);
        for (String name : SCREENDUMPS) {
            ScreenCheck.compareWith(share, name, width, height);
        }
        String refused = Files.readString(share.resolve("card-refused.txt"));
        expect(out.contains("second JVM: exit 0") && refused.contains("DRM master"),
                "a second JVM was not refused as the card's master was taken: " + refused);
        expect(out.contains("flipping JVM: exit 0"), "the flipping JVM failed: " + Files.readString(share.resolve("card-flip.txt")));
        expect(out.stream().anyMatch(l -> l.startsWith("holder killed: exit ")), "the holder was not killed");
        judgeCopies(share.resolve("trace.txt"), out);
        judgeFlips(share.resolve("trace.txt"), width, height);
        System.out.println(size + ": every card screendump as expected, the second JVM refused: "
                + refused.lines().filter(l -> l.contains("DRM master")).findFirst().orElse(""));
    }

    /**
     * For each sprite step, the pixels the driver copied (clips of drm_fb_memcpy) against the
     * changed box. On the card the library sends each step's one clip from its own thread once
     * update has returned: the n-th copy is step n's, and it must come before step n + 1's update
     * has ended (that update waits for it before it writes the buffer). Through /dev/fb0 its
     * worker copies later, so its copies are counted up to the next step.
     */
    private static void judgeCopies(Path trace, List<String> out) throws IOException {
        List<String> lines = Files.readAllLines(trace);
        for (String run : List.of("card", "fb")) {
            long[] copied = new long[SPRITE_STEPS + 1];
            long[] late = new long[SPRITE_STEPS + 1];
            int step = 0;
            boolean inside = false;
            int ended = 0;  // the card's steps whose update has returned
            int cardCopies = 0;
            long overtaken = 0;  // card copies made after the next step's update had returned
            for (String line : lines) {
                Matcher event = TRACE_LINE.matcher(line);
                if (!event.find()) continue;
                String text = event.group(3);
                if (event.group(2).equals("tracing_mark_write")) {
                    if (!text.startsWith(MARK + run + " ")) continue;
                    String[] what = text.substring(MARK.length() + run.length() + 1).split(" ");
                    if (what[0].equals("done")) {
                        step = -1;
                        continue;
                    }
                    step = Integer.parseInt(what[0]);
                    inside = what[1].equals("begin");
                    if (!inside) ended = step;
                    continue;
                }
                Matcher clip = CLIP.matcher(text);
                // The card's last clip may go out after its run's last mark.
                if (step == 0 || (step < 0 && run.equals("fb")) || !clip.find()) continue;
                long pixels = (long) (Integer.parseInt(clip.group(3)) - Integer.parseInt(clip.group(1)))
                        * (Integer.parseInt(clip.group(4)) - Integer.parseInt(clip.group(2)));
                if (run.equals("fb")) {
                    copied[step] += pixels;
                    continue;
                }
                int own = ++cardCopies;
                if (own > SPRITE_STEPS) continue;
                copied[own] += pixels;
                if (ended >= own) late[own] += pixels;
                if (ended > own) overtaken += pixels;
            }
            long[] ratios = new long[SPRITE_STEPS];
            long[] perFrame = new long[SPRITE_STEPS];
            long boxes = 0, lateSum = 0;
            for (int i = 1; i <= SPRITE_STEPS; i++) {
                String prefix = run + " box " + i + " ";
                long box = out.stream().filter(l -> l.startsWith(prefix)).mapToLong(l -> Long.parseLong(l.substring(prefix.length())))
                        .findFirst().orElseThrow(() -> new AssertionError("no box for " + prefix));
                perFrame[i - 1] = copied[i];
                ratios[i - 1] = Math.round(1000.0 * copied[i] / box);
                boxes += box;
                lateSum += late[i];
            }
            double ratio = ScreenCheck.median(ratios) / 1000.0;
            System.out.printf(ScreenCheck.FIGURE + "%s, moving %dx%d sprite: the driver copied a median %d pixels per "
                    + "frame for a changed box of %d (%.2fx)%s%n", run.equals("card") ? "/dev/dri/card0 (DIRTYFB)"
                    : "/dev/fb0 (fbdev emulation, fsync)", SPRITE, SPRITE, ScreenCheck.median(perFrame),
                    boxes / SPRITE_STEPS, ratio, run.equals("card") ? ", " + lateSum + " pixels copied after their update"
                    + " returned, while the program went on" : "");
            if (run.equals("card")) {
                expect(ScreenCheck.median(perFrame) > 0, "the card's copies were not seen in the trace");
                expect(ratio <= MAX_COPY_RATIO, "the driver copied " + ratio + "x the changed box through the card");
                expect(overtaken == 0, overtaken + " pixels were copied after the next update had returned");
            }
        }
    }

    /**
     * With flips forced, each update shows the other dumb buffer: the driver copies a framebuffer
     * it had not shown whole. Far fewer whole copies than updates would mean the card fell back
     * to one buffer (and DIRTYFB) after a refused flip.
     */
    private static void judgeFlips(Path trace, int width, int height) throws IOException {
        String whole = "x1=0 y1=0 x2=" + width + " y2=" + height;
        boolean inside = false;
        int copies = 0;
        for (String line : Files.readAllLines(trace)) {
            if (line.contains(MARK + "flip begin")) inside = true;
            else if (line.contains(MARK + "flip end")) inside = false;
            else if (inside && line.contains("fbblit:") && line.contains(whole)) copies++;
        }
        System.out.println(ScreenCheck.FIGURE + "page flips forced: " + copies + " whole-frame copies for "
                + FLIPPED_FRAMES + " updates");
        expect(copies >= FLIPPED_FRAMES - 1, "only " + copies + " of " + FLIPPED_FRAMES + " updates were flipped to");
    }
}
