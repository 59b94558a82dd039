package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.zarvo.pi.framebuffer.FakeSystem;
import org.zarvo.pi.framebuffer.WebClient;
import org.zarvo.pi.framebuffer.web.WebView;

/** view on a file standing in for a framebuffer node that another program draws on. */
class ViewCommandTest {

    private static final int W = 40;
    private static final int H = 30;

    @TempDir
    Path dir;

    private static void put(byte[] memory, int x, int y, int word) {
        memory[2 * (y * W + x)] = (byte) word;
        memory[2 * (y * W + x) + 1] = (byte) (word >> 8);
    }

    /** The 5-6-5 word as the page shows it. */
    private static int shown(int word) {
        int r = word >>> 11;
        int g = word >>> 5 & 0x3F;
        int b = word & 0x1F;
        return (r << 3 | r >>> 2) << 16 | (g << 2 | g >>> 4) << 8 | (b << 3 | b >>> 2);
    }

    @Test
    void whatAnotherProgramDrawsOnTheNodeReachesTheBrowserAsTheRectangleThatChanged() throws Exception {
        byte[] memory = new byte[W * H * 2];
        for (int i = 0; i < W * H; i++) put(memory, i % W, i / W, i * 37 & 0xFFFF);
        FakeSystem system = new FakeSystem(dir.resolve("system"));
        system.framebuffer(1, "fb_test", W, H, 16, memory);
        Path node = system.path("/dev/fb1");
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        CompletableFuture<Integer> running = CompletableFuture.supplyAsync(() -> {
            try (PrintStream out = new PrintStream(said, true, StandardCharsets.UTF_8)) {
                return View.run(List.of(node.toString(), "--rate", "50", "--seconds", "4"), out, system.root);
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        });
        WebView view = null;
        for (int i = 0; i < 2000 && view == null; i++) {
            view = WebView.find(node.toString());
            if (view == null) Thread.sleep(5);
        }
        assertTrue(view != null, "the view opened: " + said);
        assertTrue(!view.isTouchable(), "view is look-only");
        WebClient client = new WebClient(view.address());
        try (WebClient.Stream stream = client.new Stream(W, H)) {
            stream.until(1);
            int[] expected = new int[W * H];
            for (int i = 0; i < W * H; i++) expected[i] = shown(i * 37 & 0xFFFF);
            assertArrayEquals(expected, stream.shown);
            for (int y = 10; y < 14; y++) {
                for (int x = 20; x < 25; x++) {
                    put(memory, x, y, 0xF81F);
                    expected[y * W + x] = shown(0xF81F);
                }
            }
            Files.write(node, memory);
            for (int i = 0; i < 1000 && !java.util.Arrays.equals(expected, stream.shown); i++) stream.next();
            assertArrayEquals(expected, stream.shown);
            assertArrayEquals(new int[] {20, 10, 5, 4}, stream.last, "only the rectangle that changed");
        }
        assertEquals(0, running.get(60, TimeUnit.SECONDS), said.toString());
        assertTrue(said.toString().startsWith("viewing " + node + " (40x30, 16 bpp) at most 50 times a second for 4 s"), said.toString());
        assertNull(WebView.find(node.toString()), "the view closes with the command");
    }

    @Test
    void paintWithWebTakesThePagesPointerAsTheDummysFinger() throws Exception {
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        try {
            CompletableFuture<Integer> running = CompletableFuture.supplyAsync(() -> {
                try (PrintStream out = new PrintStream(said, true, StandardCharsets.UTF_8)) {
                    return Paint.run(List.of("dummy_64x40", "--web", "0", "--seconds", "3"), out, Startup.AS_GIVEN);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            WebView view = null;
            for (int i = 0; i < 2000 && (view == null || !said.toString().startsWith("painting")); i++) {
                view = WebView.find("dummy_64x40");
                Thread.sleep(5);
            }
            assertTrue(view != null && view.isTouchable(), "a touchable view: " + said);
            WebClient client = new WebClient(view.address());
            assertEquals(204, client.send(client.post("input", "down 3 4\nmove 20 30\nup 20 30\n")).status);
            assertEquals(0, running.get(60, TimeUnit.SECONDS), said.toString());
            assertTrue(said.toString().contains("\n1 stroke(s) painted\n"), said.toString());
        } finally {
            System.clearProperty(org.zarvo.pi.framebuffer.FrameBuffer.DUMMY_PROPERTY);
        }
    }
}
