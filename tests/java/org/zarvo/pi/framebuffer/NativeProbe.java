package org.zarvo.pi.framebuffer;

/**
 * Run in a child JVM: opens each name given with the open native itself (past the Java API's name
 * checks), pushes one frame with a white first pixel to what opened and closes it. The library's
 * own messages go to the process's stdout and stderr; the probe reports what it got on stderr
 * only, one line per name, so stdout holds nothing but the library's text.
 */
public final class NativeProbe {
    public static void main(String[] args) throws Exception {
        FrameBuffer.open("dummy_1x1").close();  // loads the library, silently
        for (String name : args) {
            long handle = NativeEntryPointsTest.openDevice(name);
            if (handle >= 1 && handle <= 4) {
                System.err.println("code " + handle);
                continue;
            }
            int[] frame = new int[NativeEntryPointsTest.width(handle) * NativeEntryPointsTest.height(handle)];
            if (frame.length > 0) frame[0] = 0x00FFFFFF;
            boolean changed = NativeEntryPointsTest.update(handle, frame);
            NativeEntryPointsTest.closeDevice(handle);
            System.err.println("opened " + name + " changed=" + changed);
        }
    }
}
