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
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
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
 * 320x240). A frame is written under a hidden name ({@code .piframebuffer-*.png.part}) and
 * renamed once complete, so a file named {@code frame-*.png} is always a whole PNG, even when the
 * disk fills or the program is killed mid-write. A write that fails (a full disk, the folder
 * gone) deletes its partial file, is said once on standard error and ends the recording; the
 * device goes on.
 *
 * <p>Devices recording into one folder share its numbering: each file takes the next number not
 * yet taken, created only where no file of that name exists, so no recorder overwrites another's
 * frames (in this JVM or another); the folder then holds their frames in the order they were
 * written. An earlier recording is deleted only by the first device of this JVM to record into
 * the folder, never while another of its devices records there.
 */
final class DummyRecorder implements DummyWatch {

    private static final String FRAME_FILE = "frame-%06d.png";
    /** The names this recorder writes, and deletes from an earlier recording: no other file. */
    private static final String FRAME_NAMES = "frame-[0-9]{6,}\\.png";
    /** The folders this JVM records into, by their real path; guarded by itself. */
    private static final Map<Path, Shared> RECORDING = new HashMap<>();
    /** Makes the names of partial files unique within the JVM; the process id across JVMs. */
    private static final AtomicLong PARTS = new AtomicLong();

    /** A folder's state shared by the devices of this JVM that record into it. */
    private static final class Shared {
        int devices;
        /** The lowest number that may still be free. */
        long next = 1;
    }

    private final String deviceName;
    private final Path folder;
    private final Path key;
    private final BufferedImage image;
    /** The image's own pixels, the whole frame in panel colours. */
    private final int[] frame;
    private final ImageWriter writer;
    private int written;
    private boolean failed;
    private boolean closed;

    private DummyRecorder(String deviceName, BufferedImage image, Path folder, Path key) {
        this.deviceName = deviceName;
        this.folder = folder;
        this.key = key;
        this.image = image;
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
        BufferedImage image;
        try {
            image = new BufferedImage(Math.max(1, width), Math.max(1, height), BufferedImage.TYPE_INT_RGB);
        } catch (OutOfMemoryError e) {
            throw cannotRecord(deviceName, folder, "the heap has no room for the recording's copy of its frame"
                    + " (" + (4L * width * height + (1 << 20) - 1 >> 20) + " MB; a larger -Xmx makes it)");
        }
        Path key;
        try {
            Files.createDirectories(folder);
            try {
                Files.delete(Files.createTempFile(folder, ".piframebuffer-", ".probe"));
            } catch (FileSystemException e) {
                // The probe's own name means nothing to the user: the folder is what refused.
                throw e instanceof AccessDeniedException ? new AccessDeniedException(folder.toString())
                        : new FileSystemException(folder.toString(), null, e.getReason());
            }
            key = folder.toRealPath();
            synchronized (RECORDING) {
                Shared shared = RECORDING.computeIfAbsent(key, k -> new Shared());
                if (shared.devices == 0) deleteEarlierRecording(folder);
                shared.devices++;
            }
        } catch (IOException e) {
            throw cannotRecord(deviceName, folder, reason(e)
                    + "; name a folder this user may write, or one to be made where that is allowed");
        }
        return new DummyRecorder(deviceName, image, folder, key);
    }

    private static FrameBufferException cannotRecord(String deviceName, Path folder, String reason) {
        return new FrameBufferException(deviceName, FrameBufferException.CANNOT_OPEN,
                "cannot record " + deviceName + " into the folder " + folder + " (-D" + FrameBuffer.DUMMY_PROPERTY
                + "=" + System.getProperty(FrameBuffer.DUMMY_PROPERTY) + "): " + reason);
    }

    private static void deleteEarlierRecording(Path folder) throws IOException {
        try (DirectoryStream<Path> old = Files.newDirectoryStream(folder,
                file -> file.getFileName().toString().matches(FRAME_NAMES))) {
            for (Path file : old) Files.delete(file);
        }
    }

    private static String reason(IOException e) {
        if (e instanceof FileAlreadyExistsException) {
            return ((FileAlreadyExistsException) e).getFile() + " exists and is not a folder";
        }
        if (e instanceof FileSystemException && ((FileSystemException) e).getFile() != null) {
            // The system names the path it was asked for; the fault may lie with a folder above it.
            Path path = Path.of(((FileSystemException) e).getFile());
            Path blocker = existingNonFolderAbove(path);
            if (blocker != null) return blocker + " exists and is not a folder";
            // Where a folder cannot be made (/proc, /sys), the system answers that it does not exist.
            if (e instanceof NoSuchFileException) return path + " cannot be made there (No such file or directory)";
        }
        return IoWords.reason(e);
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
        Path part = folder.resolve(".piframebuffer-" + ProcessHandle.current().pid() + "-"
                + PARTS.incrementAndGet() + ".png.part");
        Path claimed = null;
        try {
            writeComplete(part);
            claimed = claimNextName();
            Files.move(part, claimed, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
            written++;
        } catch (IOException e) {
            failed = true;
            deleteLeftOver(part);
            if (claimed != null) deleteLeftOver(claimed);
            System.err.println("piframebuffer: the recording of " + deviceName + " stops after " + written
                    + (written == 1 ? " frame" : " frames") + ": cannot write the next frame into " + folder + ": "
                    + writeFailure(e) + "; the device goes on unrecorded");
        }
    }

    private static void deleteLeftOver(Path file) {
        try {
            Files.deleteIfExists(file);
        } catch (IOException e) {
            // The folder is gone or refuses: nothing of the frame can be left there then.
        }
    }

    /**
     * Encodes the frame into a new file, the whole file written and closed before it returns.
     * Through a memory cache: ImageIO's default stream would keep a cache file in java.io.tmpdir
     * as well, and one straight to the file writes each of the PNG's small pieces by itself.
     */
    private void writeComplete(Path part) throws IOException {
        try (OutputStream out = Files.newOutputStream(part, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
                ImageOutputStream stream = new MemoryCacheImageOutputStream(out)) {
            writer.setOutput(stream);
            writer.write(image);
        } finally {
            writer.setOutput(null);
        }
    }

    /**
     * Creates the lowest free frame file from the folder's next number on: created only where
     * none exists, so a name another recorder took is passed over, never written over.
     */
    private Path claimNextName() throws IOException {
        Shared shared;
        synchronized (RECORDING) {
            shared = RECORDING.get(key);
        }
        synchronized (shared) {
            while (true) {
                Path file = folder.resolve(String.format(Locale.ROOT, FRAME_FILE, shared.next++));
                try {
                    return Files.createFile(file);
                } catch (FileAlreadyExistsException taken) {
                    // Another recorder's frame: the next number.
                }
            }
        }
    }

    /** Why a frame could not be written: the innermost reason, since ImageIO wraps it in a sentence of its own. */
    private static String writeFailure(IOException e) {
        IOException innermost = e;
        for (Throwable t = e.getCause(); t != null; t = t.getCause()) {
            if (t instanceof IOException) innermost = (IOException) t;
        }
        if (innermost instanceof NoSuchFileException) return "the folder is gone";
        String reason = IoWords.reason(innermost);
        if (reason.startsWith("No space left on device") || reason.startsWith("Disk quota exceeded")) {
            return "the disk is full (" + reason + "): free some space, or record into a folder on a disk with room";
        }
        return reason;
    }

    @Override
    public void close() {
        writer.dispose();
        synchronized (RECORDING) {
            if (closed) return;
            closed = true;
            Shared shared = RECORDING.get(key);
            if (--shared.devices == 0) RECORDING.remove(key);
        }
    }
}
