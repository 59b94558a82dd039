package org.zarvo.pi.framebuffer;

/**
 * Run in a child JVM: opens each dummy named, pushes a frame, the same frame again and a changed
 * one, and prints on standard output how many of the three updates changed, so a test sees that
 * the frames went on whatever the watching printed on standard error.
 */
public final class DummyWatchProbe {
    public static void main(String[] args) throws Exception {
        for (String name : args) {
            try (FrameBuffer fb = FrameBuffer.open(name)) {
                int[] frame = new int[fb.getWidth() * fb.getHeight()];
                java.util.Arrays.fill(frame, 0x00336699);
                int changed = 0;
                if (fb.update(frame)) changed++;
                if (fb.update(frame)) changed++;
                frame[0] = 0x00FFFFFF;
                if (fb.update(frame)) changed++;
                System.out.println(name + " changed " + changed + " of 3");
            }
        }
    }
}
