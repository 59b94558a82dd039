package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class FrameBufferTest {

    /**
     * After each update the program is told its cost: the changed box, the bytes a panel would be
     * sent for it (a dummy counts the box at 2 bytes a pixel, as a card sends it), and with a bus
     * clock the frame rate the bus allows; an unchanged frame costs nothing.
     */
    @Test
    void eachUpdateSaysWhatItCost() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_320x240@32MHz")) {
            assertEquals("dummy_320x240", fb.getDeviceName());
            assertFalse(fb.getLastFrameCost().isChanged(), "before any update");
            int[] frame = new int[320 * 240];
            Arrays.fill(frame, 0x336699);
            fb.update(frame);
            FrameCost full = fb.getLastFrameCost();
            assertEquals("0,0 320x240 153600 MEMORY 32000000", describe(full));
            assertEquals(32e6 / (8 * 153600.0), full.getBusFramesPerSecond(), 1e-9);
            assertEquals(38.4, full.getBusMillis(), 1e-9);
            assertTrue(full.getUpdateNanos() > 0);
            for (int y = 50; y < 114; y++) Arrays.fill(frame, y * 320 + 100, y * 320 + 164, 0xffffff);
            frame[113 * 320 + 100] = 0x336699;  // the box is the sprite's all the same
            fb.update(frame);
            assertEquals("100,50 64x64 8192 MEMORY 32000000", describe(fb.getLastFrameCost()));
            fb.update(frame.clone());
            FrameCost none = fb.getLastFrameCost();
            assertEquals("0,0 0x0 0 NONE 32000000", describe(none));
            assertEquals(Double.POSITIVE_INFINITY, none.getBusFramesPerSecond());
            fb.close();
            assertThrows(IllegalStateException.class, fb::getLastFrameCost);
        }
        try {
            System.setProperty(FrameBuffer.BUS_MHZ_PROPERTY, "62.5");
            try (FrameBuffer fb = FrameBuffer.open("dummy_32x24")) {
                fb.update(new int[32 * 24]);
                assertEquals(62_500_000L, fb.getLastFrameCost().getBusHz());
            }
        } finally {
            System.clearProperty(FrameBuffer.BUS_MHZ_PROPERTY);
        }
        try (FrameBuffer fb = FrameBuffer.open("dummy_32x24")) {
            fb.update(new int[] {1});
            FrameCost one = fb.getLastFrameCost();
            assertEquals("0,0 1x1 2 MEMORY 0", describe(one));
            assertTrue(Double.isNaN(one.getBusFramesPerSecond()), "no bus clock known");
        }
    }

    private static String describe(FrameCost cost) {
        return cost.getX() + "," + cost.getY() + " " + cost.getWidth() + "x" + cost.getHeight() + " "
                + cost.getPanelBytes() + " " + cost.getDelivery() + " " + cost.getBusHz();
    }

    @ParameterizedTest
    @CsvSource({"dummy_320x240, 320, 240", "dummy_1x1, 1, 1", "dummy_0640x0480, 640, 480"})
    void dummyDevicesReportTheSizeOfTheirName(String name, int width, int height) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open(name)) {
            assertEquals(name, fb.getDeviceName());
            assertEquals(width, fb.getWidth());
            assertEquals(height, fb.getHeight());
            assertEquals(0, fb.getBitsPerPixel());
            assertTrue(fb.isDummy());
            assertTrue(fb.isDrawable(), "a dummy takes frames");
        }
    }

    /** The Java API refuses these names (see DeviceNameTest); the native library still reads them as dummies. */
    @ParameterizedTest
    @CsvSource({"dummy_640, 640, 0", "dummy_320X240, 320, 0", "fb0, 0, 0"})
    void theNativeReadsAnyOtherNameAsADummyOfTheSizeItGives(String name, int width, int height) {
        long handle = NativeEntryPointsTest.openDevice(name);
        try {
            assertEquals(width, NativeEntryPointsTest.width(handle));
            assertEquals(height, NativeEntryPointsTest.height(handle));
            assertEquals(0, NativeEntryPointsTest.depth(handle));
        } finally {
            NativeEntryPointsTest.closeDevice(handle);
        }
    }

    @Test
    void updateReportsWhetherAnyPixelChanged() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_4x2")) {
            int[] frame = new int[8];
            assertFalse(fb.update(frame), "the first last frame is black");
            frame[7] = 0x00FFFFFF;
            assertTrue(fb.update(frame));
            assertFalse(fb.update(frame.clone()), "the same pixels again");
            frame[7] = 0xFFFFFFFF;
            assertTrue(fb.update(frame), "the alpha byte takes part in the comparison");
            assertTrue(fb.update(new int[] {1}), "a shorter frame updates its first pixels");
            assertFalse(fb.update(new int[0]));
        }
    }

    @Test
    void devicesKeepTheirOwnLastFrame() throws Exception {
        try (FrameBuffer a = FrameBuffer.open("dummy_2x2"); FrameBuffer b = FrameBuffer.open("dummy_2x2")) {
            int[] frame = {1, 2, 3, 4};
            assertTrue(a.update(frame));
            assertTrue(b.update(frame), "b has not seen the frame that a was given");
            assertFalse(a.update(frame));
        }
    }

    @Test
    void framesLargerThanTheDeviceOrMissingAreRefused() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_4x2")) {
            assertThrows(IllegalArgumentException.class, () -> fb.update(new int[9]));
            assertThrows(NullPointerException.class, () -> fb.update((int[]) null));
            assertThrows(NullPointerException.class, () -> fb.update((BufferedImage) null));
        }
    }

    @Test
    void closeIsIdempotentAndUseAfterCloseFailsClearly() throws Exception {
        FrameBuffer fb = FrameBuffer.open("dummy_4x2");
        assertFalse(fb.isClosed());
        fb.close();
        fb.close();
        assertTrue(fb.isClosed());
        // Closed comes first: an argument that would be refused on an open device does not hide it.
        for (Runnable use : Arrays.<Runnable>asList(
                () -> fb.update(new int[8]),
                () -> fb.update(new int[9]),
                () -> fb.update(new BufferedImage(4, 2, BufferedImage.TYPE_INT_RGB)),
                () -> fb.update(new BufferedImage(4, 2, BufferedImage.TYPE_3BYTE_BGR)),
                () -> fb.update(new BufferedImage(5, 2, BufferedImage.TYPE_INT_RGB)),
                () -> fb.update(new BufferedImage(4, 4, BufferedImage.TYPE_INT_RGB).getSubimage(0, 0, 4, 2)),
                fb::createImage, fb::getWidth, fb::getHeight, fb::getBitsPerPixel, fb::isDummy, fb::isDrawable)) {
            IllegalStateException e = assertThrows(IllegalStateException.class, use::run);
            assertTrue(e.getMessage().contains("dummy_4x2"), e.getMessage());
        }
    }

    @Test
    void openFailuresBecomeExceptionsNamingTheDeviceAndTheFailure() {
        FrameBufferException missing = assertThrows(FrameBufferException.class,
                () -> FrameBuffer.open("/no/such/fb9"));
        assertEquals(FrameBufferException.CANNOT_OPEN, missing.getErrorCode());
        assertTrue(missing.getMessage().contains("/no/such/fb9"), missing.getMessage());

        FrameBufferException notFb = assertThrows(FrameBufferException.class, () -> FrameBuffer.open("/dev/null"));
        assertEquals(FrameBufferException.NO_FIXED_INFO, notFb.getErrorCode());
        assertTrue(notFb.getMessage().contains("/dev/null is not a framebuffer device"), notFb.getMessage());

        FrameBufferException badSize = assertThrows(FrameBufferException.class,
                () -> FrameBuffer.open("dummy_65536x16384"));
        assertEquals(FrameBufferException.CANNOT_OPEN, badSize.getErrorCode());
        assertEquals("dummy_65536x16384", badSize.getDeviceName());

        assertThrows(NullPointerException.class, () -> FrameBuffer.open((String) null));
    }

    @Test
    void aListedFramebufferOpensByItsNodesPath(@TempDir Path root) {
        new FakeSystem(root).framebuffer(1, "fb_ili9341", 4, 2, 16, new byte[16]);
        FrameBufferInfo listed = FrameBufferInfo.list(root).get(0);
        // The fake node is a plain file: the refusal shows which path was opened.
        FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open(listed));
        assertEquals(listed.getPath(), e.getDeviceName());
        assertEquals(FrameBufferException.NO_FIXED_INFO, e.getErrorCode());
        NullPointerException none = assertThrows(NullPointerException.class,
                () -> FrameBuffer.open((FrameBufferInfo) null));
        assertEquals("device", none.getMessage());
    }

    @Test
    void callsOnASharedInstanceEndCleanlyWhenAnotherThreadCloses() throws Exception {
        FrameBuffer fb = FrameBuffer.open("dummy_64x64");
        int[] a = new int[64 * 64];
        int[] b = new int[64 * 64];
        Arrays.fill(b, 0x00336699);
        Thread[] threads = new Thread[4];
        int[] closedSeen = new int[threads.length];
        for (int t = 0; t < threads.length; t++) {
            int index = t;
            threads[t] = new Thread(() -> {
                for (int i = 0; i < 100_000; i++) {
                    try {
                        fb.update(i % 2 == 0 ? a : b);
                    } catch (IllegalStateException e) {
                        closedSeen[index]++;
                        return;
                    }
                }
            });
            threads[t].start();
        }
        Thread.sleep(20);
        fb.close();
        for (Thread thread : threads) thread.join();
        assertTrue(fb.isClosed());
        for (int t = 0; t < threads.length; t++) {
            assertTrue(closedSeen[t] <= 1);
        }
    }
}
