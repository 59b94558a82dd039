package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.net.ConnectException;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.zarvo.pi.framebuffer.web.WebView;

/**
 * A device's web view over raw HTTP on loopback: what travels on the stream, the token, the
 * Host and origin checks, the refusals of what is too large or malformed, the limit of viewers,
 * a stalled viewer, the input as touches, and the view's end with the device's.
 */
class WebViewTest {

    @AfterEach
    void clearProperties() {
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        System.clearProperty(FrameBuffer.VIEW_PROPERTY);
    }

    private static FrameBuffer watched(String name) throws FrameBufferException {
        System.setProperty(FrameBuffer.DUMMY_PROPERTY, "web");
        return FrameBuffer.open(name);
    }

    private static WebClient client(FrameBuffer fb) {
        WebView view = WebView.find(fb.getDeviceName());
        assertNotNull(view, "the device has a web view");
        assertTrue(view.address().startsWith("http://127.0.0.1:"), view.address());
        return new WebClient(view.address());
    }

    private static int[] panel(int[] frame) {
        return Arrays.stream(frame).map(Rgb565::shown).toArray();
    }

    @Test
    void theStreamSendsTheWholeFrameFirstThenTheBoundingRectangleOfEachChange() throws Exception {
        int w = 40;
        int h = 30;
        try (FrameBuffer fb = watched("dummy_40x30")) {
            WebClient client = client(fb);
            int[] frame = new Random(1).ints(w * h).map(p -> p & 0xFFFFFF).toArray();
            fb.update(frame);
            try (WebClient.Stream stream = client.new Stream(w, h)) {
                stream.until(1);
                assertArrayEquals(new int[] {0, 0, w, h}, stream.last, "the whole frame first");
                assertArrayEquals(panel(frame), stream.shown);
                // Scattered pixels: their bounding rectangle travels, in panel colours.
                frame[3 * w + 5] = 0x123456;
                frame[20 * w + 17] = 0xFFFFFF;
                frame[9 * w + 30] = 0x00FF00;
                fb.update(frame);
                stream.until(2);
                assertArrayEquals(new int[] {5, 3, 26, 18}, stream.last);
                assertArrayEquals(panel(frame), stream.shown);
                // A shorter array changes only its first pixels.
                int[] shorter = Arrays.copyOf(frame, w + 2);
                shorter[w + 1] = 0xABCDEF;
                fb.update(shorter);
                stream.until(3);
                assertArrayEquals(new int[] {1, 1, 1, 1}, stream.last);
                frame[w + 1] = 0xABCDEF;
                assertArrayEquals(panel(frame), stream.shown);
            }
        }
    }

    /**
     * Frames whose changed box reaches each edge of the frame but is not all of it, a change of
     * bits the panel does not show, and a burst the viewer gets as one: the stream's rectangle is
     * the box the update noted, and what it shows is the frame, on a watched dummy and a mirror.
     */
    @Test
    void eachRectangleIsTheBoxTheUpdateNotedAndTheStreamShowsEveryFrame() throws Exception {
        int w = 40;
        int h = 30;
        for (String property : List.of(FrameBuffer.DUMMY_PROPERTY, FrameBuffer.VIEW_PROPERTY)) {
            System.setProperty(property, "web");
            try (FrameBuffer fb = FrameBuffer.open("dummy_40x30")) {
                System.clearProperty(property);
                WebClient client = client(fb);
                int[] frame = new Random(5).ints(w * h).map(p -> p & 0xFFFFFF).toArray();
                fb.update(frame);
                try (WebClient.Stream stream = client.new Stream(w, h)) {
                    stream.until(1);
                    // {x, y, colour} changes of each update, and the rectangle that travels: x, y, width, height.
                    int[][][] steps = {
                        {{0, 4, 0xFF0000}, {12, 9, 0x00FF00}},
                        {{w - 1, 2, 0x0000FF}, {30, 5, 0x808080}},
                        {{7, h - 1, 0xFFFF00}, {3, 20, 0x00FFFF}},
                        {{w - 1, h - 1, 0x123456}, {20, 14, 0x654321}},
                        {{0, 0, 0xFFFFFF}, {w - 2, h - 2, 0x000000}},
                        {{5, 6, frame[6 * w + 5] ^ 0x000001}},
                    };
                    int[][] boxes = {{0, 4, 13, 6}, {30, 2, 10, 4}, {3, 20, 5, 10}, {20, 14, 20, 16}, {0, 0, 39, 29},
                        {5, 6, 1, 1}};
                    long count = 1;
                    for (int i = 0; i < steps.length; i++) {
                        for (int[] c : steps[i]) frame[c[1] * w + c[0]] = c[2];
                        assertTrue(fb.update(frame));
                        stream.until(++count);
                        String step = property + ", step " + i;
                        assertArrayEquals(boxes[i], stream.last, step);
                        FrameCost cost = fb.getLastFrameCost();
                        assertArrayEquals(boxes[i], new int[] {cost.getX(), cost.getY(), cost.getWidth(), cost.getHeight()}, step);
                        assertArrayEquals(panel(frame), stream.shown, step);
                    }
                    // Updates the viewer has not read yet: it gets their boxes' union and the newest pixels.
                    for (int[] c : new int[][] {{2, 3, 0x0A0B0C}, {35, 8, 0x0C0B0A}, {18, 27, 0x112233}, {2, 3, 0x332211}}) {
                        frame[c[1] * w + c[0]] = c[2];
                        assertTrue(fb.update(frame));
                        count++;
                    }
                    stream.until(count);
                    assertArrayEquals(panel(frame), stream.shown, property + ", a burst");
                }
            }
        }
    }

    /** The box an update notes is sent as it is; a box of the whole frame, which a scanned-out node gives, is compared. */
    @Test
    void aNotedBoxIsTakenAsItIsAndAWholeFrameIsNarrowedByComparing() throws Exception {
        int w = 20;
        int h = 10;
        WebView view = WebView.open("a node of any kind", w, h, "web", false);
        try (WebClient.Stream stream = new WebClient(view.address()).new Stream(w, h)) {
            int[] frame = new int[w * h];
            frame[0] = 0xFFFFFF;
            // The first frame is compared whatever its box: the view's copy is not what the screen held.
            view.show(frame, 3, 3, 1, 1);
            stream.until(1);
            assertArrayEquals(panel(frame), stream.shown);
            frame[5 * w + 6] = 0x00FF00;
            view.show(frame, 0, 0, w, h);
            stream.until(2);
            assertArrayEquals(new int[] {6, 5, 1, 1}, stream.last, "the whole frame's box narrowed to the change");
            frame[2 * w + 9] = 0x0000FF;
            frame[8 * w + 1] = 0xFF0000;
            view.show(frame, 1, 2, 9, 7);
            stream.until(3);
            assertArrayEquals(new int[] {1, 2, 9, 7}, stream.last, "the noted box as it is");
            assertArrayEquals(panel(frame), stream.shown);
        } finally {
            view.close();
        }
    }

    @Test
    void aSecondViewerGetsTheNewestFrameWholeAndAnUnchangedFrameSendsNothingButTheCount() throws Exception {
        try (FrameBuffer fb = watched("dummy_16x8")) {
            WebClient client = client(fb);
            int[] frame = new int[16 * 8];
            for (int i = 1; i <= 5; i++) {
                frame[i] = 0x0F0F0F * i;
                fb.update(frame);
            }
            try (WebClient.Stream stream = client.new Stream(16, 8)) {
                stream.until(5);
                assertArrayEquals(new int[] {0, 0, 16, 8}, stream.last);
                assertArrayEquals(panel(frame), stream.shown);
                assertEquals(false, fb.update(frame));
                // Only the count comes while nothing changes.
                assertEquals(2, stream.next());
                assertEquals(5, stream.updates);
            }
        }
    }

    @Test
    void everyRequestWithoutTheTokenOrFromAnotherHostOrOriginIsRefused() throws Exception {
        try (FrameBuffer fb = watched("dummy_8x8")) {
            WebClient client = client(fb);
            String token = client.token;
            String wrong = token.substring(0, 31) + (token.charAt(31) == '0' ? '1' : '0');
            String hostPort = client.host + ":" + client.port;
            String[][] cases = {
                // {request, the status}
                {client.get(""), "200"},
                {"GET /" + token + "/ HTTP/1.1\r\nHost: localhost:" + client.port + "\r\n\r\n", "200"},
                {"GET /" + token + "/ HTTP/1.1\r\nHost: localhost:9000\r\n\r\n", "200"},
                {client.get("view.js"), "200"},
                {"GET / HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "403"},
                {"GET /" + wrong + "/ HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "403"},
                {"GET /" + wrong + "/view.js HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "403"},
                {"GET /" + wrong + "/stream HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "403"},
                {"POST /" + wrong + "/input HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 9\r\n\r\ndown 1 1\n", "403"},
                {"GET /" + token + "x/ HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "403"},
                {client.get("favicon.ico"), "404"},
                {"GET /?" + token + " HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "403"},
                // DNS rebinding: a name that resolved to this machine.
                {"GET /" + token + "/ HTTP/1.1\r\nHost: evil.example:" + client.port + "\r\n\r\n", "403"},
                {"GET /" + token + "/ HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", "403"},
                {"GET /" + token + "/stream HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403"},
                {"GET /" + token + "/ HTTP/1.1\r\n\r\n", "403"},
                {"GET /" + token + "/ HTTP/1.1\r\nHost: {HOST}\r\nHost: evil.example\r\n\r\n", "400"},
                // Another page's script.
                {"GET /" + token + "/stream HTTP/1.1\r\nHost: {HOST}\r\nOrigin: http://evil.example\r\n\r\n", "403"},
                {"POST /" + token + "/input HTTP/1.1\r\nHost: {HOST}\r\nOrigin: http://evil.example\r\n"
                        + "Content-Length: 9\r\n\r\ndown 1 1\n", "403"},
                {"GET /" + token + "/stream HTTP/1.1\r\nHost: {HOST}\r\nSec-Fetch-Site: cross-site\r\n\r\n", "403"},
                {"POST /" + token + "/input HTTP/1.1\r\nHost: {HOST}\r\nOrigin: http://" + hostPort
                        + "\r\nContent-Length: 9\r\n\r\ndown 1 1\n", "204"},
                // Malformed and oversized requests.
                {"HELLO\r\n\r\n", "400"},
                {"GET /" + token + "/ HTTP/2.0\r\nHost: {HOST}\r\n\r\n", "400"},
                {"GET /" + token + "/ HTTP/1.1\r\nHost: {HOST}\r\nX-Big: " + "a".repeat(9000) + "\r\n\r\n", "431"},
                {"POST /" + token + "/input HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 5000\r\n\r\n" + "a".repeat(5000), "413"},
                {"POST /" + token + "/input HTTP/1.1\r\nHost: {HOST}\r\n\r\n", "411"},
                {"POST /" + token + "/input HTTP/1.1\r\nHost: {HOST}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
                {client.post("input", "down 1 1\nrm -rf /\n"), "400"},
                {client.post("input", "down 8 1\n"), "400"},
                {client.post("input", "down -1 1\n"), "400"},
                {client.post("", "x"), "405"},
                {client.get("input"), "405"},
            };
            List<String> wrongOnes = new ArrayList<>();
            for (String[] c : cases) {
                WebClient.Response response = client.send(c[0]);
                if (!String.valueOf(response.status).equals(c[1])) {
                    wrongOnes.add(c[1] + " expected, " + response.status + " for " + c[0].substring(0, Math.min(c[0].length(), 120)));
                }
                if (response.status == 200) {
                    assertTrue(response.head.contains("\r\nContent-Security-Policy: "), response.head);
                    assertTrue(!response.head.toLowerCase().contains("access-control-"), "no CORS header: " + response.head);
                }
            }
            assertEquals(List.of(), wrongOnes);
            assertTrue(fb.update(new int[] {1}), "the device goes on");
        }
    }

    @Test
    void thePageNamesTheDeviceAndItsSizeAndFetchesNothingFromElsewhere() throws Exception {
        try (FrameBuffer fb = watched("dummy_64x48")) {
            WebClient client = client(fb);
            String page = client.send(client.get("")).body;
            assertTrue(page.contains("<title>dummy_64x48 (64x48)</title>"), page);
            assertTrue(page.contains("<canvas id=\"panel\" width=\"64\" height=\"48\""), page);
            assertTrue(page.contains("image-rendering: pixelated"), page);
            String script = client.send(client.get("view.js")).body;
            for (String text : List.of(page, script)) {
                assertTrue(!text.matches("(?s).*(https?:)?//[a-z0-9.-]+\\.[a-z]{2,}/.*"), "a page of the program's own alone");
            }
        }
    }

    @Test
    void aNinthViewerIsToldSoAndAClosedOneFreesItsPlace() throws Exception {
        try (FrameBuffer fb = watched("dummy_8x4")) {
            WebClient client = client(fb);
            List<WebClient.Stream> streams = new ArrayList<>();
            try {
                for (int i = 0; i < WebView.MAX_VIEWERS; i++) {
                    streams.add(client.new Stream(8, 4));
                    streams.get(i).until(0);
                }
                WebClient.Response ninth = client.send(client.get("stream"));
                assertEquals(503, ninth.status);
                assertTrue(ninth.body.startsWith("at most 8 browsers watch dummy_8x4 at once"), ninth.body);
                streams.remove(0).close();
                WebView view = WebView.find("dummy_8x4");
                waitFor(() -> view.viewerCount() == WebView.MAX_VIEWERS - 1, "the closed viewer dropped");
                streams.add(client.new Stream(8, 4));
                fb.update(new int[] {0xFFFFFF});
                for (WebClient.Stream s : streams) {
                    s.until(1);
                    assertEquals(0xFFFFFF, s.shown[0]);
                }
            } finally {
                for (WebClient.Stream s : streams) s.close();
            }
        }
    }

    /**
     * A viewer whose socket is not read: the updates go on as unwatched, the reading viewer gets
     * the newest frame, and the stalled one is dropped.
     */
    @Test
    void aStalledViewerNeitherHoldsUpdatesNorTheOtherViewerAndIsDropped() throws Exception {
        int w = 400;
        int h = 240;
        try (FrameBuffer fb = watched("dummy_400x240")) {
            WebClient client = client(fb);
            WebView view = WebView.find(fb.getDeviceName());
            Socket stalled = new Socket(client.host, client.port);
            stalled.setReceiveBufferSize(4096);
            stalled.getOutputStream().write(client.get("stream").replace("{HOST}", client.host + ":" + client.port)
                    .getBytes(StandardCharsets.ISO_8859_1));
            try (WebClient.Stream reading = client.new Stream(w, h)) {
                waitFor(() -> view.viewerCount() == 2, "both viewers in");
                // Noise, which deflate cannot shrink, until the stalled viewer's socket is full and it is dropped.
                Random random = new Random(7);
                int[] frame = new int[w * h];
                CompletableFuture<Integer> updates = CompletableFuture.supplyAsync(() -> {
                    int frames = 0;
                    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
                    while (view.viewerCount() > 1 && System.nanoTime() < end) {
                        for (int k = 0; k < frame.length; k++) frame[k] = random.nextInt() & 0xFFFFFF;
                        fb.update(frame);
                        frames++;
                    }
                    return frames;
                });
                java.util.concurrent.atomic.AtomicLong target = new java.util.concurrent.atomic.AtomicLong(Long.MAX_VALUE);
                CompletableFuture<Void> reader = CompletableFuture.runAsync(() -> {
                    try {
                        while (reading.updates < target.get()) reading.next();
                    } catch (IOException e) {
                        throw new java.io.UncheckedIOException(e);
                    }
                });
                // Not a timing: a hang here is an update that waits for a browser.
                int frames = updates.get(120, TimeUnit.SECONDS);
                assertEquals(1, view.viewerCount(), "the stalled viewer dropped, after " + frames + " frames");
                target.set(frames);
                reader.get(60, TimeUnit.SECONDS);
                assertArrayEquals(panel(frame), reading.shown, "the reader caught up with the newest frame");
                fb.update(new int[] {0x102030});
                reading.until(frames + 1);
                assertEquals(Rgb565.shown(0x102030), reading.shown[0]);
            } finally {
                stalled.close();
            }
        }
    }

    @Test
    void aDummysPagePointerIsItsFingerAndALookOnlyViewTakesNoTouches() throws Exception {
        try (FrameBuffer fb = watched("dummy_32x24"); TouchScreen touches = TouchScreen.open(fb)) {
            WebClient client = client(fb);
            assertEquals(204, client.send(client.post("input", "down 3 4\nmove 5 6\nmove 5 6\nmove 31 23\nup 31 23\n")).status);
            List<String> got = new ArrayList<>();
            for (int i = 0; i < 4; i++) {
                TouchEvent e = touches.poll(5000);
                assertNotNull(e, "touch " + i + " after " + got);
                got.add(e.getType() + " " + e.getX() + "," + e.getY());
            }
            assertEquals(List.of("PRESS 3,4", "MOVE 5,6", "MOVE 31,23", "RELEASE 31,23"), got);
        }
        List<int[]> arrived = new ArrayList<>();
        WebView look = WebView.open("look-only", 8, 8, "web", false);
        try {
            WebView.attachPointer("look-only", new org.zarvo.pi.framebuffer.web.Pointer() {
                @Override
                public void pressed(int x, int y) {
                    arrived.add(new int[] {x, y});
                }

                @Override
                public void dragged(int x, int y) {
                    arrived.add(new int[] {x, y});
                }

                @Override
                public void released(int x, int y) {
                    arrived.add(new int[] {x, y});
                }
            });
            WebClient client = new WebClient(look.address());
            WebClient.Response refused = client.send(client.post("input", "down 1 1\nup 1 1\n"));
            assertEquals(403, refused.status);
            assertTrue(refused.body.startsWith("look-only is shown to look at"), refused.body);
            assertTrue(!client.send(client.get("")).body.contains("data-touch=\"true\""));
            assertEquals(0, arrived.size());
        } finally {
            look.close();
        }
    }

    /** A panel that gives one touch of its own, then waits as a quiet one does. */
    private static TouchScreen.Source panelTouchedOnce() {
        return new TouchScreen.Source() {
            private boolean touched;

            @Override
            public void read(long timeoutMillis, List<TouchEvent> out) throws InterruptedException {
                if (!touched) {
                    touched = true;
                    out.add(new TouchEvent(TouchEvent.Type.PRESS, 0, 7, 8, 0, 1));
                } else {
                    Thread.sleep(Math.min(timeoutMillis, 5));
                }
            }

            @Override
            public void close() {
            }
        };
    }

    @Test
    void aTouchMirrorsPointerComesBesideThePanelsOwnTouchesAndALookOnlyOnesDoesNot() throws Exception {
        WebView look = WebView.open("/dev/fb-look", 32, 24, "web", false);
        try {
            TouchScreen.Source panel = panelTouchedOnce();
            assertTrue(WebViews.withRemoteHand("/dev/fb-look", panel) == panel, "a look-only view adds no hand");
        } finally {
            look.close();
        }
        WebView view = WebView.open("/dev/fb-remote", 32, 24, "web:0+touch", false);
        try {
            assertTrue(view.isTouchable());
            TouchScreen.Source merged = WebViews.withRemoteHand("/dev/fb-remote", panelTouchedOnce());
            WebClient client = new WebClient(view.address());
            assertEquals(204, client.send(client.post("input", "down 3 4\nup 3 4\n")).status);
            List<String> got = new ArrayList<>();
            for (int i = 0; i < 1000 && got.size() < 3; i++) {
                List<TouchEvent> read = new ArrayList<>();
                merged.read(20, read);
                for (TouchEvent e : read) got.add(e.getType() + " " + e.getId() + " " + e.getX() + "," + e.getY());
            }
            got.sort(null);
            assertEquals(List.of("PRESS 0 7,8", "PRESS 1000 3,4", "RELEASE 1000 3,4"), got);
        } finally {
            view.close();
        }
    }

    @Test
    void closingTheDeviceEndsItsStreamsAndStopsListening() throws Exception {
        WebClient client;
        FrameBuffer fb = watched("dummy_8x2");
        try {
            client = client(fb);
            WebClient.Stream stream = client.new Stream(8, 2);
            stream.until(0);
            fb.close();
            InputStream in = stream.in;
            // The stream ends: messages already on their way, then the end.
            assertThrows(IOException.class, () -> {
                while (true) stream.next();
            });
            in.close();
        } finally {
            fb.close();
        }
        assertThrows(ConnectException.class, () -> new Socket(client.host, client.port).close());
        assertEquals(null, WebView.find("dummy_8x2"));
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("piframebuffer web view")) assertTrue(t.isDaemon(), t.getName());
        }
    }

    @Test
    void theFormsOfThePropertiesAndWhatTheyRefuse() throws Exception {
        System.setProperty(FrameBuffer.VIEW_PROPERTY, "web:127.0.0.1:0");
        try (FrameBuffer fb = FrameBuffer.open("dummy_4x4")) {
            WebView view = WebView.find("dummy_4x4");
            assertTrue(view.address().matches("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/"), view.address());
            assertTrue(view.isTouchable(), "a dummy's mirror takes touches");
            assertTrue(view.announcement().contains("ssh -L " + view.port() + ":localhost:" + view.port()), view.announcement());
        }
        for (String form : List.of("web:", "web:x", "web:70000", "web:1.2.3.4:", "webs", "web:8080+tuch", "web:[::1:80")) {
            System.setProperty(FrameBuffer.VIEW_PROPERTY, form);
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> FrameBuffer.open("dummy_4x4"), form);
            assertTrue(e.getMessage().startsWith("-D" + FrameBuffer.VIEW_PROPERTY + "=" + form + " is not a web view"),
                    e.getMessage());
        }
        System.clearProperty(FrameBuffer.VIEW_PROPERTY);
        WebView first = WebView.open("taken", 4, 4, "web", false);
        try {
            System.setProperty(FrameBuffer.DUMMY_PROPERTY, "web:" + first.port());
            FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open("dummy_4x4"));
            assertTrue(e.getMessage().startsWith("cannot show dummy_4x4 in a browser: cannot listen on loopback port "
                    + first.port()), e.getMessage());
        } finally {
            first.close();
        }
    }

    private static void waitFor(java.util.function.BooleanSupplier done, String what) throws InterruptedException {
        for (int i = 0; i < 3000 && !done.getAsBoolean(); i++) Thread.sleep(10);
        assertTrue(done.getAsBoolean(), what);
    }
}
