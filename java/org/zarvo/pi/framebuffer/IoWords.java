package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.NoSuchFileException;

/** An IOException said in words: the system's own reason first, then the file it concerns. */
final class IoWords {

    private IoWords() {}

    /**
     * The system's reason for a failed file operation, such as "Permission denied (/tmp/x)".
     * java.nio.file drops the system's text for the three commonest errors and keeps only their
     * class, so their strerror text is put back; any other IOException gives its message.
     */
    static String reason(IOException e) {
        if (!(e instanceof FileSystemException)) {
            return e.getMessage() != null ? e.getMessage() : e.getClass().getSimpleName();
        }
        FileSystemException f = (FileSystemException) e;
        String text = f.getReason() != null ? f.getReason() : systemText(f);
        if (f.getFile() == null) return text;
        return text + " (" + f.getFile() + (f.getOtherFile() != null ? " -> " + f.getOtherFile() : "") + ")";
    }

    /** What strerror says for the errors java.nio.file turns into classes without a reason. */
    private static String systemText(FileSystemException e) {
        if (e instanceof AccessDeniedException) return "Permission denied";
        if (e instanceof NoSuchFileException) return "No such file or directory";
        if (e instanceof FileAlreadyExistsException) return "File exists";
        return e.getClass().getSimpleName();
    }
}
