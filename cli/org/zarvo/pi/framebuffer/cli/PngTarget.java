package org.zarvo.pi.framebuffer.cli;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import javax.imageio.ImageIO;

/**
 * The file a {@code --png} option names, checked when the command line is read: a name that cannot
 * be written fails before the device is opened, not after the frames were sent.
 */
final class PngTarget {

    private final String name;
    private final Path path;

    private PngTarget(String name, Path path) {
        this.name = name;
        this.path = path;
    }

    /**
     * Checks that a PNG file can be written under a name: its folder is there, it is not a folder,
     * and this user may write it. A file that does not exist yet is created and removed again, so
     * that what the kernel refuses (a read-only mount, a folder even root may not write in) shows.
     *
     * @param name the option's value, or null when the option was not given
     * @param usage the command's usage line, for an empty name
     * @return the target, or null for a null name
     * @throws UsageException if the name is empty, not a path, or names another image format
     *     ({@code out.jpg}): the file would hold a PNG under a name that says otherwise
     * @throws IOException if the file cannot be written; the message names it and the reason
     */
    static PngTarget check(String name, String usage) throws UsageException, IOException {
        if (name == null) return null;
        if (name.isEmpty()) throw new UsageException("--png needs a file name, not an empty one", usage);
        Path path;
        try {
            path = Paths.get(name);
        } catch (InvalidPathException e) {
            throw new UsageException("--png needs a file name, not " + name + " (" + e.getReason() + ")", usage);
        }
        String otherFormat = otherImageFormat(name);
        if (otherFormat != null) {
            throw new UsageException("cannot write " + name + " as " + otherFormat + ": the frame is written as PNG "
                    + "only (a " + otherFormat + " would not hold the panel's colours exactly); name it "
                    + name.replaceFirst("\\.[^./]*$", ".png"), usage);
        }
        if (Files.isDirectory(path)) {
            throw new IOException("cannot write " + name + ": it is a folder; give a file name, such as "
                    + path.resolve("frame.png"));
        }
        Path folder = path.toAbsolutePath().getParent();
        if (!Files.isDirectory(folder)) {
            String reason = Files.exists(folder) ? folder + " is not a folder"
                    : Files.notExists(folder) ? "there is no folder " + folder + " (mkdir -p " + folder + " makes it)"
                    : "this user may not look into " + folder.getParent();
            throw new IOException("cannot write " + name + ": " + reason);
        }
        if (Files.exists(path)) {
            if (!Files.isWritable(path)) throw new IOException("cannot write " + name + ": no permission to write it");
            return new PngTarget(name, path);
        }
        try {
            Files.delete(Files.createFile(path));
        } catch (AccessDeniedException e) {
            throw new IOException("cannot write " + name + ": this user may not create files in " + folder);
        } catch (FileSystemException e) {
            throw new IOException("cannot write " + name + ": " + (e.getReason() != null ? e.getReason() : e));
        }
        return new PngTarget(name, path);
    }

    /** The format a file name's extension names when it is an image format other than PNG, or null. */
    private static String otherImageFormat(String name) {
        String lower = name.toLowerCase(java.util.Locale.ROOT);
        int dot = lower.lastIndexOf('.');
        if (dot < 0 || lower.indexOf('/', dot) >= 0) return null;
        switch (lower.substring(dot + 1)) {
            case "jpg": case "jpeg": case "jpe": return "JPEG";
            case "gif": return "GIF";
            case "bmp": return "BMP";
            case "tif": case "tiff": return "TIFF";
            case "webp": return "WebP";
            case "wbmp": return "WBMP";
            default: return null;
        }
    }

    /**
     * Writes a frame to the file.
     *
     * @throws IOException if it cannot be written after all (the disk filled, the folder went away)
     */
    void write(BufferedImage image) throws IOException {
        try {
            if (!ImageIO.write(image, "png", path.toFile())) throw new IOException("no PNG writer in this JVM");
        } catch (IOException e) {
            // ImageIO says only "Can't create an ImageOutputStream!" for a file it cannot open.
            String reason = e.getCause() != null && e.getCause().getMessage() != null
                    ? e.getCause().getMessage() : e.getMessage();
            throw new IOException("cannot write " + name + ": " + reason);
        }
    }

    @Override
    public String toString() {
        return name;
    }
}
