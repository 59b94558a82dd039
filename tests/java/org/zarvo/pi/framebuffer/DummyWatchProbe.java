package org.zarvo.pi.framebuffer;

/**
 * Run in a child JVM: opens each dummy named, pushes a frame, the same frame again and a changed
 * one, and prints on standard output how many of the three updates changed, so a test sees that
 * the frames went on whatever the watching printed on standard error. With -Dprobe.images=true
 * the frames are images drawn through Java2D, as most programs push them.
 */
public final class DummyWatchProbe {
    public static void main(String[] args) throws Exception {
        for (String name : args) {
            try (FrameBuffer fb = FrameBuffer.open(name)) {
                int changed = Boolean.getBoolean("probe.images") ? Drawn.push(fb) : pushInts(fb);
                System.out.println(name + " changed " + changed + " of 3");
            }
        }
    }

    private static int pushInts(FrameBuffer fb) {
        int[] frame = new int[fb.getWidth() * fb.getHeight()];
        java.util.Arrays.fill(frame, 0x00336699);
        int changed = 0;
        if (fb.update(frame)) changed++;
        if (fb.update(frame)) changed++;
        frame[0] = 0x00FFFFFF;
        if (fb.update(frame)) changed++;
        return changed;
    }

    /** Apart, so that the int[] probe loads no class of AWT. */
    private static final class Drawn {
        static int push(FrameBuffer fb) {
            java.awt.image.BufferedImage image = fb.createImage();
            java.awt.Graphics2D g = image.createGraphics();
            g.setColor(new java.awt.Color(0x336699));
            g.fillRect(0, 0, fb.getWidth(), fb.getHeight());
            int changed = 0;
            if (fb.update(image)) changed++;
            if (fb.update(image)) changed++;
            g.setColor(java.awt.Color.WHITE);
            g.fillRect(0, 0, 1, 1);
            g.dispose();
            if (fb.update(image)) changed++;
            return changed;
        }
    }
}
