package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** What callers get wrong, through the Java API and straight into the natives: the JVM must survive each. */
class BadInputTest {

    private static final int W = 5;
    private static final int H = 3;

    @Test
    void arraysOfEveryLengthAroundTheFrameUpdateTheirPixelsOrAreRefusedWithoutEffect() throws Exception {
        for (int length = 0; length <= W * H + 5; length++) {
            try (FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H)) {
                int[] base = new int[W * H];
                Arrays.fill(base, 7);
                assertTrue(fb.update(base));
                int[] frame = new int[length];
                Arrays.fill(frame, 9);
                if (length <= W * H) {
                    assertEquals(length > 0, fb.update(frame), "length " + length);
                    assertEquals(length > 0, fb.update(base), "the first " + length + " pixels were kept");
                } else {
                    int tooLong = length;
                    IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> fb.update(frame));
                    assertTrue(e.getMessage().contains(tooLong + " pixels"), e.getMessage());
                    assertFalse(fb.update(base), "a refused frame must leave the last frame alone");
                }
            }
        }
    }

    /** Names the Java API refuses (DeviceNameTest), given to the native, which opens a dummy without pixels. */
    @ParameterizedTest
    @CsvSource({"dummy_640", "dummy_0x0", "fb0", "''"})
    void devicesWithoutPixelsIgnoreEveryPixel(String name) {
        long handle = NativeEntryPointsTest.openDevice(name);
        try {
            assertEquals(0, NativeEntryPointsTest.width(handle) * NativeEntryPointsTest.height(handle));
            assertFalse(NativeEntryPointsTest.update(handle, new int[0]));
            assertFalse(NativeEntryPointsTest.update(handle, new int[] {0x00FFFFFF}), "a pixel past the frame");
        } finally {
            NativeEntryPointsTest.closeDevice(handle);
        }
    }

    @Test
    void theNativeIgnoresPixelsPastTheFrameAtEveryLength() {
        long handle = NativeEntryPointsTest.openDevice("dummy_" + W + "x" + H);
        try {
            for (int length = 0; length <= W * H + 5; length++) {
                int[] frame = new int[length];
                Arrays.fill(frame, length + 1);
                assertEquals(length > 0, NativeEntryPointsTest.update(handle, frame), "length " + length);
                int[] kept = Arrays.copyOf(frame, Math.min(length, W * H));
                assertFalse(NativeEntryPointsTest.update(handle, kept), "the frame's own pixels were kept");
            }
        } finally {
            NativeEntryPointsTest.closeDevice(handle);
        }
    }

    /** Images that are not the device's own size, of a type pushed as it is and of one converted. */
    static Map<String, BufferedImage> imagesThatDoNotFit() {
        Map<String, BufferedImage> images = new LinkedHashMap<>();
        int[][] sizes = {{W - 1, H}, {W + 1, H}, {W, H - 1}, {W, H + 1}, {H, W}, {1, 1}};
        for (int[] size : sizes) {
            for (int type : new int[] {BufferedImage.TYPE_INT_RGB, BufferedImage.TYPE_3BYTE_BGR}) {
                images.put(size[0] + "x" + size[1] + " of type " + type, new BufferedImage(size[0], size[1], type));
            }
        }
        BufferedImage large = new BufferedImage(W * 2, H * 2, BufferedImage.TYPE_INT_ARGB);
        images.put("sub-image of " + H + "x" + W, large.getSubimage(1, 1, H, W));
        return images;
    }

    @Test
    void imagesThatDoNotFitTheDeviceAreRefusedWithAClearException() throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H)) {
            for (Map.Entry<String, BufferedImage> image : imagesThatDoNotFit().entrySet()) {
                // Any other exception (a failed cast, an index out of bounds) would be a fault.
                IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                        () -> fb.update(image.getValue()), image.getKey());
                BufferedImage refused = image.getValue();
                assertTrue(e.getMessage().startsWith("image of " + refused.getWidth() + "x" + refused.getHeight()
                        + " does not match dummy_5x3 (5x3)"), e.getMessage());
            }
            assertFalse(fb.update(new int[W * H]), "a refused image leaves the last frame alone");
            BufferedImage fits = new BufferedImage(W, H, BufferedImage.TYPE_INT_ARGB);
            fits.setRGB(W - 1, H - 1, 0xFF112233);
            assertTrue(fb.update(fits), "the device still takes an image that fits");
        }
    }

    @Test
    void everyUseOfAClosedInstanceFailsWithIllegalStateExceptionAndTheNameSurvives() throws Exception {
        FrameBuffer fb = FrameBuffer.open("dummy_" + W + "x" + H);
        fb.close();
        Runnable[] uses = {
            () -> fb.update(new int[W * H]), () -> fb.update(new int[0]),
            () -> fb.update(new BufferedImage(W, H, BufferedImage.TYPE_INT_RGB)),
            () -> fb.update(new BufferedImage(W, H, BufferedImage.TYPE_BYTE_GRAY)), fb::createImage,
            fb::getWidth, fb::getHeight, fb::getBitsPerPixel, fb::isDummy, fb::isDrawable,
            // Closed comes before every argument check, null included.
            () -> fb.update((int[]) null), () -> fb.update((BufferedImage) null),
        };
        for (int round = 0; round < 3; round++) {
            for (Runnable use : uses) assertThrows(IllegalStateException.class, use::run);
            for (BufferedImage image : imagesThatDoNotFit().values()) {
                assertThrows(IllegalStateException.class, () -> fb.update(image));
            }
            fb.close();
        }
        assertEquals("dummy_5x3", fb.getDeviceName());
        assertTrue(fb.toString().contains("closed"), fb.toString());
    }

    @ParameterizedTest
    @CsvSource({
        "dummy_99999999999999999999x1, 1",
        "dummy_65536x16384, 1",
        "/, 1",
        "/dev/zero, 2",
    })
    void namesThatCannotBeOpenedGiveTheirErrorCode(String name, int code) {
        FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open(name));
        assertEquals(code, e.getErrorCode());
        assertEquals(name, e.getDeviceName());
    }

    @Test
    void oddNamesAreRefusedByTheApiAndOpenInTheNativeAsTheDummyTheirTextGives() throws Exception {
        String[][] cases = {
            {"dummy_\t+3x\n4", "3x4"}, {"dummy_3x4\u0000/dev/fb0", "3x4"}, {"\uD800dummy_3x4", "0x0"},
            {"dummy_3x4\uDFFF\u00e9", "3x4"}, {"x".repeat(100_000), "0x0"}, {"dummy_-2147483648x-2147483648", "-"},
        };
        for (String[] c : cases) {
            String label = c[0].length() > 40 ? "long name" : c[0];
            assertThrows(IllegalArgumentException.class, () -> FrameBuffer.open(c[0]), label);
            long handle = NativeEntryPointsTest.openDevice(c[0]);
            if (c[1].equals("-")) {
                assertEquals(FrameBufferException.CANNOT_OPEN, handle, label);
                continue;
            }
            try {
                assertEquals(c[1], NativeEntryPointsTest.width(handle) + "x" + NativeEntryPointsTest.height(handle), label);
            } finally {
                NativeEntryPointsTest.closeDevice(handle);
            }
        }
        try (FrameBuffer fb = FrameBuffer.open("dummy_00000000003x0004")) {
            assertEquals("3x4", fb.getWidth() + "x" + fb.getHeight(), "leading zeros are still decimal");
        }
        String longPath = "/" + "a".repeat(300);  // longer than a file name may be
        assertEquals(FrameBufferException.CANNOT_OPEN,
                assertThrows(FrameBufferException.class, () -> FrameBuffer.open(longPath)).getErrorCode());
    }

    /** Run in a child JVM: hands the open native a null name, as a class declared by someone else could. */
    public static final class NullNameProbe {
        public static void main(String[] args) throws Exception {
            FrameBuffer.open("dummy_1x1").close();  // loads the library
            System.err.println("code " + NativeEntryPointsTest.openDevice(null));
            long handle = NativeEntryPointsTest.openDevice("dummy_2x2");
            System.err.println("null array changed=" + NativeEntryPointsTest.update(handle, null));
            NativeEntryPointsTest.closeDevice(handle);
        }
    }

    @TempDir
    Path dir;

    @Test
    void theNativesGivenANullNameReturnCodeOneAndSaySo() throws Exception {
        File out = dir.resolve("stdout").toFile();
        File err = dir.resolve("stderr").toFile();
        Process process = new ProcessBuilder(
                System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
                "-cp", System.getProperty("java.class.path"),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                NullNameProbe.class.getName())
                .redirectOutput(out).redirectError(err).start();
        assertTrue(process.waitFor(60, TimeUnit.SECONDS), "probe did not finish");
        String stderr = Files.readString(err.toPath(), StandardCharsets.UTF_8);
        assertEquals(0, process.exitValue(), stderr);
        assertEquals("Error: cannot open framebuffer device without a name.\n",
                Files.readString(out.toPath(), StandardCharsets.UTF_8));
        assertEquals("code 1\nnull array changed=false\n", stderr);
    }
}
