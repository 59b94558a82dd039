package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

/**
 * The mounts a file lies on, as this process sees them in /proc/self/mountinfo: what the
 * dynamic loader's "failed to map segment from shared object" does not tell.
 */
final class Mounts {

    private Mounts() {}

    /**
     * The mount point of the file system holding a file if it is mounted noexec, else null. The
     * last entry of /proc/self/mountinfo with the longest mount point above the file is the one
     * on top.
     */
    static String noexecMountOf(Path file) {
        try {
            Path real = file.toRealPath();
            String best = null;
            boolean noexec = false;
            for (String line : Files.readAllLines(Paths.get("/proc/self/mountinfo"))) {
                String[] fields = line.split(" ");
                if (fields.length < 6) continue;
                String mountPoint = unescapeMountField(fields[4]);
                if (!real.startsWith(mountPoint)) continue;
                if (best == null || mountPoint.length() >= best.length()) {
                    best = mountPoint;
                    noexec = List.of(fields[5].split(",")).contains("noexec");
                }
            }
            return noexec ? best : null;
        } catch (IOException | RuntimeException e) {
            return null; // no mount table to read: the JVM's own message stands
        }
    }

    /** mountinfo writes space, tab, newline and backslash in octal, as \040. */
    private static String unescapeMountField(String field) {
        StringBuilder text = new StringBuilder(field.length());
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length()) {
                try {
                    text.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                    i += 3;
                    continue;
                } catch (NumberFormatException e) {
                    // not an escape: kept as written
                }
            }
            text.append(c);
        }
        return text.toString();
    }
}
