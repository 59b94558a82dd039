package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The six natives as the JVM binds them, without the wrapper's checks in front. */
class NativeEntryPointsTest {

    @BeforeAll
    static void loadLibrary() throws Exception {
        try {
            FrameBuffer.open("dummy_1x1").close();
        } catch (Exception e) {
            throw new AssertionError("the library does not load", e);
        }
    }

    private static Object call(String name, Class<?>[] types, Object... args) {
        try {
            Method method = FrameBuffer.class.getDeclaredMethod(name, types);
            method.setAccessible(true);
            return method.invoke(null, args);
        } catch (InvocationTargetException e) {
            throw new AssertionError(name + " threw", e.getCause());
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(e);
        }
    }

    static long openDevice(String name) {
        return (Long) call("openDevice", new Class<?>[] {String.class}, name);
    }

    static void closeDevice(long handle) {
        call("closeDevice", new Class<?>[] {long.class}, handle);
    }

    static int width(long handle) {
        return (Integer) call("getDeviceWidth", new Class<?>[] {long.class}, handle);
    }

    static int height(long handle) {
        return (Integer) call("getDeviceHeight", new Class<?>[] {long.class}, handle);
    }

    static int depth(long handle) {
        return (Integer) call("getDeviceBitsPerPixel", new Class<?>[] {long.class}, handle);
    }

    static boolean update(long handle, int[] pixels) {
        return (Boolean) call("updateDeviceBuffer", new Class<?>[] {long.class, int[].class}, handle, pixels);
    }

    @Test
    void dummyHandleLivesFromOpenToCloseAndReadsZeroAfterwards() {
        long handle = openDevice("dummy_320x240");
        assertTrue(handle < 1 || handle > 4, "a handle is never an error code: " + handle);
        assertEquals(320, width(handle));
        assertEquals(240, height(handle));
        assertEquals(0, depth(handle));
        int[] frame = new int[320 * 240];
        frame[320 * 240 - 1] = 5;
        assertTrue(update(handle, frame));
        assertFalse(update(handle, frame));
        assertFalse(update(handle, null), "a missing array is an empty frame");
        assertTrue(update(handle, new int[320 * 240 + 100]), "pixels past the frame are ignored");

        closeDevice(handle);
        assertEquals(0, width(handle));
        assertEquals(0, height(handle));
        assertEquals(0, depth(handle));
        assertFalse(update(handle, frame), "a closed handle changes nothing");
        closeDevice(handle);
        assertEquals(0, width(handle));
    }

    @ParameterizedTest
    @ValueSource(longs = {0, 1, 2, 3, 4})
    void valuesThatAreNeverHandlesReadAsAnEmptyDevice(long notAHandle) {
        assertEquals(0, width(notAHandle));
        assertEquals(0, height(notAHandle));
        assertEquals(0, depth(notAHandle));
        assertFalse(update(notAHandle, new int[16]));
        closeDevice(notAHandle);
    }

    @Test
    void openReturnsTheErrorCodesInPlaceOfAHandle() {
        assertEquals(1L, openDevice("/no/such/device"));
        assertEquals(1L, openDevice("/dummy_320x240"));
        assertEquals(2L, openDevice("/dev/null"));
        assertEquals(1L, openDevice("dummy_10x-1"));
        assertEquals(1L, openDevice(null), "a null name is refused, not dereferenced");
    }

    @Test
    void namesAreTakenAsModifiedUtf8() {
        long handle = openDevice("dummy_3x2\u00e9\u0000tail");
        assertEquals(3, width(handle));
        assertEquals(2, height(handle));
        closeDevice(handle);
        assertEquals(1L, openDevice("/no/such/\u00e9\u0000"));
    }
}
