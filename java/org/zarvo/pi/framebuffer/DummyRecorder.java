package org.zarvo.pi.framebuffer;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.security.SecureRandom;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Locale;
import java.util.Map;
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
 * 320x240). A frame is written under a hidden name of its own ({@code .piframebuffer-*.png.part},
 * random, so that no file left by an earlier process is taken for it) and linked under its frame
 * name once complete (renamed there on a file system without hard links, as FAT), so a file named
 * {@code frame-*.png} is always a whole PNG from the moment it exists, even when the disk fills
 * or the program is killed mid-write. A write that fails (a
 * full disk, the folder gone) deletes its partial file, is said once on standard error and ends
 * the recording; the device goes on.
 *
 * <p>Devices recording into one folder share its numbering, in this JVM or another: each frame
 * takes the lowest number from the recorder's last on that no file has, linked only where no file
 * of that name exists, so no recorder writes over another's frames and the folder holds their
 * frames in the order they were written. Recorders tell one another they record by a shared lock
 * on the folder's {@code .piframebuffer-recording.lock} (a hidden file that stays): an earlier
 * recording is deleted, with any partial file a killed process left, only by a device that finds
 * no recorder there, in any JVM.
 */
final class DummyRecorder implements DummyWatch {

    private static final String FRAME_FILE = "frame-%06d.png";
    /** The names this recorder writes, and deletes from an earlier recording: no other file. */
    private static final String FRAME_NAMES = "frame-[0-9]{6,}\\.png";
    /** The partial frames a killed recorder leaves (named by its process id before), deleted with an earlier recording. */
    private static final String PARTIAL_NAMES = "\\.piframebuffer-.+\\.png\\.part";
    /** The file whose locks tell recorders of every JVM that one records into the folder. */
    static final String LOCK_FILE = ".piframebuffer-recording.lock";
    /** The folders this JVM records into, by the lock file's identity (or the folder's real path); guarded by itself. */
    private static final Map<Object, Shared> RECORDING = new HashMap<>();
    private static final SecureRandom PART_NAMES = new SecureRandom();

    /** A folder's state shared by the devices of this JVM that record into it; guarded by itself. */
    private static final class Shared {
        final Object key;
        /**
         * The lock file, its first byte locked shared while this JVM records into the folder; its
         * second byte locked by a recorder that names a frame by renaming. Null where no lock
         * could be had. It is this JVM's one descriptor of the file: a process's locks on a file
         * go with the first of its descriptors of it that is closed.
         */
        final FileChannel lock;
        int devices;
        /** The lowest number that may still be free. */
        long next = 1;
        /** Whether the folder's file system makes hard links; without, a frame is renamed into place. */
        boolean links = true;

        Shared(Object key, FileChannel lock) {
            this.key = key;
            this.lock = lock;
        }
    }

    private final String deviceName;
    private final Path folder;
    private final Shared shared;
    private final BufferedImage image;
    /** The image's own pixels, the whole frame in panel colours. */
    private final int[] frame;
    private final ImageWriter writer;
    private int written;
    private boolean failed;
    private boolean closed;

    private DummyRecorder(String deviceName, BufferedImage image, Path folder, Shared shared) {
        this.deviceName = deviceName;
        this.folder = folder;
        this.shared = shared;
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
        Shared shared;
        try {
            Files.createDirectories(folder);
            try {
                Files.delete(Files.createTempFile(folder, ".piframebuffer-", ".probe"));
            } catch (FileSystemException e) {
                // The probe's own name means nothing to the user: the folder is what refused.
                throw e instanceof AccessDeniedException ? new AccessDeniedException(folder.toString())
                        : new FileSystemException(folder.toString(), null, e.getReason());
            }
            shared = join(deviceName, folder.toRealPath());
        } catch (IOException e) {
            throw cannotRecord(deviceName, folder, reason(e)
                    + "; name a folder this user may write, or one to be made where that is allowed");
        }
        return new DummyRecorder(deviceName, image, folder, shared);
    }

    /**
     * This JVM's share of the folder: the first device to record there takes the lock file's
     * shared lock, after deleting an earlier recording where the lock shows no recorder in any
     * JVM. The shared lock waits for a recorder that is deleting an earlier recording.
     */
    private static Shared join(String deviceName, Path folder) throws IOException {
        synchronized (RECORDING) {
            Path lockFile = folder.resolve(LOCK_FILE);
            // Looked up by a stat before any open: closing a second descriptor would drop this JVM's lock.
            Shared shared = RECORDING.get(identity(lockFile, folder));
            // A device of this JVM that found no lock: the others join it, not a second numbering.
            if (shared == null) shared = RECORDING.get(folder);
            if (shared == null) {
                FileChannel lock = lockShared(deviceName, folder, lockFile);
                Object key = lock != null ? identity(lockFile, folder) : folder;
                shared = new Shared(key, lock);
                RECORDING.put(key, shared);
            }
            shared.devices++;
            return shared;
        }
    }

    /** The lock file's identity (device and inode), or the folder's real path where it has none. */
    private static Object identity(Path lockFile, Path folder) {
        try {
            Object key = Files.readAttributes(lockFile, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
            return key != null ? key : folder;
        } catch (IOException | SecurityException e) {
            return folder;
        }
    }

    /**
     * The lock file with its shared lock; null, after a line that says so, where no lock can be
     * had (a file system without locks, another user's lock file). The channel is interruptible:
     * an interrupt during its calls would close it and drop the lock, so a pending one waits.
     */
    private static FileChannel lockShared(String deviceName, Path folder, Path lockFile) throws IOException {
        boolean interrupted = Thread.interrupted();
        try {
            FileChannel channel;
            FileLock alone;
            try {
                channel = FileChannel.open(lockFile, StandardOpenOption.CREATE, StandardOpenOption.READ,
                        StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
            } catch (IOException | SecurityException e) {
                return noLock(deviceName, folder, lockFile, e);
            }
            try {
                alone = channel.tryLock(0, 1, false);
            } catch (IOException e) {
                channel.close();
                return noLock(deviceName, folder, lockFile, e);
            }
            try {
                if (alone != null) {
                    deleteEarlierRecording(folder);
                    alone.release();
                }
                channel.lock(0, 1, true);
                return channel;
            } catch (IOException e) {
                channel.close();
                throw e;
            }
        } finally {
            if (interrupted) Thread.currentThread().interrupt();
        }
    }

    private static FileChannel noLock(String deviceName, Path folder, Path lockFile, Exception e) {
        System.err.println("piframebuffer: the recording of " + deviceName + " keeps the frames already in " + folder
                + " and numbers its own after them: no lock on " + lockFile + " (" + (e instanceof IOException
                ? IoWords.reason((IOException) e) : String.valueOf(e.getMessage())) + ") tells whether another "
                + "program records there");
        return null;
    }

    private static FrameBufferException cannotRecord(String deviceName, Path folder, String reason) {
        return new FrameBufferException(deviceName, FrameBufferException.CANNOT_OPEN,
                "cannot record " + deviceName + " into the folder " + folder + " (-D" + FrameBuffer.DUMMY_PROPERTY
                + "=" + System.getProperty(FrameBuffer.DUMMY_PROPERTY) + "): " + reason);
    }

    private static void deleteEarlierRecording(Path folder) throws IOException {
        try (DirectoryStream<Path> old = Files.newDirectoryStream(folder, file -> {
            String name = file.getFileName().toString();
            return name.matches(FRAME_NAMES) || name.matches(PARTIAL_NAMES);
        })) {
            for (Path file : old) Files.deleteIfExists(file);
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
            frame[i] = Rgb565.shown(pixels[i]);
        }
        Path part = null;
        try {
            part = writeComplete();
            publish(part);
            written++;
        } catch (IOException e) {
            failed = true;
            if (part != null) deleteLeftOver(part);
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
    private Path writeComplete() throws IOException {
        for (int attempt = 0;; attempt++) {
            Path part = folder.resolve(String.format(Locale.ROOT, ".piframebuffer-%016x.png.part", PART_NAMES.nextLong()));
            OutputStream out;
            try {
                out = Files.newOutputStream(part, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
            } catch (FileAlreadyExistsException taken) {
                if (attempt < 8) continue;
                throw taken;
            }
            try (OutputStream file = out; ImageOutputStream stream = new MemoryCacheImageOutputStream(file)) {
                writer.setOutput(stream);
                writer.write(image);
            } catch (IOException | RuntimeException e) {
                deleteLeftOver(part);
                throw e;
            } finally {
                writer.setOutput(null);
            }
            return part;
        }
    }

    /**
     * Gives the whole file the lowest free frame name from the folder's next number on: a hard
     * link, which the system makes only where no file has the name, so a name another recorder
     * took is passed over, never written over, and the name never shows less than the whole PNG.
     */
    private void publish(Path part) throws IOException {
        synchronized (shared) {
            while (true) {
                Path file = folder.resolve(String.format(Locale.ROOT, FRAME_FILE, shared.next));
                if (shared.links) {
                    try {
                        Files.createLink(file, part);
                        shared.next++;
                        Files.delete(part);
                        return;
                    } catch (FileAlreadyExistsException taken) {
                        shared.next++;
                        continue;
                    } catch (AccessDeniedException | NoSuchFileException e) {
                        throw e;
                    } catch (FileSystemException | UnsupportedOperationException e) {
                        // FAT and exFAT (a USB stick) have no hard links.
                        shared.links = false;
                    }
                }
                if (renameUnlessTaken(part, file)) return;
                shared.next++;
            }
        }
    }

    /**
     * Without hard links: renames the file to the name where no file has it, under the lock
     * file's naming lock so that no recorder of another JVM takes the name between the check
     * and the rename. Whether it did.
     */
    private boolean renameUnlessTaken(Path part, Path file) throws IOException {
        boolean interrupted = Thread.interrupted();
        FileLock naming = null;
        try {
            if (shared.lock != null) naming = shared.lock.lock(1, 1, false);
            if (Files.exists(file, LinkOption.NOFOLLOW_LINKS)) return false;
            Files.move(part, file, StandardCopyOption.ATOMIC_MOVE);
            shared.next++;
            return true;
        } finally {
            if (naming != null) naming.release();
            if (interrupted) Thread.currentThread().interrupt();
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
            if (--shared.devices > 0) return;
            RECORDING.remove(shared.key);
            if (shared.lock != null) {
                try {
                    shared.lock.close();
                } catch (IOException e) {
                    // Closed all the same: the lock goes with the descriptor.
                }
            }
        }
    }
}
