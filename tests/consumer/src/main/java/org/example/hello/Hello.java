package org.example.hello;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import org.zarvo.pi.framebuffer.FrameBuffer;

/** A program of a user of the library: it knows the library only through Maven. */
public final class Hello {
    public static void main(String[] args) throws Exception {
        try (FrameBuffer fb = FrameBuffer.open("dummy_64x48")) {
            BufferedImage image = new BufferedImage(fb.getWidth(), fb.getHeight(), BufferedImage.TYPE_INT_RGB);
            Graphics2D g = image.createGraphics();
            g.setColor(Color.ORANGE);
            g.fillRect(8, 8, 16, 16);
            g.dispose();
            boolean changed = fb.update(image);
            boolean again = fb.update(image);
            System.out.println("hello: " + fb.getDeviceName() + " " + fb.getWidth() + "x" + fb.getHeight()
                    + ", first frame changed " + changed + ", the same again changed " + again
                    + ", piframebuffer " + FrameBuffer.class.getPackage().getImplementationVersion());
        }
    }
}
