package org.zarvo.pi.framebuffer;

/**
 * The 16-bit form pixels reach a device in, RGB565: a 0x00RRGGBB pixel's top 5 bits of red, 6 of
 * green and 5 of blue in one word, red in the high bits. A panel shows a word with each channel
 * widened back to 8 bits by repeating its top bits in the low ones, as display hardware and the
 * kernel's format conversions do, so that full intensity stays 0xFF and black stays 0: the
 * colours a dummy's window and recording show, and what a 16 bpp framebuffer's memory reads back
 * as (the jar's {@code capture} reads it so).
 *
 * <pre>{@code
 * Rgb565.shown(0x123456) == 0x103452
 * Rgb565.toWord(0xFF0000) == 0xF800
 * Rgb565.toPixel(0xF800) == 0xFF0000
 * }</pre>
 */
public final class Rgb565 {

    private Rgb565() {}

    /**
     * The word a pixel is written as.
     *
     * @param pixel 0x00RRGGBB; the top byte is ignored
     * @return the RGB565 word, 0 to 0xFFFF
     */
    public static int toWord(int pixel) {
        return (pixel >>> 8 & 0xF800) | (pixel >>> 5 & 0x07E0) | (pixel >>> 3 & 0x001F);
    }

    /**
     * The colour a panel shows for a word, each channel widened by repeating its top bits.
     *
     * @param word an RGB565 word; bits above the low 16 are ignored
     * @return 0x00RRGGBB
     */
    public static int toPixel(int word) {
        int r = (word >>> 11) & 0x1F;
        int g = (word >>> 5) & 0x3F;
        int b = word & 0x1F;
        return ((r << 3 | r >>> 2) << 16) | ((g << 2 | g >>> 4) << 8) | (b << 3 | b >>> 2);
    }

    /**
     * The colour a 16-bit panel shows for a pixel: {@code toPixel(toWord(pixel))}.
     *
     * @param pixel 0x00RRGGBB; the top byte is ignored
     * @return 0x00RRGGBB, the pixel itself where it is one of the 65536 colours a panel shows
     */
    public static int shown(int pixel) {
        return toPixel(toWord(pixel));
    }
}
