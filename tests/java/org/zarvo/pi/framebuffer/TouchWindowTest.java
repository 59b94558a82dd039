package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.Component;
import java.awt.EventQueue;
import java.awt.Point;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The watched dummy's mouse as the finger, on a real X server (Xvfb) with xdotool's clicks and
 * drags: the same presses, moves and releases a panel gives, in the dummy's pixels whatever the
 * window's zoom or shrink.
 */
class TouchWindowTest {

    @AfterEach
    void clearPropertyAndWindows() throws Exception {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        Xdotool.closeWindows();
    }

    /**
     * A press, a drag through a second place to a third, and the release, each aimed at the
     * middle of the screen square that shows a device pixel. AWT starts a drag only past a few
     * screen pixels (its click smudge, 4): the first step goes two zoomed pixels.
     */
    @ParameterizedTest(name = "{0} with {1}")
    @CsvSource({
        "dummy_64x48,     window:3, 3, 1, 10, 20, 12, 20, 63, 47",
        "dummy_320x240,   window:1, 1, 1, 0, 0, 200, 100, 319, 239",
        "dummy_2560x2048, window,   1, 2, 100, 60, 1000, 2000, 2558, 2046",
    })
    void mouseIsTheFingerInTheDummysPixels(String device, String watch, int zoom, int shrink, int x0, int y0, int x1,
            int y1, int x2, int y2) throws Exception {
        assumeTrue(Xdotool.installed(), "xdotool is not installed (Debian package xdotool; scripts/install-deps.sh installs it)");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, watch);
        try (FrameBuffer fb = FrameBuffer.open(device)) {
            fb.update(new int[fb.getWidth() * fb.getHeight()]);
            Component view = Xdotool.viewOf(device);
            try (TouchScreen touch = TouchScreen.open(fb)) {
                Point origin = onScreen(view);
                int[][] places = {{x0, y0}, {x1, y1}, {x2, y2}};
                String[] at = new String[6];
                for (int i = 0; i < 3; i++) {
                    // The middle of the shown pixel: a zoomed one is zoom screen pixels wide.
                    at[2 * i] = String.valueOf(origin.x + places[i][0] / shrink * zoom + zoom / 2);
                    at[2 * i + 1] = String.valueOf(origin.y + places[i][1] / shrink * zoom + zoom / 2);
                }
                // One step at a time: AWT merges drags that queue up, as a real mouse's do.
                List<TouchEvent> got = new ArrayList<>();
                Xdotool.run("mousemove", "--sync", at[0], at[1], "mousedown", "1");
                got.add(touch.poll(10_000));
                Xdotool.run("mousemove", "--sync", at[2], at[3]);
                got.add(touch.poll(10_000));
                Xdotool.run("mousemove", "--sync", at[4], at[5], "mouseup", "1");
                for (TouchEvent e; got.size() < 4 && (e = touch.poll(10_000)) != null; ) got.add(e);
                assertEquals(Arrays.asList(
                        new TouchEvent(TouchEvent.Type.PRESS, 0, x0, y0, 0, 0),
                        new TouchEvent(TouchEvent.Type.MOVE, 0, x1, y1, 0, 0),
                        new TouchEvent(TouchEvent.Type.MOVE, 0, x2, y2, 0, 0),
                        new TouchEvent(TouchEvent.Type.RELEASE, 0, x2, y2, 0, 0)), got);
                // A move without the button is no touch.
                Xdotool.run("mousemove", "--sync", at[0], at[1]);
                assertNull(touch.poll(300));
                // The next press is another contact.
                Xdotool.run("mousedown", "1", "mouseup", "1");
                TouchEvent next = touch.poll(10_000);
                assertEquals(new TouchEvent(TouchEvent.Type.PRESS, 1, x0, y0, 0, 0), next);
            }
        }
    }

    /**
     * Two screens open on one watched dummy both get its mouse, as two readers of an event
     * device both get its events; the one left open goes on getting it after the other closes.
     */
    @org.junit.jupiter.api.Test
    void everyScreenOpenOnADummyGetsItsMouse() throws Exception {
        assumeTrue(Xdotool.installed(), "xdotool is not installed (Debian package xdotool; scripts/install-deps.sh installs it)");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        try (FrameBuffer fb = FrameBuffer.open("dummy_100x80")) {
            fb.update(new int[fb.getWidth() * fb.getHeight()]);
            Component view = Xdotool.viewOf("dummy_100x80");
            Point origin = onScreen(view);
            String x = String.valueOf(origin.x + 2 * 30 + 1);
            String y = String.valueOf(origin.y + 2 * 20 + 1);
            try (TouchScreen first = TouchScreen.open(fb)) {
                TouchScreen second = TouchScreen.open(fb);
                Xdotool.run("mousemove", "--sync", x, y, "mousedown", "1", "mouseup", "1");
                TouchEvent press = new TouchEvent(TouchEvent.Type.PRESS, 0, 30, 20, 0, 0);
                assertEquals(press, first.poll(10_000), "the first screen");
                assertEquals(press, second.poll(10_000), "the second screen");
                second.close();
                Xdotool.run("mousedown", "1", "mouseup", "1");
                assertEquals(new TouchEvent(TouchEvent.Type.RELEASE, 0, 30, 20, 0, 0), first.poll(10_000));
                assertEquals(new TouchEvent(TouchEvent.Type.PRESS, 1, 30, 20, 0, 0), first.poll(10_000), "after the other closed");
            }
        }
    }

    /**
     * A screen takes the mouse of its own framebuffer's window, not the window of another dummy
     * of the same name opened after it, and keeps it when that one closes.
     */
    @org.junit.jupiter.api.Test
    void aScreenGetsTheMouseOfItsOwnFramebuffersWindow() throws Exception {
        assumeTrue(Xdotool.installed(), "xdotool is not installed (Debian package xdotool; scripts/install-deps.sh installs it)");
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window:2");
        try (FrameBuffer own = FrameBuffer.open("dummy_100x80")) {
            own.update(new int[own.getWidth() * own.getHeight()]);
            Xdotool.viewOf("dummy_100x80");
            TouchScreen touch;
            try (FrameBuffer other = FrameBuffer.open("dummy_100x80")) {
                touch = TouchScreen.open(own);
            }
            try (TouchScreen screen = touch) {
                // The other's window goes with it: the one left is own's.
                Point origin = onScreen(Xdotool.viewOf("dummy_100x80"));
                Xdotool.run("mousemove", "--sync", String.valueOf(origin.x + 2 * 30 + 1), String.valueOf(origin.y + 2 * 20 + 1),
                        "mousedown", "1", "mouseup", "1");
                assertEquals(new TouchEvent(TouchEvent.Type.PRESS, 0, 30, 20, 0, 0), screen.poll(10_000));
                assertEquals("the window's zoom", screen.getCalibrationSource());
            }
        }
    }

    private static Point onScreen(Component view) throws Exception {
        Point[] origin = new Point[1];
        EventQueue.invokeAndWait(() -> origin[0] = view.getLocationOnScreen());
        return origin[0];
    }
}
