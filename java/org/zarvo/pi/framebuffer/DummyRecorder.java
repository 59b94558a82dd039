package org.zarvo.pi.framebuffer;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Iterator;
import java.util.Locale;
import javax.imageio.ImageIO;
import javax.imageio.ImageWriter;
import javax.imageio.stream.ImageOutputStream;
import javax.imageio.stream.MemoryCacheImageOutputStream;

/**
 * Writes each changed frame of a dummy device to a folder as {@code frame-000001.png},
 * {@code frame-000002.png} and so on, in the colours a 16-bit panel shows. Frames of an earlier
 * recording in the folder (files named so) are deleted when the device opens, so the folder
 * holds one recording.
 *
 * <p>Each file is written during the update that changed the frame, so the recording has every
 * changed frame, in order, and the update takes the encoding's time (a few milliseconds for
 * 320x240). A write that fails later (a full disk) is said once on standard error and ends the
 * recording; the device goes on.
 */
final class DummyRecorder implements DummyWatch {

    private static final String FRAME_FILE = "frame-%06d.png";
    /** The names this recorder writes, and deletes from an earlier recording: no other file. */
    private static final String FRAME_NAMES = "frame-[0-9]{6,}\\.png";

    private final String deviceName;
    private final Path folder;
    private final BufferedImage image;
    /** The image's own pixels, the whole frame in panel colours. */
    private final int[] frame;
    private final ImageWriter writer;
    private int written;
    private boolean failed;

    private DummyRecorder(String deviceName, int width, int height, Path folder) {
        this.deviceName = deviceName;
        this.folder = folder;
        this.image = new BufferedImage(Math.max(1, width), Math.max(1, height), BufferedImage.TYPE_INT_RGB);
        this.frame = ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
        Iterator<ImageWriter> writers = ImageIO.getImageWritersByFormatName("png");
        this.writer = writers.next();
    }

    /**
     * A recorder into the folder, made if missing and checked by writing a file into it, so that
     * a folder that cannot be written fails the open rather than the first changed update.
     *
     * @throws FrameBufferException with the folder and the reason
     */
    static DummyRecorder open(String deviceName, int width, int height, Path folder) throws FrameBufferException {
        try {
            Files.createDirectories(folder);
            try {
                Files.delete(Files.createTempFile(folder, ".piframebuffer-", ".probe"));
            } catch (FileSystemException e) {
                // The probe's own name means nothing to the user: the folder is what refused.
                throw e instanceof AccessDeniedException ? new AccessDeniedException(folder.toString())
                        : new FileSystemException(folder.toString(), null, e.getReason());
            }
            try (DirectoryStream<Path> old = Files.newDirectoryStream(folder,
                    file -> file.getFileName().toString().matches(FRAME_NAMES))) {
                for (Path file : old) Files.delete(file);
            }
        } catch (IOException e) {
            throw new FrameBufferException(deviceName, FrameBufferException.CANNOT_OPEN,
                    "cannot record " + deviceName + " into the folder " + folder + " (-D" + FrameBuffer.DUMMY_PROPERTY
                    + "=" + System.getProperty(FrameBuffer.DUMMY_PROPERTY) + "): " + reason(e)
                    + "; name a folder this user may write, or one to be made where that is allowed");
        }
        return new DummyRecorder(deviceName, width, height, folder);
    }

    private static String reason(IOException e) {
        if (e instanceof FileAlreadyExistsException) {
            return ((FileAlreadyExistsException) e).getFile() + " exists and is not a folder";
        }
        if (!(e instanceof FileSystemException)) return e.toString();
        FileSystemException f = (FileSystemException) e;
        Path path = f.getFile() != null ? Paths.get(f.getFile()) : null;
        if (path != null) {
            // The system names the path it was asked for; the fault may lie with a folder above it.
            Path blocker = existingNonFolderAbove(path);
            if (blocker != null) return blocker + " exists and is not a folder";
            if (e instanceof AccessDeniedException) {
                return Files.exists(path) ? "this user may not write " + path
                        : "this user may not make " + path + " (in " + path.getParent() + ")";
            }
            if (e instanceof NoSuchFileException) return path + " cannot be made there (the system answered: no such file)";
        }
        String reason = f.getReason() != null ? f.getReason() : e.getClass().getSimpleName();
        return path != null ? path + ": " + reason : reason;
    }

    /** The nearest path at or above path that exists and is not a folder, or null. */
    private static Path existingNonFolderAbove(Path path) {
        for (Path p = path.toAbsolutePath(); p != null; p = p.getParent()) {
            if (Files.exists(p)) return Files.isDirectory(p) ? null : p;
        }
        return null;
    }

    @Override
    public void show(int[] pixels) {
        if (failed) return;
        int count = Math.min(pixels.length, frame.length);
        for (int i = 0; i < count; i++) {
            frame[i] = DummyWatch.panelColour(pixels[i]);
        }
        Path file = folder.resolve(String.format(Locale.ROOT, FRAME_FILE, written + 1));
        // Written through a memory cache: ImageIO's default stream would keep a cache file in
        // java.io.tmpdir as well.
        try (OutputStream out = Files.newOutputStream(file);
                ImageOutputStream stream = new MemoryCacheImageOutputStream(out)) {
            writer.setOutput(stream);
            writer.write(image);
            written++;
        } catch (IOException e) {
            failed = true;
            System.err.println("piframebuffer: the recording of " + deviceName + " stops after " + written
                    + " frames: cannot write " + file + ": "
                    + (e instanceof NoSuchFileException ? "the folder is gone" : reason(e))
                    + "; the device goes on unrecorded");
        } finally {
            writer.setOutput(null);
        }
    }

    @Override
    public void close() {
        writer.dispose();
    }
}
