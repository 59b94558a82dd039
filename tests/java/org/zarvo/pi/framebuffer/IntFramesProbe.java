package org.zarvo.pi.framebuffer;

/**
 * Run in a child JVM: what a headless board's program does, int[] frames on a dummy and no
 * image. It names nothing of AWT, so that the runtime it runs on needs nothing but java.base.
 */
public final class IntFramesProbe {
    public static void main(String[] args) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_8x4")) {
            int[] frame = new int[fb.getWidth() * fb.getHeight()];
            frame[5] = 0x00FF8000;
            boolean first = fb.update(frame);
            boolean again = fb.update(frame);
            boolean shorter = fb.update(new int[] {1});
            System.out.println(fb.getDeviceName() + ": changed " + first + ", again " + again + ", shorter " + shorter);
        }
    }
}
