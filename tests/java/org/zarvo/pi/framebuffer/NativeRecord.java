package org.zarvo.pi.framebuffer;

import java.lang.reflect.Field;
import java.lang.reflect.Method;

/**
 * Reaches into the record behind a dummy handle to give it a depth that only hardware reports
 * (32 on an HDMI framebuffer), so that the paths for undrivable devices run on any machine. The
 * record is found by its geometry, not by a fixed offset, so the helper holds on 32 and 64 bits.
 */
final class NativeRecord {
    private static final int FIELDS_SEARCHED = 16;

    private NativeRecord() {}

    /** Sets the depth of a dummy record opened with a width and height found nowhere else in it. */
    static void setDepth(long handle, int width, int height, int depth) {
        long depthAddress = depthAddress(handle, width, height);
        call("putInt", new Class<?>[] {long.class, int.class}, depthAddress, depth);
    }

    private static long depthAddress(long handle, int width, int height) {
        for (int i = 0; i + 2 < FIELDS_SEARCHED; i++) {
            long at = handle + 4L * i;
            if (intAt(at) == width && intAt(at + 4) == height) return at + 8;  // width, height, bitsPerPixel
        }
        throw new AssertionError("no width " + width + " and height " + height + " in the record at " + handle);
    }

    private static int intAt(long address) {
        return (Integer) call("getInt", new Class<?>[] {long.class}, address);
    }

    private static Object call(String name, Class<?>[] types, Object... args) {
        try {
            Class<?> unsafeClass = Class.forName("sun.misc.Unsafe");
            Field field = unsafeClass.getDeclaredField("theUnsafe");
            field.setAccessible(true);
            Method method = unsafeClass.getMethod(name, types);
            return method.invoke(field.get(null), args);
        } catch (ReflectiveOperationException e) {
            throw new AssertionError("sun.misc.Unsafe is needed to prepare the record", e);
        }
    }
}
