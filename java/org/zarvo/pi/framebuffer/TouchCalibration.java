package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Where a touch device's matrix and filter come from, first found wins: the per-user file
 * {@code ~/.config/piframebuffer/touch-NAME.conf} ({@code $XDG_CONFIG_HOME} where set), the
 * system-wide {@code /etc/piframebuffer/touch-NAME.conf}, udev's
 * {@code LIBINPUT_CALIBRATION_MATRIX} of the device, and last the framebuffer's rotation. NAME is
 * the device's name with every character other than letters, digits, '.', '-' and '_' made '_'.
 * A file holds lines {@code matrix = a b c d e f} and {@code filter = on|off} (keys and words in
 * any case); '#' starts a comment.
 */
final class TouchCalibration {

    static final String SYSTEM_FOLDER = "/etc/piframebuffer";
    /** Below this a matrix squeezes the panel into under a thousandth of the screen: a line or a point. */
    private static final double MIN_DETERMINANT = 1e-3;

    final TouchMatrix matrix;
    /** Boolean.TRUE or FALSE where a file says, else null. */
    final Boolean filter;
    /** Where the matrix came from, said by list and doctor. */
    final String source;

    private TouchCalibration(TouchMatrix matrix, Boolean filter, String source) {
        this.matrix = matrix;
        this.filter = filter;
        this.source = source;
    }

    static String fileName(String deviceName) {
        String safe = deviceName.replaceAll("[^A-Za-z0-9._-]", "_");
        return "touch-" + (safe.isEmpty() ? "unnamed" : safe) + ".conf";
    }

    /** The per-user file of a device; the calibrate command writes it. */
    static Path userFile(String deviceName) {
        String config = System.getenv("XDG_CONFIG_HOME");
        Path folder = config != null && config.startsWith("/") ? Paths.get(config)
                : Paths.get(System.getProperty("user.home"), ".config");
        return folder.resolve("piframebuffer").resolve(fileName(deviceName));
    }

    static Path systemFile(String deviceName) {
        return Paths.get(SYSTEM_FOLDER).resolve(fileName(deviceName));
    }

    /**
     * The calibration in effect for a device.
     *
     * @param eventPath the device's node, whose minor number finds its udev record
     * @param rotation the framebuffer's rotation in degrees, for the default
     * @throws IOException if a file is there but wrong; the message names it and the line
     */
    static TouchCalibration find(String deviceName, String eventPath, int rotation) throws IOException {
        for (Path file : new Path[] {userFile(deviceName), systemFile(deviceName)}) {
            if (Files.isRegularFile(file)) return read(file);
        }
        TouchMatrix udev = udevMatrix(eventPath);
        if (udev != null) return new TouchCalibration(udev, null, "udev's LIBINPUT_CALIBRATION_MATRIX");
        return new TouchCalibration(TouchMatrix.rotation(rotation), null,
                rotation == 0 ? "the device's ranges" : "the device's ranges, turned " + rotation + " degrees with the framebuffer");
    }

    static TouchCalibration read(Path file) throws IOException {
        TouchMatrix matrix = null;
        Boolean filter = null;
        List<String> lines = lines(file);
        for (int i = 0; i < lines.size(); i++) {
            String[] entry = entry(lines.get(i));
            if (entry == null) continue;
            try {
                if (entry[0].equals("matrix")) {
                    matrix = usable(TouchMatrix.parse(entry[1]));
                } else if (entry[0].equals("filter") && onOrOff(entry[1]) != null) {
                    filter = onOrOff(entry[1]);
                } else {
                    throw new IllegalArgumentException("it holds matrix = a b c d e f and filter = on or off");
                }
            } catch (IllegalArgumentException e) {
                throw new IOException(file + " line " + (i + 1) + ": " + e.getMessage()
                        + "; correct it, or calibrate again (java -jar piframebuffer.jar calibrate)");
            }
        }
        if (matrix == null) {
            throw new IOException(file + " has no line matrix = a b c d e f: calibrate again (java -jar piframebuffer.jar calibrate)");
        }
        return new TouchCalibration(matrix, filter, file.toString());
    }

    /** A file's lines, without the byte order mark an editor on another system may have put first. */
    private static List<String> lines(Path file) throws IOException {
        List<String> lines = Files.readAllLines(file, StandardCharsets.UTF_8);
        if (!lines.isEmpty() && lines.get(0).startsWith("\uFEFF")) lines.set(0, lines.get(0).substring(1));
        return lines;
    }

    /** A line's key (in lower case) and value, or null for a blank line or a comment. */
    private static String[] entry(String line) {
        String text = line.replaceFirst("#.*", "").trim();
        if (text.isEmpty()) return null;
        int equals = text.indexOf('=');
        if (equals < 0) return new String[] {text.toLowerCase(Locale.ROOT), ""};
        return new String[] {text.substring(0, equals).trim().toLowerCase(Locale.ROOT), text.substring(equals + 1).trim()};
    }

    /** on or off in any case, else null. */
    private static Boolean onOrOff(String value) {
        String word = value.toLowerCase(Locale.ROOT);
        return word.equals("on") ? Boolean.TRUE : word.equals("off") ? Boolean.FALSE : null;
    }

    /**
     * A matrix that spreads the panel over the screen: one whose determinant a e - b d is (close
     * to) 0 puts every touch on one line or one point, which no panel's calibration does.
     */
    private static TouchMatrix usable(TouchMatrix matrix) {
        double[] m = matrix.values();
        double determinant = m[0] * m[4] - m[1] * m[3];
        if (Math.abs(determinant) < MIN_DETERMINANT) {
            throw new IllegalArgumentException("the matrix " + matrix + " puts every touch on one line or point of the screen"
                    + " (a e - b d is " + String.format(Locale.ROOT, "%.3g", determinant) + ")");
        }
        return matrix;
    }

    /**
     * Writes a device's file, making its folder; the comment says where it came from. A filter
     * line the file had is kept. The new file is written beside the old one under a name of its
     * own, never through a link, and moved over it whole.
     */
    static void write(Path file, TouchMatrix matrix, String comment) throws IOException {
        Files.createDirectories(file.getParent());
        Boolean filter = keptFilter(file);
        List<String> lines = new ArrayList<>();
        lines.add("# " + comment);
        lines.add("matrix = " + matrix);
        if (filter != null) lines.add("filter = " + (filter ? "on" : "off"));
        Path temporary = file.resolveSibling(file.getFileName() + ".new");
        // A link left there (by whoever may write the folder) is removed, not written through.
        Files.deleteIfExists(temporary);
        try (java.io.OutputStream out = Files.newOutputStream(temporary, java.nio.file.StandardOpenOption.CREATE_NEW,
                java.nio.file.StandardOpenOption.WRITE, java.nio.file.LinkOption.NOFOLLOW_LINKS)) {
            out.write((String.join("\n", lines) + "\n").getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            Files.deleteIfExists(temporary);
            throw e;
        }
        Files.move(temporary, file, java.nio.file.StandardCopyOption.REPLACE_EXISTING,
                java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    /** The filter line of a file there already, read leniently; null where it has none. */
    private static Boolean keptFilter(Path file) {
        if (!Files.isRegularFile(file)) return null;
        Boolean filter = null;
        try {
            for (String line : lines(file)) {
                String[] entry = entry(line);
                if (entry != null && entry[0].equals("filter") && onOrOff(entry[1]) != null) filter = onOrOff(entry[1]);
            }
        } catch (IOException e) {
            return null;
        }
        return filter;
    }

    /** udev's matrix for an event device, from /run/udev/data/c13:MINOR, or null. */
    static TouchMatrix udevMatrix(String eventPath) {
        if (eventPath == null || !eventPath.matches("/dev/input/event[0-9]{1,9}")) return null;
        // udev keeps a device's record under its major and minor numbers, as sysfs gives them.
        String numbers = Machine.firstLine(Paths.get("/sys/class/input", eventPath.substring("/dev/input/".length()), "dev"));
        if (!numbers.matches("[0-9]+:[0-9]+")) return null;
        for (String line : Machine.lines(Paths.get("/run/udev/data/c" + numbers))) {
            if (line.startsWith("E:LIBINPUT_CALIBRATION_MATRIX=")) {
                try {
                    return TouchMatrix.parse(line.substring(line.indexOf('=') + 1));
                } catch (IllegalArgumentException e) {
                    return null;
                }
            }
        }
        return null;
    }
}
