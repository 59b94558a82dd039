package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.Point;
import java.awt.Transparency;
import java.awt.color.ColorSpace;
import java.awt.image.BufferedImage;
import java.awt.image.ColorModel;
import java.awt.image.ComponentColorModel;
import java.awt.image.DataBuffer;
import java.awt.image.DataBufferInt;
import java.awt.image.DirectColorModel;
import java.awt.image.Raster;
import java.awt.image.SinglePixelPackedSampleModel;
import java.awt.image.WritableRaster;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Images of every kind reach the device as the frame they show. */
class ImageFramesTest {

    private static final int W = 5;
    private static final int H = 3;
    /** Colours every type holds exactly: each channel 0 or 0xFF. */
    private static final int[] COLOURS = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0};
    /** The colours a grey or two-level image holds exactly. */
    private static final int[] GREYS = {0xFFFFFF, 0};

    /** An image, the frame the device must then hold, and what the case is. */
    static Arguments image(String name, BufferedImage image, int[] frame) {
        return Arguments.of(name, image, frame);
    }

    static Stream<Arguments> everyKindOfImage() {
        List<Arguments> cases = new ArrayList<>();
        String[][] types = {
            {"TYPE_INT_RGB", "colour"}, {"TYPE_INT_ARGB", "colour"}, {"TYPE_INT_ARGB_PRE", "colour"},
            {"TYPE_INT_BGR", "colour"}, {"TYPE_3BYTE_BGR", "colour"}, {"TYPE_4BYTE_ABGR", "colour"},
            {"TYPE_4BYTE_ABGR_PRE", "colour"}, {"TYPE_USHORT_565_RGB", "colour"}, {"TYPE_USHORT_555_RGB", "colour"},
            {"TYPE_BYTE_INDEXED", "colour"}, {"TYPE_BYTE_GRAY", "grey"}, {"TYPE_USHORT_GRAY", "grey"},
            {"TYPE_BYTE_BINARY", "grey"},
        };
        for (String[] type : types) {
            BufferedImage image = new BufferedImage(W, H, typeNamed(type[0]));
            int[] colours = type[1].equals("grey") ? GREYS : COLOURS;
            cases.add(image(type[0], image, paint(image, colours)));
        }

        // What the stored values mean, not what getRGB makes of them: a grey JPEG's byte 0x80 is
        // shown as 0x808080 (getRGB reads it as linear grey, 0xBCBCBC); a 5-6-5 word is widened
        // as the panel's own pixels are; a premultiplied half-transparent red is full red.
        BufferedImage grey = new BufferedImage(W, H, BufferedImage.TYPE_BYTE_GRAY);
        grey.getRaster().setSample(2, 1, 0, 0x80);
        cases.add(image("TYPE_BYTE_GRAY, a stored mid grey", grey, frameWith(2, 1, 0x808080, 0)));
        BufferedImage words = new BufferedImage(W, H, BufferedImage.TYPE_USHORT_565_RGB);
        words.getRaster().setDataElements(4, 2, new short[] {(short) 0x8410});
        cases.add(image("TYPE_USHORT_565_RGB, a stored word", words, frameWith(4, 2, 0x848284, 0)));
        BufferedImage premultiplied = new BufferedImage(W, H, BufferedImage.TYPE_INT_ARGB_PRE);
        premultiplied.setRGB(0, 0, 0x80FF0000);
        int[] halfRed = frameWith(0, 0, 0x80FF0000, 0);
        cases.add(image("TYPE_INT_ARGB_PRE, a half-transparent pixel", premultiplied, halfRed));

        BufferedImage large = new BufferedImage(W + 3, H + 2, BufferedImage.TYPE_INT_RGB);
        int[] inside = paintWindow(large, 2, 1);
        cases.add(image("sub-image inside a larger TYPE_INT_RGB", large.getSubimage(2, 1, W, H), inside));
        BufferedImage taller = new BufferedImage(W, H * 2, BufferedImage.TYPE_INT_ARGB);
        int[] bottom = paintWindow(taller, 0, H);
        cases.add(image("bottom of a taller TYPE_INT_ARGB", taller.getSubimage(0, H, W, H), bottom));
        BufferedImage top = new BufferedImage(W, H * 2, BufferedImage.TYPE_INT_RGB);
        int[] topFrame = paintWindow(top, 0, 0);
        cases.add(image("top of a taller TYPE_INT_RGB, its rows back to back", top.getSubimage(0, 0, W, H), topFrame));

        BufferedImage wider = new BufferedImage(W * 2, H, BufferedImage.TYPE_INT_RGB);
        int[] left = paintWindow(wider, 0, 0);
        cases.add(image("left of a wider TYPE_INT_RGB, each row skipping part of the array", wider.getSubimage(0, 0, W, H),
                left));
        DirectColorModel argb = (DirectColorModel) ColorModel.getRGBdefault();
        BufferedImage offset = packed(argb, new DataBufferInt(new int[W * H + 4], W * H, 4), W);
        cases.add(image("custom raster: data at an offset", offset, paint(offset, COLOURS)));
        BufferedImage padded = packed(argb, new DataBufferInt(W * 2 * H), W * 2);
        cases.add(image("custom raster: padded rows", padded, paint(padded, COLOURS)));
        BufferedImage longer = packed(argb, new DataBufferInt(W * H + 10), W);
        cases.add(image("custom raster: a larger array", longer, paint(longer, COLOURS)));
        DirectColorModel bgr = new DirectColorModel(24, 0xFF, 0xFF00, 0xFF0000);
        BufferedImage swapped = packed(bgr, new DataBufferInt(W * H), W);
        cases.add(image("custom raster: blue in the high byte", swapped, paint(swapped, COLOURS)));
        BufferedImage greyAlpha = greyWithAlpha();
        cases.add(image("custom colour model: grey with alpha, as ImageIO reads such a PNG", greyAlpha,
                paint(greyAlpha, GREYS)));
        return cases.stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("everyKindOfImage")
    void theDeviceHoldsTheFrameTheImageShows(String name, BufferedImage image, int[] frame) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H)) {
            assertTrue(fb.update(image), "a frame that is not black changes the device");
            // The device holds exactly this frame when pushing it changes nothing.
            assertFalse(fb.update(frame), () -> name + ": the device got " + hex(new ImageFrames("d", W, H)
                    .pixelsOf(image)) + ", not " + hex(frame));
            assertFalse(fb.update(image), "the same image again");
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {BufferedImage.TYPE_INT_RGB, BufferedImage.TYPE_INT_ARGB})
    void anImageOwningItsIntPixelsGoesToTheDeviceWithoutACopy(int type) throws Exception {
        BufferedImage image = new BufferedImage(W, H, type);
        int[] own = ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
        ImageFrames frames = new ImageFrames("dummy_5x3", W, H);
        assertSame(own, frames.pixelsOf(image));
        try (FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H)) {
            BufferedImage created = fb.createImage();
            assertEquals(BufferedImage.TYPE_INT_RGB, created.getType());
            assertEquals(W + "x" + H, created.getWidth() + "x" + created.getHeight());
            assertSame(((DataBufferInt) created.getRaster().getDataBuffer()).getData(),
                    frames.pixelsOf(created));
            Graphics2D g = created.createGraphics();
            g.setColor(Color.RED);
            g.fillRect(1, 1, 2, 2);
            g.dispose();
            assertTrue(fb.update(created));
            assertFalse(fb.update(created));
            created.setRGB(W - 1, H - 1, 0xFF00FF00);
            assertTrue(fb.update(created), "a change made after the first push is seen");
        }
    }

    /** A converted frame is the new image alone: nothing of the last one shows through its transparent pixels. */
    @Test
    void aConvertedFrameReplacesTheLastOneWhole() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H)) {
            BufferedImage red = new BufferedImage(W, H, BufferedImage.TYPE_4BYTE_ABGR);
            BufferedImage clear = new BufferedImage(W, H, BufferedImage.TYPE_4BYTE_ABGR);
            BufferedImage blue = new BufferedImage(W, H, BufferedImage.TYPE_3BYTE_BGR);
            fill(red, 0xFFFF0000);
            fill(blue, 0xFF0000FF);
            assertTrue(fb.update(red));
            assertTrue(fb.update(clear));
            assertFalse(fb.update(new int[W * H]), "a transparent image is a frame of zeros");
            assertTrue(fb.update(blue));
            assertTrue(fb.update(red));
            int[] redFrame = new int[W * H];
            java.util.Arrays.fill(redFrame, 0xFFFF0000);
            assertFalse(fb.update(redFrame), "the alpha image's frame after an opaque one");
        }
    }

    /** The buffer a converted image is drawn into is made once per device, not once per frame. */
    @Test
    void convertedFramesAllocateNoFrameBufferPerUpdate() throws Exception {
        java.lang.management.ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        assumeTrue(threads instanceof com.sun.management.ThreadMXBean, "this JVM does not count allocated bytes");
        com.sun.management.ThreadMXBean counting = (com.sun.management.ThreadMXBean) threads;
        assumeTrue(counting.isThreadAllocatedMemorySupported(), "this JVM does not count allocated bytes");
        counting.setThreadAllocatedMemoryEnabled(true);
        int width = 320;
        int height = 240;
        int frameBytes = width * height * Integer.BYTES;
        int updates = 20;
        try (FrameBuffer fb = FrameBuffer.open("dummy_" + width + "x" + height)) {
            for (int type : new int[] {BufferedImage.TYPE_3BYTE_BGR, BufferedImage.TYPE_INT_ARGB_PRE,
                    BufferedImage.TYPE_BYTE_GRAY, BufferedImage.TYPE_USHORT_565_RGB}) {
                BufferedImage[] images = {new BufferedImage(width, height, type), new BufferedImage(width, height, type)};
                fill(images[1], 0xFFFFFFFF);
                for (int i = 0; i < 4; i++) fb.update(images[i & 1]);
                long before = counting.getThreadAllocatedBytes(Thread.currentThread().getId());
                for (int i = 0; i < updates; i++) assertTrue(fb.update(images[i & 1]));
                long allocated = counting.getThreadAllocatedBytes(Thread.currentThread().getId()) - before;
                assertTrue(allocated < frameBytes, "type " + type + ": " + updates + " updates allocated "
                        + allocated + " bytes, a frame is " + frameBytes);
            }
        }
    }

    private static int typeNamed(String name) {
        try {
            return BufferedImage.class.getField(name).getInt(null);
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(name, e);
        }
    }

    /** Paints a pattern of the colours, opaque, and returns the frame it shows. */
    private static int[] paint(BufferedImage image, int[] colours) {
        boolean alpha = image.getColorModel().hasAlpha();
        int[] frame = new int[W * H];
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                int colour = colours[(x + 2 * y) % colours.length];
                image.setRGB(x, y, 0xFF000000 | colour);
                frame[y * W + x] = alpha ? 0xFF000000 | colour : colour;
            }
        }
        return frame;
    }

    /** Paints the window of a larger image at (left, top); returns the frame the window shows. */
    private static int[] paintWindow(BufferedImage image, int left, int top) {
        fill(image, 0xFF808080);
        return paint(image.getSubimage(left, top, W, H), COLOURS);
    }

    private static int[] frameWith(int x, int y, int pixel, int rest) {
        int[] frame = new int[W * H];
        java.util.Arrays.fill(frame, rest);
        frame[y * W + x] = pixel;
        return frame;
    }

    private static void fill(BufferedImage image, int argb) {
        for (int y = 0; y < image.getHeight(); y++) {
            for (int x = 0; x < image.getWidth(); x++) image.setRGB(x, y, argb);
        }
    }

    private static BufferedImage packed(DirectColorModel model, DataBufferInt data, int scanline) {
        SinglePixelPackedSampleModel sampleModel =
                new SinglePixelPackedSampleModel(DataBuffer.TYPE_INT, W, H, scanline, model.getMasks());
        WritableRaster raster = Raster.createWritableRaster(sampleModel, data, new Point(0, 0));
        return new BufferedImage(model, raster, false, null);
    }

    /** What ImageIO reads from a grey PNG with alpha: an image of no predefined type. */
    private static BufferedImage greyWithAlpha() {
        ColorModel model = new ComponentColorModel(ColorSpace.getInstance(ColorSpace.CS_GRAY), true, false,
                Transparency.TRANSLUCENT, DataBuffer.TYPE_BYTE);
        return new BufferedImage(model, model.createCompatibleWritableRaster(W, H), false, null);
    }

    private static String hex(int[] frame) {
        StringBuilder text = new StringBuilder("[");
        for (int pixel : frame) text.append(text.length() > 1 ? " " : "").append(String.format("%08x", pixel));
        return text.append("]").toString();
    }
}
