package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.zarvo.pi.framebuffer.web.Pointer;
import org.zarvo.pi.framebuffer.web.WebView;

/**
 * A device's web view in a real browser, headless Chromium: the canvas holds the frames in
 * panel colours pixel for pixel, the mouse on the CSS-scaled canvas arrives as touches at the
 * right device pixels (and not at all from a look-only view), and two pages watch at once.
 */
class WebViewBrowserTest {

    private static Chromium chromium;

    @BeforeAll
    static void startChromium() throws Exception {
        chromium = Chromium.start();
    }

    @AfterAll
    static void stopChromium() throws Exception {
        if (chromium != null) chromium.close();
    }

    @AfterEach
    void clearProperties() {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        System.clearProperty(FrameBuffer.VIEW_PROPERTY);
    }

    /** Waits until the page has drawn the rectangle of this update count or a later one. */
    static void waitShown(Chromium.Tab tab, long updates) throws Exception {
        assertEquals("shown", tab.evaluate("new Promise((done, failed) => { let tries = 0; const look = () => "
                + "window.piframebuffer && piframebuffer.updates >= " + updates + " ? done('shown') : ++tries > 4000 ? "
                + "done('not shown: ' + JSON.stringify(window.piframebuffer) + ' ' + document.getElementById('state').textContent)"
                + " : setTimeout(look, 5); look(); })"));
    }

    /** The canvas as 0x00RRGGBB pixels, read with getImageData; every alpha 255. */
    static int[] canvas(Chromium.Tab tab) throws Exception {
        String base64 = tab.evaluate("(() => { const c = document.getElementById('panel'); "
                + "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let s = ''; "
                + "for (let i = 0; i < d.length; i++) s += String.fromCharCode(d[i]); return btoa(s); })()");
        byte[] rgba = Base64.getDecoder().decode(base64);
        int[] pixels = new int[rgba.length / 4];
        for (int i = 0; i < pixels.length; i++) {
            assertEquals(-1, rgba[4 * i + 3], "opaque");
            pixels[i] = (rgba[4 * i] & 0xFF) << 16 | (rgba[4 * i + 1] & 0xFF) << 8 | (rgba[4 * i + 2] & 0xFF);
        }
        return pixels;
    }

    static int[] panel(int[] frame) {
        return Arrays.stream(frame).map(Rgb565::shown).toArray();
    }

    /** Pushes frames and checks the canvas after each: a full frame, a moved sprite, scattered pixels, an unchanged frame. */
    private static long checkFrames(FrameBuffer fb, List<Chromium.Tab> tabs, long count) throws Exception {
        int w = fb.getWidth();
        int h = fb.getHeight();
        Random random = new Random(3);
        int[] frame = random.ints(w * h).map(p -> p & 0xFFFFFF).toArray();
        List<String> steps = List.of("full frame", "sprite", "sprite moved", "scattered pixels", "edges", "burst",
                "unchanged frame");
        for (String step : steps) {
            switch (step) {
                case "full frame":
                    break;
                case "sprite":
                case "sprite moved": {
                    int at = step.equals("sprite") ? 2 : 9;
                    Arrays.fill(frame, 0x204060);
                    for (int y = at; y < at + 12; y++) for (int x = at + 3; x < at + 19; x++) frame[y * w + x] = 0xF0E0D0 ^ x * y;
                    break;
                }
                case "scattered pixels":
                    for (int i = 0; i < 9; i++) frame[random.nextInt(w * h)] = random.nextInt() & 0xFFFFFF;
                    break;
                case "edges":
                    // A box that reaches the last column and the last row, and is not the whole frame.
                    frame[3 * w + w - 1] = 0xFF00FF;
                    frame[(h - 1) * w + 5] = 0x00FFFF;
                    frame[7 * w + 2] = 0xFFFF00;
                    break;
                case "burst":
                    // Updates at far apart places, not waited for: the page gets their union at once or in turn.
                    for (int[] at : new int[][] {{1, 1}, {w - 2, 2}, {w / 2, h - 2}, {0, h / 2}}) {
                        frame[at[1] * w + at[0]] = random.nextInt() & 0xFFFFFF;
                        if (fb.update(frame)) count++;
                    }
                    break;
                default:
                    break;
            }
            if (fb.update(frame)) count++;
            for (Chromium.Tab tab : tabs) {
                waitShown(tab, count);
                int[] shown = canvas(tab);
                int[] expected = panel(frame);
                for (int i = 0; i < expected.length; i++) {
                    if (shown[i] != expected[i]) {
                        throw new AssertionError(step + ": pixel " + i % w + "," + i / w + " shows "
                                + Integer.toHexString(shown[i]) + ", not " + Integer.toHexString(expected[i]));
                    }
                }
            }
        }
        return count;
    }

    @Test
    void theCanvasHoldsEachFramePixelForPixelOnAWatchedDummyAndOnAMirror() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "web");
        try (FrameBuffer fb = FrameBuffer.open("dummy_64x48"); Chromium.Tab tab = chromium.open(WebView.find("dummy_64x48").address())) {
            checkFrames(fb, List.of(tab), 0);
        }
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        System.setProperty(FrameBuffer.VIEW_PROPERTY, "web:0");
        try (FrameBuffer fb = FrameBuffer.open("dummy_50x30"); Chromium.Tab tab = chromium.open(WebView.find("dummy_50x30").address())) {
            checkFrames(fb, List.of(tab), 0);
        }
    }

    @Test
    void twoPagesSeeTheSameFramesAndOneClosedLeavesTheOtherAndTheProgramGoing() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "web");
        try (FrameBuffer fb = FrameBuffer.open("dummy_40x40")) {
            WebView view = WebView.find("dummy_40x40");
            Chromium.Tab first = chromium.open(view.address());
            try (Chromium.Tab second = chromium.open(view.address())) {
                long count = checkFrames(fb, List.of(first, second), 0);
                int[] frame = new int[40 * 40];
                for (int i = 0; i < 100; i++) {
                    frame[i * 7 % frame.length] = 0x010203 * i;
                    assertTrue(fb.update(frame));
                    count++;
                    if (i == 30) first.close();
                }
                waitShown(second, count);
                assertEquals(Arrays.toString(panel(frame)), Arrays.toString(Arrays.copyOf(canvas(second), frame.length)));
                for (int i = 0; i < 3000 && view.viewerCount() != 1; i++) Thread.sleep(10);
                assertEquals(1, view.viewerCount(), "the closed page's stream ended");
            }
        }
    }

    /** Page coordinates of a device pixel's centre on the canvas as CSS shows it. */
    private static double[] at(double[] box, int width, int height, int x, int y) {
        return new double[] {box[0] + (x + 0.5) * box[2] / width, box[1] + (y + 0.5) * box[3] / height};
    }

    private static double[] scaledCanvas(Chromium.Tab tab, int cssWidth, int cssHeight) throws Exception {
        String box = tab.evaluate("(() => { const c = document.getElementById('panel'); c.style.width = '" + cssWidth
                + "px'; c.style.height = '" + cssHeight + "px'; const b = c.getBoundingClientRect(); "
                + "return [b.left, b.top, b.width, b.height].join(' '); })()");
        return Arrays.stream(box.split(" ")).mapToDouble(Double::parseDouble).toArray();
    }

    private static void clickAndDrag(Chromium.Tab tab, double[] box, int width, int height) throws Exception {
        double[] click = at(box, width, height, 10, 20);
        tab.mouse("mousePressed", click[0], click[1], true);
        tab.mouse("mouseReleased", click[0], click[1], false);
        int[][] path = {{30, 25}, {45, 31}, {63, 47}};
        double[] start = at(box, width, height, 5, 6);
        tab.mouse("mouseMoved", start[0], start[1], false);
        tab.mouse("mousePressed", start[0], start[1], true);
        for (int[] p : path) {
            double[] to = at(box, width, height, p[0], p[1]);
            tab.mouse("mouseMoved", to[0], to[1], true);
        }
        double[] end = at(box, width, height, 63, 47);
        tab.mouse("mouseReleased", end[0], end[1], false);
    }

    @Test
    void aClickAndADragOnTheScaledCanvasArriveAsTouchesAtTheDevicesPixels() throws Exception {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "web");
        try (FrameBuffer fb = FrameBuffer.open("dummy_64x48"); TouchScreen touches = TouchScreen.open(fb);
                Chromium.Tab tab = chromium.open(WebView.find("dummy_64x48").address())) {
            fb.update(new int[] {0xFFFFFF});
            waitShown(tab, 1);
            // A scale that is no whole number, and not the same across and down.
            clickAndDrag(tab, scaledCanvas(tab, 301, 203), 64, 48);
            List<String> got = new ArrayList<>();
            while (got.isEmpty() || !got.get(got.size() - 1).startsWith("RELEASE")) {
                TouchEvent e = touches.poll(10_000);
                assertNotNull(e, "a touch after " + got + ": " + tab.evaluate("JSON.stringify(window.piframebuffer)"));
                got.add(e.getType() + " " + e.getX() + "," + e.getY());
            }
            assertEquals(List.of("PRESS 10,20", "RELEASE 10,20"), got.subList(0, 2), got.toString());
            List<String> drag = new ArrayList<>();
            while (drag.isEmpty() || !drag.get(drag.size() - 1).startsWith("RELEASE")) {
                TouchEvent e = touches.poll(10_000);
                assertNotNull(e, "a touch after " + drag);
                drag.add(e.getType() + " " + e.getX() + "," + e.getY());
            }
            assertEquals("PRESS 5,6", drag.get(0), drag.toString());
            assertEquals("RELEASE 63,47", drag.get(drag.size() - 1), drag.toString());
            for (String move : drag.subList(1, drag.size() - 1)) {
                assertTrue(List.of("MOVE 30,25", "MOVE 45,31", "MOVE 63,47").contains(move), drag.toString());
            }
            assertTrue(drag.contains("MOVE 63,47"), drag.toString());
        }
    }

    @Test
    void aLookOnlyViewSendsNoTouches() throws Exception {
        List<String> arrived = new ArrayList<>();
        WebView view = WebView.open("a look-only panel", 64, 48, "web", false);
        try {
            WebView.attachPointer("a look-only panel", new Pointer() {
                @Override
                public void pressed(int x, int y) {
                    arrived.add("pressed");
                }

                @Override
                public void dragged(int x, int y) {
                    arrived.add("dragged");
                }

                @Override
                public void released(int x, int y) {
                    arrived.add("released");
                }
            });
            try (Chromium.Tab tab = chromium.open(view.address())) {
                view.show(new int[] {0xFFFFFF});
                waitShown(tab, 1);
                clickAndDrag(tab, scaledCanvas(tab, 128, 96), 64, 48);
                // Whatever the page sent has arrived once a request after it has been answered.
                assertEquals("403", tab.evaluate("fetch('input', {method: 'POST', body: 'down 1 1\\n'}).then(r => '' + r.status)"));
                assertEquals(List.of(), arrived);
                assertEquals("false", tab.evaluate("document.getElementById('panel').dataset.touch"));
            }
        } finally {
            view.close();
        }
    }
}
