package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/** Reads the one-line attributes of sysfs and procfs that the commands look at. */
final class SysfsText {
    private SysfsText() {}

    /** The file's first line without surrounding blanks; "" where it is missing or unreadable. */
    static String firstLine(Path file) {
        try {
            List<String> lines = Files.readAllLines(file, StandardCharsets.UTF_8);
            return lines.isEmpty() ? "" : lines.get(0).trim();
        } catch (IOException | SecurityException | UncheckedIOException e) {
            return "";
        }
    }
}
