package org.zarvo.pi.framebuffer;

/**
 * Run in a child JVM: opens each name given, pushes one frame with a white first pixel to what opened and closes it. The
 * library's own messages go to the process's stdout and stderr; the probe reports what it got
 * on stderr only, one line per name, so stdout holds nothing but the library's text.
 */
public final class NativeProbe {
    public static void main(String[] args) {
        for (String name : args) {
            try (FrameBuffer fb = FrameBuffer.open(name)) {
                int[] frame = new int[fb.getWidth() * fb.getHeight()];
                if (frame.length > 0) frame[0] = 0x00FFFFFF;
                boolean changed = fb.update(frame);
                System.err.println("opened " + name + " changed=" + changed);
            } catch (FrameBufferException e) {
                System.err.println("code " + e.getErrorCode());
            } catch (Exception e) {
                System.err.println("error " + e);
            }
        }
    }
}
