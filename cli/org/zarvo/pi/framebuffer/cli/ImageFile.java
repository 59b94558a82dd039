package org.zarvo.pi.framebuffer.cli;

import java.awt.color.ColorSpace;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.awt.image.Raster;
import java.io.BufferedInputStream;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Locale;
import javax.imageio.ImageIO;
import javax.imageio.ImageReadParam;
import javax.imageio.ImageReader;
import javax.imageio.stream.ImageInputStream;

/**
 * An image file read for a device of a given size: decoded at a reduced size when it is much larger
 * than the device, so that a phone's photo fits in a small board's heap; turned upright by its
 * EXIF orientation; grey pixels kept at their values.
 */
final class ImageFile {

    private static final String FORMATS = "PNG, JPEG, GIF, BMP, TIFF";

    /** The upright image's size in the file, before any reduction. */
    final int width;
    final int height;
    /** The upright pixels, reduced to between one and two times the size they are shown at. */
    final BufferedImage image;
    /**
     * The decoder's first warning, or null: a JPEG cut short decodes as far as its data goes,
     * the rest grey, and says so only here.
     */
    final String warning;

    private ImageFile(int width, int height, BufferedImage image, String warning) {
        this.width = width;
        this.height = height;
        this.image = image;
        this.warning = warning;
    }

    /**
     * Checks that a file is there to be read, before a device is opened for it.
     *
     * @throws IOException if it is missing, not a file, or not readable by this user
     */
    static void check(String name) throws IOException {
        File file = new File(name);
        if (!file.isFile()) {
            throw new IOException("cannot read " + name + ": " + (file.exists() ? "not a file" : "no such file"));
        }
        if (!Files.isReadable(file.toPath())) throw new IOException("cannot read " + name + ": no permission");
    }

    /**
     * Reads an image to be fitted into a device of the given size.
     *
     * @throws IOException if the file cannot be read, is no image this JVM decodes, is damaged or
     *     truncated, or does not fit in this JVM's memory even reduced; the message names the file
     */
    static ImageFile read(String name, int deviceWidth, int deviceHeight) throws IOException {
        check(name);
        File file = new File(name);
        int orientation = exifOrientation(file);
        try (ImageInputStream in = ImageIO.createImageInputStream(file)) {
            if (in == null) throw new IOException("cannot read " + name + ": no permission");
            Iterator<ImageReader> readers = ImageIO.getImageReaders(in);
            if (!readers.hasNext()) {
                throw new IOException("cannot read " + name + ": not an image this JVM reads (" + FORMATS + ")");
            }
            ImageReader reader = readers.next();
            String format = reader.getFormatName().toUpperCase(Locale.ROOT);
            try {
                reader.setInput(in, true, true);
                List<String> warnings = new ArrayList<>();
                reader.addIIOReadWarningListener((source, warning) -> warnings.add(warning));
                int fileWidth;
                int fileHeight;
                try {
                    fileWidth = reader.getWidth(0);
                    fileHeight = reader.getHeight(0);
                } catch (IOException | RuntimeException e) {
                    throw damaged(name, format, null, e);
                }
                String size = fileWidth + "x" + fileHeight;
                boolean turned = orientation >= 5;
                int width = turned ? fileHeight : fileWidth;
                int height = turned ? fileWidth : fileHeight;
                int step = subsampling(width, height, deviceWidth, deviceHeight);
                ImageReadParam param = reader.getDefaultReadParam();
                param.setSourceSubsampling(step, step, 0, 0);
                BufferedImage decoded;
                try {
                    decoded = reader.read(0, param);
                } catch (OutOfMemoryError e) {
                    throw new IOException("cannot read " + name + ": its " + format + " image of " + size
                            + " pixels does not fit in this JVM's memory (" + maxHeap() + ")"
                            + (step > 1 ? " even reduced to " + ceilDiv(fileWidth, step) + "x"
                                    + ceilDiv(fileHeight, step) : "")
                            + "; give java more (java -Xmx512m -jar ...) or use a smaller image");
                } catch (IOException | RuntimeException e) {
                    if ((long) fileWidth * fileHeight > Integer.MAX_VALUE) {
                        // The JDK's readers hold a whole image's pixels in one array, reduced or not.
                        throw new IOException("cannot read " + name + ": its " + format + " image of " + size
                                + " pixels is larger than Java's image readers take (2147483647 pixels, whatever"
                                + " the memory); use a smaller image");
                    }
                    throw damaged(name, format, size, e);
                }
                return new ImageFile(width, height, upright(decoded, orientation),
                        warnings.isEmpty() ? null : warnings.get(0));
            } finally {
                reader.dispose();
            }
        }
    }

    /**
     * The subsampling step that brings an image down to at least the size it is shown at on the
     * device, so that the smoothing scaler still has every shown pixel's worth of detail: 1 for an
     * image up to twice that size.
     */
    static int subsampling(int width, int height, int deviceWidth, int deviceHeight) {
        double reduction = Math.max((double) width / deviceWidth, (double) height / deviceHeight);
        return (int) Math.max(1, Math.min(Integer.MAX_VALUE, Math.floor(reduction)));
    }

    private static int ceilDiv(int size, int step) {
        return (int) (((long) size + step - 1) / step);
    }

    private static IOException damaged(String name, String format, String size, Exception e) {
        return new IOException("cannot read " + name + ": its " + format + " data"
                + (size != null ? " (" + size + " pixels)" : "")
                + " is damaged or truncated, or of a kind this JVM does not decode (" + reason(e) + ")");
    }

    /** The innermost message of an exception and its causes, for a decoder's "Caught exception during read: ". */
    private static String reason(Throwable e) {
        String reason = null;
        for (Throwable t = e; t != null; t = t.getCause()) {
            String message = t.getMessage();
            if (message != null && !message.isBlank()) {
                reason = message.trim();
            } else if (reason == null || reason.endsWith(":")) {
                reason = t.getClass().getSimpleName();
            }
        }
        return reason;
    }

    private static String maxHeap() {
        return "at most " + Runtime.getRuntime().maxMemory() / (1024 * 1024) + " MB";
    }

    /**
     * The decoded image upright and in sRGB. ImageIO reads grey PNGs with alpha into a linear grey
     * colour space, which drawing converts to sRGB, showing grey 128 as 188: their samples are
     * taken as they are instead.
     */
    static BufferedImage upright(BufferedImage decoded, int orientation) {
        boolean grey = decoded.getColorModel().getColorSpace().getType() == ColorSpace.TYPE_GRAY;
        if (!grey && (orientation <= 1 || orientation > 8)) return decoded;
        int w = decoded.getWidth();
        int h = decoded.getHeight();
        boolean alpha = decoded.getColorModel().hasAlpha();
        int[] argb = grey ? greyPixels(decoded.getRaster(), alpha) : decoded.getRGB(0, 0, w, h, null, 0, w);
        boolean turned = orientation >= 5 && orientation <= 8;
        int uw = turned ? h : w;
        int uh = turned ? w : h;
        // Straight into the result's own pixels: a photo's copies are the heap's largest items.
        BufferedImage result = new BufferedImage(uw, uh, alpha ? BufferedImage.TYPE_INT_ARGB : BufferedImage.TYPE_INT_RGB);
        int[] out = ((DataBufferInt) result.getRaster().getDataBuffer()).getData();
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                int ux;
                int uy;
                switch (orientation) {
                    case 2: ux = w - 1 - x; uy = y; break;
                    case 3: ux = w - 1 - x; uy = h - 1 - y; break;
                    case 4: ux = x; uy = h - 1 - y; break;
                    case 5: ux = y; uy = x; break;
                    case 6: ux = h - 1 - y; uy = x; break;
                    case 7: ux = h - 1 - y; uy = w - 1 - x; break;
                    case 8: ux = y; uy = w - 1 - x; break;
                    default: ux = x; uy = y; break;
                }
                out[uy * uw + ux] = argb[y * w + x];
            }
        }
        return result;
    }

    /** A grey raster's samples (grey, or grey and alpha) scaled to 8 bits, as ARGB. */
    private static int[] greyPixels(Raster raster, boolean alpha) {
        int w = raster.getWidth();
        int h = raster.getHeight();
        int greyMax = (1 << raster.getSampleModel().getSampleSize(0)) - 1;
        int alphaMax = alpha ? (1 << raster.getSampleModel().getSampleSize(1)) - 1 : 1;
        int[] argb = new int[w * h];
        int[] greys = new int[w];
        int[] alphas = new int[w];
        for (int y = 0; y < h; y++) {
            raster.getSamples(raster.getMinX(), raster.getMinY() + y, w, 1, 0, greys);
            if (alpha) raster.getSamples(raster.getMinX(), raster.getMinY() + y, w, 1, 1, alphas);
            for (int x = 0; x < w; x++) {
                int g = to8Bits(greys[x], greyMax);
                int a = alpha ? to8Bits(alphas[x], alphaMax) : 0xFF;
                argb[y * w + x] = a << 24 | g << 16 | g << 8 | g;
            }
        }
        return argb;
    }

    private static int to8Bits(int sample, int max) {
        return (int) (((long) sample * 255 + max / 2) / max);
    }

    /**
     * The EXIF orientation (1 to 8) of a JPEG file, 1 when it has none: read from the Exif APP1
     * segment's first image directory, which phones write before the picture data.
     */
    static int exifOrientation(File file) throws IOException {
        try (InputStream stream = Files.newInputStream(file.toPath());
                DataInputStream in = new DataInputStream(new BufferedInputStream(stream))) {
            if (in.readUnsignedShort() != 0xFFD8) return 1;
            for (int segments = 0; segments < 64; segments++) {
                int marker = in.readUnsignedShort();
                // Start of scan or end of image: no EXIF segment came before the picture data.
                if ((marker & 0xFF00) != 0xFF00 || marker == 0xFFDA || marker == 0xFFD9) return 1;
                int length = in.readUnsignedShort();
                if (length < 2) return 1;
                byte[] segment = new byte[length - 2];
                in.readFully(segment);
                if (marker == 0xFFE1 && startsWith(segment, "Exif\0\0")) return tiffOrientation(segment, 6);
            }
            return 1;
        } catch (EOFException e) {
            return 1; // the decoder says what is wrong with a truncated file
        }
    }

    private static boolean startsWith(byte[] bytes, String prefix) {
        if (bytes.length < prefix.length()) return false;
        for (int i = 0; i < prefix.length(); i++) {
            if (bytes[i] != (byte) prefix.charAt(i)) return false;
        }
        return true;
    }

    /** The Orientation tag (0x0112) of a TIFF structure at an offset of a segment; 1 when missing or out of range. */
    static int tiffOrientation(byte[] b, int tiff) {
        if (b.length < tiff + 8) return 1;
        boolean little;
        if (b[tiff] == 'I' && b[tiff + 1] == 'I') {
            little = true;
        } else if (b[tiff] == 'M' && b[tiff + 1] == 'M') {
            little = false;
        } else {
            return 1;
        }
        long directory = tiff + unsigned(b, tiff + 4, 4, little);
        if (directory + 2 > b.length) return 1;
        int entries = (int) unsigned(b, (int) directory, 2, little);
        for (int i = 0; i < entries; i++) {
            int entry = (int) directory + 2 + 12 * i;
            if (entry + 12 > b.length) return 1;
            if (unsigned(b, entry, 2, little) == 0x0112 && unsigned(b, entry + 2, 2, little) == 3) {
                int value = (int) unsigned(b, entry + 8, 2, little);
                return value >= 1 && value <= 8 ? value : 1;
            }
        }
        return 1;
    }

    private static long unsigned(byte[] b, int offset, int size, boolean little) {
        long value = 0;
        for (int i = 0; i < size; i++) {
            int octet = b[offset + (little ? size - 1 - i : i)] & 0xFF;
            value = value << 8 | octet;
        }
        return value;
    }
}
