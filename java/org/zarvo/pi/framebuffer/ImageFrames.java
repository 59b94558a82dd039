package org.zarvo.pi.framebuffer;

import java.awt.AlphaComposite;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.awt.image.ColorModel;
import java.awt.image.DataBufferInt;
import java.awt.image.DirectColorModel;
import java.awt.image.Raster;
import java.awt.image.SinglePixelPackedSampleModel;
import java.awt.image.WritableRaster;

/**
 * The BufferedImage half of {@link FrameBuffer}: it turns an image into the int[] frame the
 * device takes. It lives apart from FrameBuffer so that FrameBuffer's bytecode needs no AWT
 * class to verify: on a runtime without java.desktop (a jlink image of java.base) int[] frames
 * work, and this class is loaded only by a program that pushes an image.
 *
 * <p>One instance per open device, used under the device's lock. Images whose pixel array
 * already is a frame ({@code TYPE_INT_RGB}, {@code TYPE_INT_ARGB}, owning their whole array)
 * go to the device as they are; every other image is drawn by Java2D into a buffer of the
 * device's size that is made at the first such image and then reused: no frame allocates one.
 */
final class ImageFrames {

    private final String deviceName;
    private final int width;
    private final int height;
    /** The converted frame; the targets below draw into it. */
    private int[] converted;
    /** Draws an opaque image into the buffer as into a TYPE_INT_RGB image (top bytes cleared after). */
    private Graphics2D opaqueTarget;
    /** Draws an image with alpha into the buffer: 0xAARRGGBB, not premultiplied, as TYPE_INT_ARGB. */
    private Graphics2D alphaTarget;

    ImageFrames(String deviceName, int width, int height) {
        this.deviceName = deviceName;
        this.width = width;
        this.height = height;
    }

    /** An image of the device's size whose pixel array the device takes without a copy. */
    static BufferedImage createImage(int width, int height) {
        return new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
    }

    /**
     * The frame an image shows: its own pixel array when that is one already, else the buffer
     * with the image drawn into it (the pixels drawing it into a TYPE_INT_RGB image gives, as
     * 0x00RRGGBB, or into a TYPE_INT_ARGB one for an image with alpha).
     */
    int[] pixelsOf(BufferedImage image) {
        if (image.getWidth() != width || image.getHeight() != height) {
            throw new IllegalArgumentException("image of " + image.getWidth() + "x" + image.getHeight()
                    + " does not match " + deviceName + " (" + width + "x" + height + "); draw it into "
                    + "fb.createImage(), which has the device's size");
        }
        int[] own = ownPixels(image);
        if (own != null) return own;
        if (image.getColorModel().hasAlpha()) {
            alphaTarget().drawImage(image, 0, 0, null);
        } else {
            opaqueTarget().drawImage(image, 0, 0, null);
            clearAlphaBytes(converted);
        }
        return converted;
    }

    /**
     * Java2D leaves the top byte of a TYPE_INT_RGB pixel as its drawing loop had it (0xFF from an
     * indexed image's palette or a swap of the bytes of TYPE_INT_BGR), as nothing shows it; the
     * device compares it, and the same picture must compare equal whichever type held it.
     */
    private static void clearAlphaBytes(int[] pixels) {
        for (int i = 0; i < pixels.length; i++) pixels[i] &= 0x00FFFFFF;
    }

    /**
     * The image's own pixel array if it is a frame as it stands: an int per pixel as
     * 0x00RRGGBB or 0xAARRGGBB, and the raster the whole array, not a window into a larger one
     * (starting inside it, skipping part of each row or stopping before its end); else null.
     */
    static int[] ownPixels(BufferedImage image) {
        int type = image.getType();
        if (type != BufferedImage.TYPE_INT_RGB && type != BufferedImage.TYPE_INT_ARGB) return null;
        Raster raster = image.getRaster();
        DataBufferInt buffer = (DataBufferInt) raster.getDataBuffer();
        SinglePixelPackedSampleModel model = (SinglePixelPackedSampleModel) raster.getSampleModel();
        boolean whole = buffer.getNumBanks() == 1 && buffer.getOffset() == 0
                && raster.getSampleModelTranslateX() == 0 && raster.getSampleModelTranslateY() == 0
                && model.getScanlineStride() == raster.getWidth()
                && (long) buffer.getData().length == (long) raster.getWidth() * raster.getHeight();
        return whole ? buffer.getData() : null;
    }

    private Graphics2D opaqueTarget() {
        if (opaqueTarget == null) {
            opaqueTarget = targetOver(buffer(), new DirectColorModel(24, 0xFF0000, 0xFF00, 0xFF));
        }
        return opaqueTarget;
    }

    private Graphics2D alphaTarget() {
        if (alphaTarget == null) alphaTarget = targetOver(buffer(), (DirectColorModel) ColorModel.getRGBdefault());
        return alphaTarget;
    }

    private int[] buffer() {
        if (converted == null) converted = new int[width * height];
        return converted;
    }

    /**
     * A graphics drawing into the buffer through a colour model; Src, so that each frame replaces
     * the last one whole instead of being blended over it where the image is translucent.
     */
    private Graphics2D targetOver(int[] pixels, DirectColorModel model) {
        WritableRaster raster = Raster.createPackedRaster(new DataBufferInt(pixels, pixels.length), width, height,
                width, model.getMasks(), null);
        Graphics2D graphics = new BufferedImage(model, raster, false, null).createGraphics();
        graphics.setComposite(AlphaComposite.Src);
        return graphics;
    }
}
