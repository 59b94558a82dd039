package org.zarvo.pi.framebuffer.bench;

/**
 * A 16 bpp device over ordinary memory, updated through the library's own updateDeviceBuffer
 * entry point (see bench/jni/memory_device.cpp).
 */
final class MemoryDevice implements AutoCloseable {
    static final String LIBRARY_PROPERTY = "org.zarvo.pi.framebuffer.bench.library";

    static {
        System.load(System.getProperty(LIBRARY_PROPERTY));
    }

    private final long handle;

    MemoryDevice(int width, int height) {
        handle = create(width, height);
        if (handle == 0) throw new OutOfMemoryError("memory device " + width + "x" + height);
    }

    boolean update(int[] pixels) {
        return update(handle, pixels);
    }

    @Override
    public void close() {
        destroy(handle);
    }

    private static native long create(int width, int height);

    private static native boolean update(long handle, int[] pixels);

    private static native void destroy(long handle);
}
