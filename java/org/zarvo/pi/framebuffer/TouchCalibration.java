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
 * A file holds lines {@code matrix = a b c d e f} and {@code filter = on|off}; '#' starts a comment.
 */
final class TouchCalibration {

    static final String SYSTEM_FOLDER = "/etc/piframebuffer";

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
        List<String> lines = Files.readAllLines(file, StandardCharsets.UTF_8);
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i).replaceFirst("#.*", "").trim();
            if (line.isEmpty()) continue;
            int equals = line.indexOf('=');
            String key = equals < 0 ? line : line.substring(0, equals).trim().toLowerCase(Locale.ROOT);
            String value = equals < 0 ? "" : line.substring(equals + 1).trim();
            try {
                if (key.equals("matrix")) {
                    matrix = TouchMatrix.parse(value);
                } else if (key.equals("filter") && (value.equals("on") || value.equals("off"))) {
                    filter = value.equals("on");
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

    /** Writes a device's file, making its folder; the comment says where it came from. */
    static void write(Path file, TouchMatrix matrix, String comment) throws IOException {
        Files.createDirectories(file.getParent());
        List<String> lines = new ArrayList<>();
        lines.add("# " + comment);
        lines.add("matrix = " + matrix);
        Path temporary = file.resolveSibling(file.getFileName() + ".new");
        Files.write(temporary, lines, StandardCharsets.UTF_8);
        Files.move(temporary, file, java.nio.file.StandardCopyOption.REPLACE_EXISTING,
                java.nio.file.StandardCopyOption.ATOMIC_MOVE);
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
