package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.image.BufferedImage;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Watching a dummy device without a display: the panel colours, the PNG recording, the checks of
 * the property at open, and what a JVM that cannot show a window does (in child JVMs, since the
 * line that no window can be had is printed once per process).
 */
class DummyWatchTest {

    @TempDir
    Path dir;

    @AfterEach
    void clearProperty() {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
    }

    /** The colour a 5-6-5 panel shows, widened by bit replication: v * 33 / 4 for 5 bits, v * 65 / 16 for 6. */
    static int expectedColour(int pixel) {
        int r = ((pixel >> 19 & 0x1F) * 33) >> 2;
        int g = ((pixel >> 10 & 0x3F) * 65) >> 4;
        int b = ((pixel >> 3 & 0x1F) * 33) >> 2;
        return r << 16 | g << 8 | b;
    }

    static int[] randomFrame(long seed, int length) {
        return new Random(seed).ints(length).map(p -> p & 0x00FFFFFF).toArray();
    }

    @ParameterizedTest
    @CsvSource({
        "0x000000, 0x000000", "0xFFFFFF, 0xFFFFFF", "0x070307, 0x000000", "0x080408, 0x080408",
        "0xF8FCF8, 0xFFFFFF", "0x848284, 0x848284", "0x123456, 0x103452", "0xFF000000, 0x000000",
        "0xFFFF0000, 0xFF0000", "0x00FF00, 0x00FF00", "0x0000FF, 0x0000FF", "0x7F7F7F, 0x7B7D7B",
    })
    void framesAreShownInTheColoursOfAPanel(String pixel, String shown) {
        int value = Integer.parseUnsignedInt(pixel.substring(2), 16);
        assertEquals(Integer.parseInt(shown.substring(2), 16), Rgb565.shown(value), pixel);
        assertEquals(expectedColour(value), Rgb565.shown(value), pixel);
    }

    @Test
    void theRecordingHoldsEachChangedFrameAsThePanelShowsIt() throws Exception {
        Path folder = dir.resolve("new/recording");
        Files.createDirectories(folder);
        Files.writeString(folder.resolve("frame-000007.png"), "from an earlier run");
        Files.writeString(folder.resolve("frame-0000012.png"), "from a long earlier run");
        for (String kept : List.of("notes.txt", "frame-000001-old.png", "frame-01.png")) {
            Files.writeString(folder.resolve(kept), "kept");
        }
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        int width = 7;
        int height = 5;
        int[] first = randomFrame(1, width * height);
        int[] shortSecond = randomFrame(2, 12);
        int[] second = first.clone();
        System.arraycopy(shortSecond, 0, second, 0, shortSecond.length);
        int[] alphaOnly = second.clone();
        alphaOnly[3] |= 0xFF000000;
        List<int[]> expected = new ArrayList<>();
        try (FrameBuffer fb = FrameBuffer.open("dummy_7x5")) {
            assertFalse(Files.exists(folder.resolve("frame-000007.png")), "an earlier recording is gone at open");
            assertFalse(fb.update(new int[width * height]), "black, as the device starts");
            assertTrue(fb.update(first));
            expected.add(first);
            assertFalse(fb.update(first.clone()));
            assertTrue(fb.update(shortSecond), "only its first pixels change");
            expected.add(second);
            assertTrue(fb.update(alphaOnly), "a changed alpha byte is a change, shown the same");
            expected.add(second);
        }
        assertEquals(List.of(DummyRecorder.LOCK_FILE, "frame-000001-old.png", "frame-000001.png", "frame-000002.png",
                "frame-000003.png", "frame-01.png", "notes.txt"), list(folder), "files of other names are kept");
        for (int i = 0; i < expected.size(); i++) {
            BufferedImage image = ImageIO.read(folder.resolve(String.format("frame-%06d.png", i + 1)).toFile());
            assertEquals(width, image.getWidth());
            assertEquals(height, image.getHeight());
            int[] shown = image.getRGB(0, 0, width, height, null, 0, width);
            int[] wanted = Arrays.stream(expected.get(i)).map(p -> 0xFF000000 | expectedColour(p)).toArray();
            assertEquals(Arrays.toString(wanted), Arrays.toString(shown), "frame " + (i + 1));
        }
    }

    private static List<String> list(Path folder) throws Exception {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    /** A write that fails after the open (the folder gone, a full disk) ends the recording, not the program. */
    @Test
    void aRecordingThatCannotWriteLaterSaysSoOnceAndTheDeviceGoesOn() throws Exception {
        Path folder = dir.resolve("going");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        java.io.ByteArrayOutputStream err = new java.io.ByteArrayOutputStream();
        java.io.PrintStream systemErr = System.err;
        try (FrameBuffer fb = FrameBuffer.open("dummy_4x4")) {
            assertTrue(fb.update(randomFrame(1, 16)));
            Files.delete(folder.resolve("frame-000001.png"));
            Files.delete(folder.resolve(DummyRecorder.LOCK_FILE));
            Files.delete(folder);
            System.setErr(new java.io.PrintStream(err, true, StandardCharsets.UTF_8));
            assertTrue(fb.update(randomFrame(2, 16)));
            assertTrue(fb.update(randomFrame(3, 16)));
            assertFalse(fb.update(randomFrame(3, 16)));
        } finally {
            System.setErr(systemErr);
        }
        assertEquals("piframebuffer: the recording of dummy_4x4 stops after 1 frame: cannot write the next frame into "
                + folder + ": the folder is gone; the device goes on unrecorded\n", err.toString(StandardCharsets.UTF_8));
        assertFalse(Files.exists(folder), "nothing written after the failure");
    }

    /** The twelve bytes that end every whole PNG file: the empty IEND chunk and its CRC. */
    private static final byte[] IEND = {0, 0, 0, 0, 'I', 'E', 'N', 'D', (byte) 0xAE, 0x42, 0x60, (byte) 0x82};

    /** Asserts that the folder holds exactly frame-000001.png onwards, each a whole PNG of the frame given. */
    private static void assertRecorded(Path folder, List<int[]> frames, int width, int height) throws Exception {
        List<String> names = new ArrayList<>(List.of(DummyRecorder.LOCK_FILE));
        for (int i = 1; i <= frames.size(); i++) names.add(String.format("frame-%06d.png", i));
        assertEquals(names, list(folder), "only whole frames, numbered without a gap, and the recorders' lock file");
        for (int i = 0; i < frames.size(); i++) {
            Path file = folder.resolve(names.get(i + 1));
            byte[] bytes = Files.readAllBytes(file);
            assertArrayEquals(IEND, Arrays.copyOfRange(bytes, Math.max(0, bytes.length - 12), bytes.length),
                    file + " ends in IEND (" + bytes.length + " bytes)");
            BufferedImage image = ImageIO.read(file.toFile());
            int[] shown = image.getRGB(0, 0, width, height, null, 0, width);
            int[] wanted = Arrays.stream(frames.get(i)).map(p -> 0xFF000000 | expectedColour(p)).toArray();
            assertTrue(Arrays.equals(wanted, shown), file + " shows frame " + (i + 1));
        }
    }

    /**
     * A disk that fills in the middle of a frame (a 300 KB tmpfs, noise frames of about 90 KB
     * each as PNG): the frames before stay whole, the one cut short leaves no file and is not
     * counted, and the line says the disk is full, not only that ImageIO failed.
     */
    @Test
    void aDiskThatFillsMidFrameLeavesOnlyWholeFramesAndSaysTheDiskIsFull() throws Exception {
        assumeTrue("root".equals(System.getProperty("user.name")),
                "mounting a small tmpfs needs root; this test runs as " + System.getProperty("user.name"));
        Path disk = Files.createDirectories(dir.resolve("small-disk"));
        Process mount = new ProcessBuilder("mount", "-t", "tmpfs", "-o", "size=300k", "tmpfs", disk.toString())
                .redirectErrorStream(true).start();
        String mountSaid = new String(mount.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assumeTrue(mount.waitFor() == 0, "mount -t tmpfs failed, so no small disk to fill: " + mountSaid.trim());
        java.io.ByteArrayOutputStream err = new java.io.ByteArrayOutputStream();
        java.io.PrintStream systemErr = System.err;
        List<int[]> pushed = new ArrayList<>();
        try {
            Path folder = disk.resolve("frames");
            System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
            System.setErr(new java.io.PrintStream(err, true, StandardCharsets.UTF_8));
            try (FrameBuffer fb = FrameBuffer.open("dummy_200x150")) {
                for (int i = 0; i < 6; i++) {
                    int[] frame = randomFrame(20 + i, 200 * 150);
                    assertTrue(fb.update(frame), "the device goes on whatever the recording does");
                    pushed.add(frame);
                }
            } finally {
                System.setErr(systemErr);
            }
            String said = err.toString(StandardCharsets.UTF_8);
            java.util.regex.Matcher m = java.util.regex.Pattern.compile(
                    "piframebuffer: the recording of dummy_200x150 stops after ([0-9]) frames?: cannot write the next frame into "
                    + java.util.regex.Pattern.quote(folder.toString()) + ": the disk is full \\(No space left on device\\):"
                    + " free some space, or record into a folder on a disk with room; the device goes on unrecorded\n").matcher(said);
            assertTrue(m.matches(), said);
            int whole = Integer.parseInt(m.group(1));
            assertTrue(whole >= 1 && whole < 6, "the disk filled after " + whole + " frames");
            assertRecorded(folder, pushed.subList(0, whole), 200, 150);
        } finally {
            System.setErr(systemErr);
            new ProcessBuilder("umount", disk.toString()).inheritIO().start().waitFor();
        }
    }

    /**
     * Devices recording into one folder, opened one after the other and updated in turn, and a
     * frame file another program wrote meanwhile: every changed frame gets a file of its own, in
     * the order written, and none is written over.
     */
    @Test
    void devicesRecordingIntoOneFolderNeverOverwriteEachOther() throws Exception {
        Path folder = dir.resolve("shared");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        List<int[]> written = new ArrayList<>();
        try (FrameBuffer a = FrameBuffer.open("dummy_6x4")) {
            int[] first = randomFrame(1, 24);
            assertTrue(a.update(first));
            written.add(first);
            try (FrameBuffer b = FrameBuffer.open("dummy_6x4")) {
                assertEquals(List.of(DummyRecorder.LOCK_FILE, "frame-000001.png"), list(folder),
                        "a second device keeps the first one's frames");
                int[] stranger = randomFrame(99, 24);
                BufferedImage other = new BufferedImage(6, 4, BufferedImage.TYPE_INT_RGB);
                other.setRGB(0, 0, 6, 4, Arrays.stream(stranger).map(DummyWatchTest::expectedColour).toArray(), 0, 6);
                ImageIO.write(other, "png", folder.resolve("frame-000003.png").toFile());
                for (int i = 0; i < 5; i++) {
                    FrameBuffer fb = i % 2 == 0 ? b : a;
                    int[] frame = randomFrame(10 + i, 24);
                    assertTrue(fb.update(frame));
                    written.add(frame);
                    if (written.size() == 2) written.add(stranger);
                }
            }
        }
        assertRecorded(folder, written, 6, 4);
    }

    /**
     * Run in a child JVM: opens dummy_6x4 (recorded as the property says) when told "open",
     * then pushes randomFrame(SEED) for each SEED line, answering "ok" to each line; closes at
     * the end of its input.
     */
    public static final class RecorderProbe {
        public static void main(String[] args) throws Exception {
            java.io.BufferedReader in = new java.io.BufferedReader(
                    new java.io.InputStreamReader(System.in, StandardCharsets.UTF_8));
            FrameBuffer fb = null;
            for (String line; (line = in.readLine()) != null;) {
                if (line.equals("open")) {
                    fb = FrameBuffer.open("dummy_6x4");
                } else {
                    fb.update(randomFrame(Long.parseLong(line), 24));
                }
                System.out.println("ok");
            }
            if (fb != null) fb.close();
        }
    }

    /** A recorder in a child JVM, driven line by line. */
    private static final class ChildRecorder implements AutoCloseable {
        final Process process;
        final java.io.BufferedReader out;
        final java.io.PrintStream in;

        ChildRecorder(Path folder, Path err) throws Exception {
            process = new ProcessBuilder(System.getProperty("java.home") + "/bin/java", "-cp",
                    System.getProperty("java.class.path"),
                    "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                    "-D" + FrameBuffer.DUMMY_PROPERTY + "=png:" + folder, RecorderProbe.class.getName())
                    .redirectError(err.toFile()).start();
            out = new java.io.BufferedReader(new java.io.InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            in = new java.io.PrintStream(process.getOutputStream(), true, StandardCharsets.UTF_8);
        }

        void send(String line) throws Exception {
            in.println(line);
            assertEquals("ok", out.readLine(), "the child's answer to " + line);
        }

        @Override
        public void close() throws Exception {
            in.close();
            if (!process.waitFor(60, TimeUnit.SECONDS)) process.destroyForcibly();
            assertEquals(0, process.exitValue(), "the child recorder's exit");
        }
    }

    /**
     * Two JVMs recording into one folder, the second opened while the first records: the first
     * one's frames stay, and the folder holds every frame of both in the order they were written.
     */
    @Test
    void twoJvmsRecordingIntoOneFolderKeepEachOthersFramesInWriteOrder() throws Exception {
        Path folder = dir.resolve("two-jvms");
        Path err = dir.resolve("child-stderr");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        List<int[]> written = new ArrayList<>();
        try (ChildRecorder child = new ChildRecorder(folder, err)) {
            child.send("open");
            for (long seed = 1; seed <= 3; seed++) {
                child.send(Long.toString(seed));
                written.add(randomFrame(seed, 24));
            }
            try (FrameBuffer mine = FrameBuffer.open("dummy_6x4")) {
                assertEquals(List.of(DummyRecorder.LOCK_FILE, "frame-000001.png", "frame-000002.png",
                        "frame-000003.png"), list(folder), "the other JVM's frames stay");
                for (long seed = 10; seed < 14; seed++) {
                    if (seed % 2 == 0) {
                        assertTrue(mine.update(randomFrame(seed, 24)));
                    } else {
                        child.send(Long.toString(seed));
                    }
                    written.add(randomFrame(seed, 24));
                }
            }
        }
        assertEquals("", Files.readString(err), "the child said nothing");
        assertRecorded(folder, written, 6, 4);
        // Alone in the folder again, the next recording starts it afresh.
        try (FrameBuffer next = FrameBuffer.open("dummy_6x4")) {
            assertTrue(next.update(randomFrame(20, 24)));
        }
        assertRecorded(folder, List.of(randomFrame(20, 24)), 6, 4);
    }

    /**
     * Partial files a killed recorder left: one named by its process id, which the next JVM may
     * have again (a container's JVM is process 1 at every start), one of a random name. The
     * recording goes on, and being alone in the folder it clears them.
     */
    @Test
    void partialFilesOfAKilledRecorderNeitherStopTheNextNorStay() throws Exception {
        Path folder = Files.createDirectories(dir.resolve("left-behind"));
        Path err = dir.resolve("child-stderr");
        List<int[]> written = new ArrayList<>();
        try (ChildRecorder child = new ChildRecorder(folder, err)) {
            long pid = child.process.pid();
            for (int n = 1; n <= 4; n++) Files.writeString(folder.resolve(".piframebuffer-" + pid + "-" + n + ".png.part"), "");
            Files.writeString(folder.resolve(".piframebuffer-00000000deadbeef.png.part"), "half a PNG");
            child.send("open");
            for (long seed = 1; seed <= 3; seed++) {
                child.send(Long.toString(seed));
                written.add(randomFrame(seed, 24));
            }
        }
        assertEquals("", Files.readString(err), "the child said nothing");
        assertRecorded(folder, written, 6, 4);
    }

    /**
     * What a program watching the folder (inotify, as WatchService on Linux) sees: each frame's
     * name comes into the folder once, and is the whole PNG when it does.
     */
    @Test
    void aFrameNameAppearsOnceAndWhole() throws Exception {
        Path folder = Files.createDirectories(dir.resolve("watched"));
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + folder);
        Map<String, Integer> created = new java.util.TreeMap<>();
        List<String> partial = new ArrayList<>();
        try (java.nio.file.WatchService watcher = folder.getFileSystem().newWatchService()) {
            folder.register(watcher, java.nio.file.StandardWatchEventKinds.ENTRY_CREATE);
            List<int[]> frames = new ArrayList<>();
            try (FrameBuffer fb = FrameBuffer.open("dummy_40x30")) {
                for (long seed = 1; seed <= 20; seed++) {
                    int[] frame = randomFrame(seed, 1200);
                    assertTrue(fb.update(frame));
                    frames.add(frame);
                }
            }
            Files.writeString(folder.resolve("zz-end"), "");
            for (boolean end = false; !end;) {
                java.nio.file.WatchKey key = watcher.poll(60, TimeUnit.SECONDS);
                assertTrue(key != null, "the watcher's events came");
                for (java.nio.file.WatchEvent<?> event : key.pollEvents()) {
                    assertTrue(event.kind() != java.nio.file.StandardWatchEventKinds.OVERFLOW, "no events lost");
                    String name = event.context().toString();
                    end |= name.equals("zz-end");
                    if (!name.startsWith("frame-")) continue;
                    created.merge(name, event.count(), Integer::sum);
                    byte[] bytes = Files.readAllBytes(folder.resolve(name));
                    if (!Arrays.equals(IEND, Arrays.copyOfRange(bytes, Math.max(0, bytes.length - 12), bytes.length))) {
                        partial.add(name + " (" + bytes.length + " bytes)");
                    }
                }
                key.reset();
            }
            Files.delete(folder.resolve("zz-end"));
            assertRecorded(folder, frames, 40, 30);
        }
        Map<String, Integer> once = new java.util.TreeMap<>();
        for (int i = 1; i <= 20; i++) once.put(String.format("frame-%06d.png", i), 1);
        assertEquals(once, created, "each frame's name created once");
        assertEquals(List.of(), partial, "frames seen less than whole");
    }

    /** A frame too large for the heap fails the open in words, as the window does, not with a raw OutOfMemoryError. */
    @Test
    void aRecordingTooLargeForTheHeapFailsTheOpenInWords() throws Exception {
        Path folder = dir.resolve("large");
        List<String> command = List.of(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
                "-Xmx64m", "-cp", System.getProperty("java.class.path"),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                "-D" + FrameBuffer.DUMMY_PROPERTY + "=png:" + folder, DummyWatchProbe.class.getName(), "dummy_8000x6000");
        Path err = dir.resolve("stderr");
        Process process = new ProcessBuilder(command).redirectOutput(dir.resolve("stdout").toFile())
                .redirectError(err.toFile()).start();
        assertTrue(process.waitFor(60, TimeUnit.SECONDS), "the probe ends");
        String said = Files.readString(err, StandardCharsets.UTF_8);
        assertTrue(said.startsWith("Exception in thread \"main\" org.zarvo.pi.framebuffer.FrameBufferException: "
                + "cannot record dummy_8000x6000 into the folder " + folder + " (-Dorg.zarvo.pi.framebuffer.dummy=png:"
                + folder + "): the heap has no room for the recording's copy of its frame (184 MB; a larger -Xmx makes it)\n"),
                said);
        assertFalse(said.contains("OutOfMemoryError"), said);
    }

    @Test
    void aRecordingFolderThatCannotBeWrittenFailsTheOpen() throws Exception {
        Path file = Files.writeString(dir.resolve("plain-file"), "");
        // What stands in the way is named, not the path the system was asked for.
        Map<Path, String> reasons = Map.of(
                file, file + " exists and is not a folder",
                file.resolve("below"), file + " exists and is not a folder",
                file.resolve("below/deeper"), file + " exists and is not a folder",
                Path.of("/proc/piframebuffer-frames"), "/proc/piframebuffer-frames cannot be made there");
        for (Map.Entry<Path, String> c : reasons.entrySet()) {
            System.setProperty(FrameBuffer.DUMMY_PROPERTY, "png:" + c.getKey());
            FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open("dummy_8x8"));
            assertAll(c.getKey().toString(),
                () -> assertTrue(e.getMessage().startsWith("cannot record dummy_8x8 into the folder " + c.getKey()
                        + " (-Dorg.zarvo.pi.framebuffer.dummy=png:" + c.getKey() + "): "), e.getMessage()),
                () -> assertTrue(e.getMessage().contains(c.getValue()), e.getMessage()),
                () -> assertEquals(FrameBufferException.CANNOT_OPEN, e.getErrorCode()),
                () -> assertEquals("dummy_8x8", e.getDeviceName()));
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"window:0", "window:33", "window:x", "window:", "window:-2", "png:", "windows", "gif:a.gif",
        "WINDOW"})
    void aPropertyOfNoKnownFormFailsTheOpenOfADummy(String value) {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, value);
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> FrameBuffer.open("dummy_8x8"));
        assertTrue(e.getMessage().startsWith("-Dorg.zarvo.pi.framebuffer.dummy=" + value
                + " is not a way to watch a dummy device: "), e.getMessage());
        assertTrue(e.getMessage().contains("window:ZOOM (1 to 32"), e.getMessage());
    }

    private String[] runProbe(List<String> options, Map<String, String> environment, String... names) throws Exception {
        List<String> command = new ArrayList<>(List.of(
                System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
                "-cp", System.getProperty("java.class.path"),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY)));
        command.addAll(options);
        command.add(DummyWatchProbe.class.getName());
        command.addAll(Arrays.asList(names));
        File out = dir.resolve("stdout").toFile();
        File err = dir.resolve("stderr").toFile();
        ProcessBuilder builder = new ProcessBuilder(command).redirectOutput(out).redirectError(err);
        environment.forEach((name, value) -> {
            if (value == null) builder.environment().remove(name); else builder.environment().put(name, value);
        });
        Process process = builder.start();
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("probe did not finish");
        }
        String[] result = {Files.readString(out.toPath(), StandardCharsets.UTF_8),
            Files.readString(err.toPath(), StandardCharsets.UTF_8)};
        assertEquals(0, process.exitValue(), result[1]);
        return result;
    }

    /**
     * Each way a JVM can be without a window: one line for the process, and the frames go on,
     * int[] frames and images drawn through Java2D alike. A DISPLAY that points at no server (an
     * ssh session's, a container's) is found out before AWT decides it may use it: a JVM that
     * decided so fails every image after.
     */
    @Test
    void withoutADisplayOneLineSaysSoAndTheFramesGoOn() throws Exception {
        String window = "-D" + FrameBuffer.DUMMY_PROPERTY + "=window:2";
        Map<String, String> noDisplay = new java.util.HashMap<>();
        noDisplay.put("DISPLAY", null);
        boolean x11 = Files.exists(Path.of(System.getProperty("java.home"), "lib", "libawt_xawt.so"));
        String nobody = x11 ? "the display :65000 does not answer (no X server listens there)"
                : "this Java runtime has no display support";
        Object[][] cases = {
            {List.of(window, "-Djava.awt.headless=true"), Map.of(), "the JVM runs headless (-Djava.awt.headless=true)"},
            {List.of(window), noDisplay, "there is no display (DISPLAY is not set)"},
            // A runtime without AWT's X11 part (a -headless package, as on the ARM runtimes) never gets to the display.
            {List.of(window), Map.of("DISPLAY", ":65000"), nobody},
            {List.of(window, "-Dprobe.images=true"), Map.of("DISPLAY", ":65000"), nobody},
            {List.of(window, "-Dprobe.images=true"), Map.of("DISPLAY", "unix:65000.0"), nobody.replace(":65000", "unix:65000.0")},
            {List.of(window, "-Dprobe.images=true"), noDisplay, "there is no display (DISPLAY is not set)"},
            // The socket file a server that died left behind.
            {List.of(window, "-Dprobe.images=true"), Map.of("DISPLAY", ":" + STALE_DISPLAY),
                nobody.replace(":65000", ":" + STALE_DISPLAY)},
        };
        Path stale = leftBehindSocket();
        try {
            for (Object[] c : cases) {
                if (stale == null && c[1].toString().contains(":" + STALE_DISPLAY)) continue;
                assertRunsOnUnwatched(window, c);
            }
        } finally {
            if (stale != null) Files.deleteIfExists(stale);
        }
    }

    /** A display number no test's X server takes: Xvfb -displayfd picks the lowest free ones. */
    private static final int STALE_DISPLAY = 9871;

    /**
     * The socket file /tmp/.X11-unix/X9871 with no server behind it, as a server that died leaves
     * it; null where this JDK makes no local sockets (before 16) or the folder cannot be written.
     */
    private static Path leftBehindSocket() throws Exception {
        Path socket = Path.of("/tmp/.X11-unix/X" + STALE_DISPLAY);
        if (Files.exists(socket) || Runtime.version().feature() < 16) return null;
        try {
            Files.createDirectories(socket.getParent());
            Object address = Class.forName("java.net.UnixDomainSocketAddress").getMethod("of", Path.class).invoke(null, socket);
            try (java.nio.channels.ServerSocketChannel server = (java.nio.channels.ServerSocketChannel)
                    java.nio.channels.ServerSocketChannel.class.getMethod("open", java.net.ProtocolFamily.class)
                            .invoke(null, java.net.StandardProtocolFamily.valueOf("UNIX"))) {
                server.bind((java.net.SocketAddress) address);
            }
        } catch (java.io.IOException | java.lang.reflect.InvocationTargetException e) {
            return null;
        }
        return Files.exists(socket) ? socket : null;
    }

    /** Case c ({options, environment, reason}): the probe's frames go on, and one line says why unwatched. */
    private void assertRunsOnUnwatched(String window, Object[] c) throws Exception {
        @SuppressWarnings("unchecked")
        String[] result = runProbe((List<String>) c[0], (Map<String, String>) c[1], "dummy_16x8", "dummy_4x4");
        assertEquals("dummy_16x8 changed 2 of 3\ndummy_4x4 changed 2 of 3\n", result[0], c[0] + " " + c[1] + ": " + result[1]);
        String[] lines = result[1].split("\n");
        assertAll(c[2].toString(),
            () -> assertEquals(1, lines.length, result[1]),
            () -> assertTrue(lines[0].startsWith("piframebuffer: no window for dummy_16x8 (" + window + "): "), lines[0]),
            () -> assertTrue(lines[0].contains((String) c[2]), lines[0]),
            () -> assertTrue(lines[0].endsWith("; its frames go on unwatched"), lines[0]));
    }

    /** A board's JRE is often headless: the watching must load nothing of AWT, Swing or ImageIO unless asked. */
    @Test
    void withoutThePropertyNoDisplayClassIsLoaded() throws Exception {
        String[] result = runProbe(List.of("-verbose:class"), Map.of(), "dummy_16x8");
        assertTrue(result[0].contains("dummy_16x8 changed 2 of 3"), result[0]);
        assertTrue(result[0].contains("org.zarvo.pi.framebuffer.DummyWatch "), "the hook itself is there");
        List<String> loaded = result[0].lines()
                .filter(l -> l.matches(".*\\b(java\\.awt\\.(Toolkit|Component|GraphicsEnvironment)|javax\\.swing\\.|"
                        + "javax\\.imageio\\.|sun\\.awt\\.|org\\.zarvo\\.pi\\.framebuffer\\.Dummy(Window|Recorder)).*"))
                .collect(Collectors.toList());
        assertEquals(List.of(), loaded);
    }
}
