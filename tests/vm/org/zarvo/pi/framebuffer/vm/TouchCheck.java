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
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.TouchDeviceInfo;
import org.zarvo.pi.framebuffer.TouchEvent;
import org.zarvo.pi.framebuffer.TouchFilter;
import org.zarvo.pi.framebuffer.TouchListener;
import org.zarvo.pi.framebuffer.TouchScreen;

/**
 * Runs in the VM guest against uinput touch controllers that touch-inject makes (an ADS7846-like
 * single-touch one, an FT5x06-like protocol B one, and the odd ones: sixteen slots, an inverted
 * axis, BTN_TOOL_FINGER alone, an absolute pointer, none of these): injects strokes, among them
 * bursts that overflow the kernel's buffer while this reader waits, and checks every event the
 * API delivers and its pixel, under the default map, a rotation and a calibration file; the
 * event times across a step of the wall clock; a poll's end on an interrupt and on a close; a
 * listener told that its device went away.
 *
 * <pre>TouchCheck INJECTOR HOME</pre>
 */
public final class TouchCheck {

    private static final int EV_SYN = 0;
    private static final int EV_KEY = 1;
    private static final int EV_ABS = 3;
    private static final int BTN_TOUCH = 0x14a;
    private static final int BTN_TOOL_FINGER = 0x145;
    private static final int BTN_LEFT = 0x110;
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

    /**
     * Sends lines and waits for the injector to have done them: a create answers by itself (with
     * the device's node, which this returns), the others by a sync.
     */
    private String command(String line) throws IOException {
        to.println(line);
        if (!line.startsWith("create ")) to.println("sync");
        String answer = from.readLine();
        if (answer == null || !(answer.equals("ok") || answer.startsWith("ok "))) {
            throw new IOException("the injector said " + answer + " to " + line);
        }
        return answer.substring(2).trim();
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
        command("destroy mt");
        sixteenSlots(fb);
        invertedAxis(fb);
        contactKeys(fb);
        clockStep(fb);
        interruptAndClose(fb);
        slowListener(fb);
        deviceGone(fb);
    }

    /** A panel of sixteen slots: fingers in slots 12 and 15, and one in slot 0 beside them. */
    private void sixteenSlots(FrameBuffer fb) throws Exception {
        String node = command("create mt16");
        try (TouchScreen touch = TouchScreen.open(fb, node)) {
            inject("mt16", EV_ABS, ABS_MT_SLOT, 12, EV_ABS, ABS_MT_TRACKING_ID, 50, EV_ABS, ABS_MT_POSITION_X, 200,
                    EV_ABS, ABS_MT_POSITION_Y, 100, EV_KEY, BTN_TOUCH, 1, EV_SYN, 0, 0,
                    EV_ABS, ABS_MT_POSITION_X, 250, EV_SYN, 0, 0,
                    EV_ABS, ABS_MT_SLOT, 15, EV_ABS, ABS_MT_TRACKING_ID, 51, EV_ABS, ABS_MT_POSITION_X, 600,
                    EV_ABS, ABS_MT_POSITION_Y, 300, EV_ABS, ABS_MT_SLOT, 0, EV_ABS, ABS_MT_TRACKING_ID, 52,
                    EV_ABS, ABS_MT_POSITION_X, 50, EV_ABS, ABS_MT_POSITION_Y, 50, EV_SYN, 0, 0,
                    EV_ABS, ABS_MT_SLOT, 12, EV_ABS, ABS_MT_TRACKING_ID, -1, EV_SYN, 0, 0,
                    EV_ABS, ABS_MT_SLOT, 15, EV_ABS, ABS_MT_TRACKING_ID, -1, EV_ABS, ABS_MT_SLOT, 0,
                    EV_ABS, ABS_MT_TRACKING_ID, -1, EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
            expect("slots 12, 15 and 0 of sixteen", touch, ft(TouchEvent.Type.PRESS, 50, 200, 100),
                    ft(TouchEvent.Type.MOVE, 50, 250, 100), ft(TouchEvent.Type.PRESS, 52, 50, 50),
                    ft(TouchEvent.Type.PRESS, 51, 600, 300), ft(TouchEvent.Type.RELEASE, 50, 250, 100),
                    ft(TouchEvent.Type.RELEASE, 52, 50, 50), ft(TouchEvent.Type.RELEASE, 51, 600, 300));
        }
        command("destroy mt16");
    }

    /** X's range set from 4095 down to 0: the touches mirrored, not all on one edge. */
    private void invertedAxis(FrameBuffer fb) throws Exception {
        String node = command("create inv");
        try (TouchScreen touch = TouchScreen.open(fb, node)) {
            touch.setFilter(TouchFilter.NONE);
            inject("inv", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 0, EV_ABS, ABS_Y, 0, EV_ABS, ABS_PRESSURE, 90, EV_SYN, 0, 0,
                    EV_ABS, ABS_X, 4095, EV_ABS, ABS_Y, 4095, EV_SYN, 0, 0, EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
            expect("an inverted X range", touch, new TouchEvent(TouchEvent.Type.PRESS, 0, width - 1, 0, 90, 0),
                    new TouchEvent(TouchEvent.Type.MOVE, 0, 0, height - 1, 90, 0),
                    new TouchEvent(TouchEvent.Type.RELEASE, 0, 0, height - 1, 90, 0));
        }
        command("destroy inv");
    }

    /**
     * BTN_TOOL_FINGER alone, and an absolute pointer's BTN_LEFT (its moves without the button are
     * no touches), say a contact is down; a device with neither, nor pressure, is refused.
     */
    private void contactKeys(FrameBuffer fb) throws Exception {
        String tool = command("create tool");
        try (TouchScreen touch = TouchScreen.open(fb, tool)) {
            inject("tool", EV_KEY, BTN_TOOL_FINGER, 1, EV_ABS, ABS_X, 1000, EV_ABS, ABS_Y, 3000, EV_SYN, 0, 0,
                    EV_ABS, ABS_X, 2000, EV_SYN, 0, 0, EV_KEY, BTN_TOOL_FINGER, 0, EV_SYN, 0, 0);
            expect("BTN_TOOL_FINGER alone", touch, ads(TouchEvent.Type.PRESS, 0, 1000, 3000, 0),
                    ads(TouchEvent.Type.MOVE, 0, 2000, 3000, 0), ads(TouchEvent.Type.RELEASE, 0, 2000, 3000, 0));
        }
        command("destroy tool");
        String pointer = command("create ptr");
        try (TouchScreen touch = TouchScreen.open(fb, pointer)) {
            inject("ptr", EV_ABS, ABS_X, 1000, EV_ABS, ABS_Y, 1000, EV_SYN, 0, 0,
                    EV_KEY, BTN_LEFT, 1, EV_ABS, ABS_X, 32767, EV_ABS, ABS_Y, 0, EV_SYN, 0, 0,
                    EV_ABS, ABS_Y, 32767, EV_SYN, 0, 0, EV_KEY, BTN_LEFT, 0, EV_SYN, 0, 0, EV_ABS, ABS_X, 0, EV_SYN, 0, 0);
            expect("an absolute pointer's BTN_LEFT", touch, new TouchEvent(TouchEvent.Type.PRESS, 0, width - 1, 0, 0, 0),
                    new TouchEvent(TouchEvent.Type.MOVE, 0, width - 1, height - 1, 0, 0),
                    new TouchEvent(TouchEvent.Type.RELEASE, 0, width - 1, height - 1, 0, 0));
        }
        command("destroy ptr");
        String bare = command("create bare");
        try (TouchScreen touch = TouchScreen.open(fb, bare)) {
            failures.add("a device with no key and no pressure was opened: " + touch);
        } catch (IOException e) {
            require("a device with no key and no pressure is refused: " + e.getMessage(),
                    e.getMessage().contains("nothing says when it is touched"));
        }
        command("destroy bare");
    }

    /** The wall clock set an hour forward in a stroke, as NTP does on a Pi without a clock chip. */
    private void clockStep(FrameBuffer fb) throws Exception {
        try (TouchScreen touch = TouchScreen.open(fb, ADS)) {
            touch.setFilter(TouchFilter.NONE);
            inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 1000, EV_ABS, ABS_Y, 1000, EV_ABS, ABS_PRESSURE, 50, EV_SYN, 0, 0);
            command("clock 3600");
            inject("st", EV_ABS, ABS_X, 2000, EV_SYN, 0, 0, EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
            List<TouchEvent> got = new ArrayList<>();
            for (TouchEvent e; got.size() < 3 && (e = touch.poll(5000)) != null; ) got.add(e);
            command("clock -3600");
            checked++;
            long spread = got.isEmpty() ? 0 : got.get(got.size() - 1).getTimeMillis() - got.get(0).getTimeMillis();
            if (got.size() != 3 || spread < 0 || spread > 600_000) {
                failures.add("a stroke across a step of the wall clock: " + got + ", its times " + spread + " ms apart");
            } else {
                System.out.println("a stroke across a step of the wall clock: its times " + spread + " ms apart");
            }
        }
    }

    /** A poll of a minute ends at once when its thread is interrupted, or when the screen is closed. */
    private void interruptAndClose(FrameBuffer fb) throws Exception {
        try (TouchScreen touch = TouchScreen.open(fb, ADS)) {
            // The tap below is one reading, which the resistive filter takes for a wild one.
            touch.setFilter(TouchFilter.NONE);
            Object[] interrupted = pollInThread(touch, true, null);
            require("an interrupted poll throws InterruptedException: " + Arrays.toString(interrupted),
                    interrupted[0] instanceof InterruptedException);
            inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 700, EV_ABS, ABS_PRESSURE, 50, EV_SYN, 0, 0,
                    EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
            TouchEvent after = touch.poll(5000);
            require("after an interrupt the screen reads on: " + after,
                    after != null && after.getType() == TouchEvent.Type.PRESS);
            touch.poll(5000);
            Object[] closed = pollInThread(touch, false, touch);
            require("a poll ends with null when the screen is closed: " + Arrays.toString(closed),
                    closed[0] == null && closed[1] == Boolean.TRUE);
        }
    }

    /**
     * Polls for a minute in a thread, then interrupts it or closes the screen: what the poll gave
     * (an event, null or what it threw) and whether it ended within 20 s.
     */
    private static Object[] pollInThread(TouchScreen touch, boolean interrupt, TouchScreen toClose) throws Exception {
        Object[] result = new Object[2];
        Thread poller = new Thread(() -> {
            try {
                result[0] = touch.poll(60_000);
            } catch (Exception e) {
                result[0] = e;
            }
        });
        poller.start();
        Thread.sleep(300);  // most likely waiting by now; an interrupt before the wait counts too
        if (interrupt) {
            poller.interrupt();
        } else {
            toClose.close();
        }
        poller.join(20_000);
        result[1] = !poller.isAlive();
        if (poller.isAlive()) {
            touch.close();
            poller.join();
            result[0] = "still waiting after 20 s";
        }
        return result;
    }

    /**
     * A listener that takes its time over a press while the stroke goes on, longer than the
     * kernel's buffer holds: the stroke's next event is where it went, once, then its release.
     */
    private void slowListener(FrameBuffer fb) throws Exception {
        BlockingQueue<TouchEvent> heard = new LinkedBlockingQueue<>();
        java.util.concurrent.CountDownLatch burstDone = new java.util.concurrent.CountDownLatch(1);
        try (TouchScreen touch = TouchScreen.open(fb, ADS)) {
            touch.setFilter(TouchFilter.NONE);
            touch.setListener(event -> {
                heard.add(event);
                if (event.getType() == TouchEvent.Type.PRESS) {
                    try {
                        burstDone.await(20, TimeUnit.SECONDS);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            });
            inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 3000, EV_ABS, ABS_Y, 100, EV_ABS, ABS_PRESSURE, 60, EV_SYN, 0, 0);
            TouchEvent press = heard.poll(5, TimeUnit.SECONDS);
            burst("st", ABS_Y, 101, 300);
            burstDone.countDown();
            List<TouchEvent> got = new ArrayList<>();
            got.add(press);
            for (TouchEvent e; (e = heard.poll(1, TimeUnit.SECONDS)) != null; ) got.add(e);
            inject("st", EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
            for (TouchEvent e; (e = heard.poll(1, TimeUnit.SECONDS)) != null; ) got.add(e);
            List<TouchEvent> expected = Arrays.asList(ads(TouchEvent.Type.PRESS, 0, 3000, 100, 60),
                    ads(TouchEvent.Type.MOVE, 0, 3000, 400, 60), ads(TouchEvent.Type.RELEASE, 0, 3000, 400, 60));
            checked += expected.size();
            if (!got.equals(expected)) {
                failures.add("a slow listener through an overflow: expected " + expected + ", got " + got);
            } else {
                System.out.println("a slow listener through an overflow: " + got);
            }
        }
    }

    /** A listener's device destroyed while a finger is down: the release, then the device's loss. */
    private void deviceGone(FrameBuffer fb) throws Exception {
        BlockingQueue<Object> heard = new LinkedBlockingQueue<>();
        try (TouchScreen touch = TouchScreen.open(fb, ADS)) {
            touch.setFilter(TouchFilter.NONE);
            touch.setListener(new TouchListener() {
                @Override
                public void touched(TouchEvent event) {
                    heard.add(event);
                }

                @Override
                public void deviceLost(IOException reason) {
                    heard.add(reason);
                }
            });
            inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 1000, EV_ABS, ABS_Y, 2000, EV_ABS, ABS_PRESSURE, 40, EV_SYN, 0, 0);
            Object press = heard.poll(5, TimeUnit.SECONDS);
            command("destroy st");
            Object release = heard.poll(10, TimeUnit.SECONDS);
            Object lost = heard.poll(10, TimeUnit.SECONDS);
            List<Object> got = Arrays.asList(press, release, lost);
            checked++;
            if (!ads(TouchEvent.Type.PRESS, 0, 1000, 2000, 40).equals(press)
                    || !ads(TouchEvent.Type.RELEASE, 0, 1000, 2000, 40).equals(release)
                    || !(lost instanceof IOException) || !((IOException) lost).getMessage().contains("went away")) {
                failures.add("a listener's device destroyed: expected its press, its release and the loss, got " + got);
            } else {
                System.out.println("a listener's device destroyed: " + got);
            }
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
        // A stroke that goes on through an overflow: it stays one contact, and jumps once to
        // where the burst left it. What the kernel still held behind the overflow is older than
        // the state read after it: replayed, it would take the stroke back along its path.
        inject("st", EV_KEY, BTN_TOUCH, 1, EV_ABS, ABS_X, 100, EV_ABS, ABS_Y, 100, EV_ABS, ABS_PRESSURE, 70, EV_SYN, 0, 0);
        expect("the press of a long stroke", touch, ads(TouchEvent.Type.PRESS, 2, 100, 100, 70));
        burst("st", ABS_Y, 101, 300);
        expect("a stroke through an overflow", touch, ads(TouchEvent.Type.MOVE, 2, 100, 400, 70));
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
        // The lift, the landing and the moves still queued behind the overflow are older than
        // that state: once each, no ghost of 20 and no second press of 21.
        expect("a lift and a landing lost in an overflow", touch, ft(TouchEvent.Type.RELEASE, 20, 300, 300),
                ft(TouchEvent.Type.PRESS, 21, 400, 200));
        inject("mt", EV_ABS, ABS_MT_TRACKING_ID, -1, EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
        expect("the last lift", touch, ft(TouchEvent.Type.RELEASE, 21, 400, 200));
        // A resting finger while the other one's burst overflows, the last frame the resting
        // one's: the moves queued behind the overflow belong to slot 1, not to the slot the
        // state read after it names as current.
        inject("mt", EV_ABS, ABS_MT_SLOT, 0, EV_ABS, ABS_MT_TRACKING_ID, 30, EV_ABS, ABS_MT_POSITION_X, 100,
                EV_ABS, ABS_MT_POSITION_Y, 100, EV_KEY, BTN_TOUCH, 1, EV_SYN, 0, 0,
                EV_ABS, ABS_MT_SLOT, 1, EV_ABS, ABS_MT_TRACKING_ID, 31, EV_ABS, ABS_MT_POSITION_X, 300,
                EV_ABS, ABS_MT_POSITION_Y, 400, EV_SYN, 0, 0);
        expect("two fingers before an overflow", touch, ft(TouchEvent.Type.PRESS, 30, 100, 100),
                ft(TouchEvent.Type.PRESS, 31, 300, 400));
        burst("mt", ABS_MT_POSITION_X, 301, 400);
        inject("mt", EV_ABS, ABS_MT_SLOT, 0, EV_ABS, ABS_MT_POSITION_Y, 150, EV_SYN, 0, 0);
        expect("a resting finger through the other's overflow", touch, ft(TouchEvent.Type.MOVE, 30, 100, 150),
                ft(TouchEvent.Type.MOVE, 31, 700, 400));
        inject("mt", EV_ABS, ABS_MT_TRACKING_ID, -1, EV_ABS, ABS_MT_SLOT, 1, EV_ABS, ABS_MT_TRACKING_ID, -1,
                EV_KEY, BTN_TOUCH, 0, EV_SYN, 0, 0);
        expect("both lift", touch, ft(TouchEvent.Type.RELEASE, 30, 100, 150), ft(TouchEvent.Type.RELEASE, 31, 700, 400));
    }
}
