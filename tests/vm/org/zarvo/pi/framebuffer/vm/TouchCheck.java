package org.zarvo.pi.framebuffer.vm;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.TouchDeviceInfo;
import org.zarvo.pi.framebuffer.TouchEvent;
import org.zarvo.pi.framebuffer.TouchFilter;
import org.zarvo.pi.framebuffer.TouchScreen;

/**
 * Runs in the VM guest against uinput touch controllers that touch-inject makes (an ADS7846-like
 * single-touch one, an FT5x06-like protocol B one): injects strokes, among them bursts that
 * overflow the kernel's buffer while this reader waits, and checks every event the API delivers
 * and its pixel, under the default map, a rotation and a calibration file.
 *
 * <pre>TouchCheck INJECTOR HOME</pre>
 */
public final class TouchCheck {

    private static final int EV_SYN = 0;
    private static final int EV_KEY = 1;
    private static final int EV_ABS = 3;
    private static final int BTN_TOUCH = 0x14a;
    private static final int ABS_X = 0;
    private static final int ABS_Y = 1;
    private static final int ABS_PRESSURE = 0x18;
    private static final int ABS_MT_SLOT = 0x2f;
    private static final int ABS_MT_POSITION_X = 0x35;
    private static final int ABS_MT_POSITION_Y = 0x36;
    private static final int ABS_MT_TRACKING_ID = 0x39;
    private static final String ADS = "ADS7846 Touchscreen";
    private static final String FT = "generic ft5x06 (79)";

    private final PrintWriter to;
    private final BufferedReader from;
    private int width;
    private int height;
    private int checked;
    private final List<String> failures = new ArrayList<>();

    private TouchCheck(Process injector) {
        to = new PrintWriter(new OutputStreamWriter(injector.getOutputStream(), StandardCharsets.UTF_8), true);
        from = new BufferedReader(new InputStreamReader(injector.getInputStream(), StandardCharsets.UTF_8));
    }

    public static void main(String[] args) throws Exception {
        Process injector = new ProcessBuilder(args[0]).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        TouchCheck check = new TouchCheck(injector);
        try (FrameBuffer fb = FrameBuffer.open("/dev/fb0")) {
            check.width = fb.getWidth();
            check.height = fb.getHeight();
            check.run(fb, Paths.get(args[1]));
        } finally {
            check.to.close();
            injector.waitFor();
        }
        System.out.println("touch check: " + check.checked + " events checked, " + check.failures.size() + " wrong");
        for (String failure : check.failures) System.out.println("FAILED: " + failure);
        System.exit(check.failures.isEmpty() ? 0 : 1);
    }

    /** Sends lines and waits for the injector to have done them: a create answers by itself, events by a sync. */
    private void command(String line) throws IOException {
        to.println(line);
        if (!line.startsWith("create ")) to.println("sync");
        String answer = from.readLine();
        if (!"ok".equals(answer)) throw new IOException("the injector said " + answer + " to " + line);
    }

    private void inject(String device, int... triples) throws IOException {
        StringBuilder lines = new StringBuilder();
        for (int i = 0; i < triples.length; i += 3) {
            lines.append(i == 0 ? "" : "\n").append(device).append(' ').append(triples[i]).append(' ')
                    .append(triples[i + 1]).append(' ').append(triples[i + 2]);
        }
        command(lines.toString());
    }

    private static int pixel(int raw, int maximum, int size) {
        return (int) Math.round(raw / (double) maximum * (size - 1));
    }

    private TouchEvent ads(TouchEvent.Type type, int id, int rawX, int rawY, int pressure) {
        return new TouchEvent(type, id, pixel(rawX, 4095, width), pixel(rawY, 4095, height), pressure, 0);
    }

    private TouchEvent ft(TouchEvent.Type type, int id, int rawX, int rawY) {
        return new TouchEvent(type, id, pixel(rawX, 799, width), pixel(rawY, 479, height), 0, 0);
    }

    /** The events expected next, and then none. */
    private void expect(String what, TouchScreen touch, TouchEvent... expected) throws Exception {
        List<TouchEvent> got = new ArrayList<>();
        for (int i = 0; i < expected.length; i++) {
            TouchEvent e = touch.poll(5000);
            if (e == null) break;
            got.add(e);
        }
        TouchEvent extra = touch.poll(300);
        if (extra != null) got.add(extra);
        checked += expected.length;
        if (!got.equals(Arrays.asList(expected))) {
            failures.add(what + ": expected " + Arrays.asList(expected) + ", got " + got);
        } else {
            System.out.println(what + ": " + got);
        }
    }

    private void require(String what, boolean holds) {
        checked++;
        if (!holds) failures.add(what);
    }

    private void run(FrameBuffer fb, Path home) throws Exception {
        command("create st");
        try (TouchScreen touch = TouchScreen.open(fb)) {
            require("the only touchscreen is the panel's: " + touch, touch.getName().equals(ADS));
            require("a resistive controller is filtered: " + touch.getFilter(), touch.getFilter().equals(TouchFilter.RESISTIVE));
            require("the default map comes from the ranges: " + touch.getCalibrationSource(),
                    touch.getCalibrationSource().equals("the device's ranges"));
            touch.setFilter(TouchFilter.NONE);
            singleTouchStrokes(touch);
        }
        System.setProperty(TouchScreen.ROTATE_PROPERTY, "90");
        try (TouchScreen touch = TouchScreen.open(fb, ADS)) {
            touch.setFilter(TouchFilter.NONE);
            // Turned a quarter: the panel's top left is the framebuffer's top right, its top right the bottom right.
            inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 0, EV_ABS, ABS_Y, 0, EV_ABS, ABS_PRESSURE, 90, EV_SYN, 0, 0,
                    EV_ABS, ABS_X, 4095, EV_SYN, 0, 0, EV_KEY, BTN_TOUCH, 0, EV_ABS, ABS_PRESSURE, 0, EV_SYN, 0, 0);
            expect("rotated 90", touch, new TouchEvent(TouchEvent.Type.PRESS, 0, width - 1, 0, 90, 0),
                    new TouchEvent(TouchEvent.Type.MOVE, 0, width - 1, height - 1, 90, 0),
                    new TouchEvent(TouchEvent.Type.RELEASE, 0, width - 1, height - 1, 90, 0));
        } finally {
            System.clearProperty(TouchScreen.ROTATE_PROPERTY);
        }
        calibrated(fb, home);
        grabbed(fb);
        command("create mt");
        List<TouchDeviceInfo> listed = TouchDeviceInfo.list();
        System.out.println("touchscreens: " + listed);
        require("both touchscreens are listed, the second multi-touch: " + listed,
                listed.size() == 2 && !listed.get(0).isMultiTouch() && listed.get(1).isMultiTouch()
                && listed.get(1).getName().equals(FT));
        try (TouchScreen touch = TouchScreen.open(fb)) {
            failures.add("with two touchscreens on no bus of the panel's, one was taken: " + touch);
        } catch (IOException e) {
            require("two touchscreens: " + e.getMessage(), e.getMessage().contains("no touchscreen can be told"));
        }
        try (TouchScreen touch = TouchScreen.open(fb, FT)) {
            require("a capacitive controller is not filtered", touch.getFilter().equals(TouchFilter.NONE) && touch.isMultiTouch());
            multiTouchStrokes(touch);
        }
    }

    private void singleTouchStrokes(TouchScreen touch) throws Exception {
        inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 1000, EV_ABS, ABS_Y, 3000, EV_ABS, ABS_PRESSURE, 100, EV_SYN, 0, 0,
                EV_ABS, ABS_X, 1500, EV_SYN, 0, 0,
                EV_ABS, ABS_X, 2000, EV_ABS, ABS_Y, 2500, EV_ABS, ABS_PRESSURE, 120, EV_SYN, 0, 0,
                EV_KEY, BTN_TOUCH, 0, EV_ABS, ABS_PRESSURE, 0, EV_SYN, 0, 0);
        expect("a single-touch stroke", touch, ads(TouchEvent.Type.PRESS, 0, 1000, 3000, 100),
                ads(TouchEvent.Type.MOVE, 0, 1500, 3000, 100), ads(TouchEvent.Type.MOVE, 0, 2000, 2500, 120),
                ads(TouchEvent.Type.RELEASE, 0, 2000, 2500, 120));
        // A press, then a burst this reader does not read while it comes: the kernel's buffer
        // overflows, and the lift at its end is only in the state read again after it.
        inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 500, EV_ABS, ABS_Y, 600, EV_ABS, ABS_PRESSURE, 80, EV_SYN, 0, 0);
        expect("the press before an overflow", touch, ads(TouchEvent.Type.PRESS, 1, 500, 600, 80));
        burst("st", ABS_X, 501, 300);
        inject("st", EV_KEY, BTN_TOUCH, 0, EV_ABS, ABS_PRESSURE, 0, EV_SYN, 0, 0);
        expect("a lift lost in an overflow", touch, ads(TouchEvent.Type.RELEASE, 1, 500, 600, 80));
        // A stroke that goes on through an overflow: it stays one contact, and ends where the
        // burst left it (the state read after the overflow is newer than the events still
        // queued behind it, so the moves between come in any number).
        inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 100, EV_ABS, ABS_Y, 100, EV_ABS, ABS_PRESSURE, 70, EV_SYN, 0, 0);
        expect("the press of a long stroke", touch, ads(TouchEvent.Type.PRESS, 2, 100, 100, 70));
        burst("st", ABS_Y, 101, 300);
        List<TouchEvent> moves = new ArrayList<>();
        for (TouchEvent e; (e = touch.poll(1000)) != null; ) moves.add(e);
        TouchEvent end = ads(TouchEvent.Type.MOVE, 2, 100, 400, 70);
        checked++;
        if (moves.isEmpty() || !moves.get(moves.size() - 1).equals(end)
                || moves.stream().anyMatch(e -> e.getType() != TouchEvent.Type.MOVE || e.getId() != 2)) {
            failures.add("a stroke through an overflow: expected moves of #2 ending at " + end + ", got " + moves);
        } else {
            System.out.println("a stroke through an overflow: " + moves.size() + " moves, the last " + end);
        }
        inject("st", EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
        expect("the end of a stroke through an overflow", touch, ads(TouchEvent.Type.RELEASE, 2, 100, 400, 70));
    }

    /** Moves of one axis, one frame each, from a value on: more than the reader's buffer holds. */
    private void burst(String device, int axis, int from, int count) throws IOException {
        int[] events = new int[count * 6];
        for (int i = 0; i < count; i++) {
            int[] frame = {EV_ABS, axis, from + i, EV_SYN, 0, 0};
            System.arraycopy(frame, 0, events, i * 6, 6);
        }
        inject(device, events);
    }

    private void calibrated(FrameBuffer fb, Path home) throws Exception {
        Path file = home.resolve(".config/piframebuffer/touch-ADS7846_Touchscreen.conf");
        Files.createDirectories(file.getParent());
        Files.write(file, "# half the size, in the middle\nmatrix = 0.5 0 0.25 0 0.5 0.25\nfilter = off\n"
                .getBytes(StandardCharsets.UTF_8));
        String oldHome = System.getProperty("user.home");
        System.setProperty("user.home", home.toString());
        try (TouchScreen touch = TouchScreen.open(fb, ADS)) {
            require("the calibration file is read: " + touch.getCalibrationSource(), touch.getCalibrationSource().equals(file.toString()));
            require("the file turns the filter off", touch.getFilter().equals(TouchFilter.NONE));
            inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 4095, EV_ABS, ABS_Y, 4095, EV_ABS, ABS_PRESSURE, 60, EV_SYN, 0, 0,
                    EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
            int x = (int) Math.round(0.75 * (width - 1));
            int y = (int) Math.round(0.75 * (height - 1));
            expect("calibrated", touch, new TouchEvent(TouchEvent.Type.PRESS, 0, x, y, 60, 0),
                    new TouchEvent(TouchEvent.Type.RELEASE, 0, x, y, 60, 0));
        } finally {
            System.setProperty("user.home", oldHome);
        }
    }

    private void grabbed(FrameBuffer fb) throws Exception {
        try (TouchScreen first = TouchScreen.open(fb, ADS, true)) {
            try (TouchScreen second = TouchScreen.open(fb, ADS, true)) {
                failures.add("a second grab was granted");
            } catch (IOException e) {
                require("a second grab is refused: " + e.getMessage(), e.getMessage().contains("another program has grabbed"));
            }
        }
        // Released on close: the next grab is granted.
        try (TouchScreen again = TouchScreen.open(fb, ADS, true)) {
            require("the grab is released on close", again.getName().equals(ADS));
        }
        // A screen nobody closes is closed by the garbage collector: its grab goes with it.
        TouchScreen.open(fb, ADS, true);
        boolean granted = false;
        for (int attempt = 0; attempt < 50 && !granted; attempt++) {
            System.gc();
            Thread.sleep(100);
            try (TouchScreen later = TouchScreen.open(fb, ADS, true)) {
                granted = true;
            } catch (IOException e) {
                // still held by the unreachable one
            }
        }
        require("the grab of a screen nobody closed is released once it is collected", granted);
    }

    private void multiTouchStrokes(TouchScreen touch) throws Exception {
        inject("mt", EV_ABS, ABS_MT_SLOT, 0, EV_ABS, ABS_MT_TRACKING_ID, 10, EV_ABS, ABS_MT_POSITION_X, 100,
                EV_ABS, ABS_MT_POSITION_Y, 100, EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 100, EV_ABS, ABS_Y, 100, EV_SYN, 0, 0,
                EV_ABS, ABS_MT_SLOT, 1, EV_ABS, ABS_MT_TRACKING_ID, 11, EV_ABS, ABS_MT_POSITION_X, 700,
                EV_ABS, ABS_MT_POSITION_Y, 400, EV_SYN, 0, 0,
                EV_ABS, ABS_MT_SLOT, 0, EV_ABS, ABS_MT_POSITION_X, 150, EV_ABS, ABS_MT_POSITION_Y, 120, EV_SYN, 0, 0,
                EV_ABS, ABS_MT_TRACKING_ID, -1, EV_SYN, 0, 0,
                EV_ABS, ABS_MT_SLOT, 1, EV_ABS, ABS_MT_TRACKING_ID, -1, EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
        expect("two fingers", touch, ft(TouchEvent.Type.PRESS, 10, 100, 100), ft(TouchEvent.Type.PRESS, 11, 700, 400),
                ft(TouchEvent.Type.MOVE, 10, 150, 120), ft(TouchEvent.Type.RELEASE, 10, 150, 120),
                ft(TouchEvent.Type.RELEASE, 11, 700, 400));
        // A finger down, then a burst while this reader waits in which it lifts and another lands
        // in its slot: the state read after the overflow has the new one.
        inject("mt", EV_ABS, ABS_MT_SLOT, 0, EV_ABS, ABS_MT_TRACKING_ID, 20, EV_ABS, ABS_MT_POSITION_X, 300,
                EV_ABS, ABS_MT_POSITION_Y, 300, EV_KEY, BTN_TOUCH, 1, EV_SYN, 0, 0);
        expect("a finger before an overflow", touch, ft(TouchEvent.Type.PRESS, 20, 300, 300));
        burst("mt", ABS_MT_POSITION_X, 301, 300);
        inject("mt", EV_ABS, ABS_MT_TRACKING_ID, -1, EV_SYN, 0, 0, EV_ABS, ABS_MT_TRACKING_ID, 21,
                EV_ABS, ABS_MT_POSITION_X, 400, EV_ABS, ABS_MT_POSITION_Y, 200, EV_SYN, 0, 0);
        // Then changes in an empty slot, more than the buffer holds, so that what stays queued
        // behind the overflow changes no contact: the state read after it decides alone.
        inject("mt", EV_ABS, ABS_MT_SLOT, 4);
        burst("mt", ABS_MT_POSITION_Y, 1, 300);
        inject("mt", EV_ABS, ABS_MT_SLOT, 0);
        expect("a lift and a landing lost in an overflow", touch, ft(TouchEvent.Type.RELEASE, 20, 300, 300),
                ft(TouchEvent.Type.PRESS, 21, 400, 200));
        inject("mt", EV_ABS, ABS_MT_TRACKING_ID, -1, EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
        expect("the last lift", touch, ft(TouchEvent.Type.RELEASE, 21, 400, 200));
    }
}
