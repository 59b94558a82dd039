package org.zarvo.pi.framebuffer.cli;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.time.LocalDate;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.TouchCalibrator;
import org.zarvo.pi.framebuffer.TouchEvent;
import org.zarvo.pi.framebuffer.TouchFilter;
import org.zarvo.pi.framebuffer.TouchMatrix;
import org.zarvo.pi.framebuffer.TouchScreen;

/**
 * The {@code calibrate} command: targets drawn on the panel one after the other, a few touches
 * on each (each touch the mean of its readings; slips refused), a least-squares matrix over
 * them, its error in pixels, and the matrix saved where the library reads it by default.
 */
final class Calibrate {

    static final String USAGE = "calibrate [DEVICE] [--touch TOUCHDEVICE] [--touches N] [--save user|system|no]";
    static final String HELP =
            "  calibrate [DEVICE]     targets on DEVICE (default /dev/fb0) to touch N times each\n"
            + "       [--touch TOUCH]   (default 4) on its touchscreen (or TOUCH, /dev/input/eventN or\n"
            + "       [--touches N]     its name), then the matrix and its error in pixels, saved to\n"
            + "       [--save WHERE]    ~/.config/piframebuffer (user, the default), /etc/piframebuffer\n"
            + "                         (system) or not at all (no)\n";
    private static final String DEFAULT_DEVICE = "/dev/fb0";
    private static final int DEFAULT_TOUCHES = 4;
    /** How long a target waits for its touches. */
    private static final long TARGET_WAIT_MILLIS = 60_000;
    /** How many times a target is touched again before the calibration stops. */
    private static final int MOST_RETAKES = 2;
    /** A fit worse than this is not saved: a target was probably missed. */
    static final double WORST_SAVED_ERROR_PIXELS = 8;

    private Calibrate() {}

    static int run(List<String> args, PrintStream out, Startup startup) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of("--touch", "--touches", "--save"), 1, USAGE);
        String device = parsed.positional(0, DEFAULT_DEVICE);
        int touches = parsed.positiveOption("--touches", DEFAULT_TOUCHES, USAGE);
        String save = parsed.option("--save") == null ? "user" : parsed.option("--save");
        if (!save.matches("user|system|no")) throw new UsageException("--save takes user, system or no, not " + save, USAGE);
        String touchDevice = parsed.option("--touch");
        String refusal = sudoRefusal(save, System.getenv("SUDO_USER"), System.getProperty("user.name"), System.getProperty("user.home"));
        if (refusal != null) throw new IOException(refusal);
        try (FrameBuffer fb = Demo.openShown(device, startup);
                TouchScreen touch = touchDevice == null ? Paint.touchOfAWatchedDummy(fb, "calibrate", () -> TouchScreen.open(fb, true))
                        : TouchScreen.open(fb, touchDevice, true)) {
            out.println("calibrating " + touch + " on " + fb.getDeviceName() + ": touch each cross " + touches
                    + " times, as exactly as you can (a stylus helps)");
            TouchMatrix matrix = calibrate(fb, touch, touches, out);
            if (matrix == null) return 1;
            if (save.equals("no")) return 0;
            if (fb.isDummy() && touchDevice == null) {
                // No open of a dummy reads a file: its window's mouse gives the dummy's own pixels.
                out.println("nothing saved: a dummy's window mouse needs no calibration (its places are the dummy's pixels)");
                return 0;
            }
            Path file = save.equals("system") ? TouchScreen.systemCalibrationFile(touch.getName())
                    : TouchScreen.userCalibrationFile(touch.getName());
            try {
                TouchScreen.saveCalibration(file, matrix, "java -jar piframebuffer.jar calibrate " + fb.getDeviceName() + " "
                        + fb.getWidth() + "x" + fb.getHeight() + ", " + LocalDate.now());
            } catch (IOException e) {
                throw new IOException("cannot write " + file + " (" + e.getMessage() + ")"
                        + (save.equals("system") ? ": --save system needs root (sudo)" : ""));
            }
            out.println("saved to " + file + ": the library reads it at every open of " + touch.getName());
            return 0;
        }
    }

    /**
     * Why --save user is refused, or null: under sudo the process is root, and root's own file
     * (in root's home) is not the one the user who ran sudo reads.
     *
     * @param sudoUser $SUDO_USER, the user who ran sudo, or null
     * @param userName the user the process runs as
     * @param home that user's home
     */
    static String sudoRefusal(String save, String sudoUser, String userName, String home) {
        if (!save.equals("user") || sudoUser == null || sudoUser.isEmpty() || sudoUser.equals("root") || !"root".equals(userName)) {
            return null;
        }
        return "calibrate runs as root under sudo: --save user would write root's own file in " + home
                + ", which " + sudoUser + "'s programs do not read; calibrate as " + sudoUser + " without sudo"
                + " (the panel and its touchscreen need the groups video and input: sudo adduser " + sudoUser
                + " video; sudo adduser " + sudoUser + " input; then log in again), or save for every user with"
                + " sudo ... calibrate --save system";
    }

    /**
     * Takes the touches on each target and fits the matrix; prints the error.
     *
     * @return the matrix, or null (said why) when a target got no touch in time or the fit is poor
     */
    static TouchMatrix calibrate(FrameBuffer fb, TouchScreen touch, int touches, PrintStream out) throws IOException {
        int width = fb.getWidth();
        int height = fb.getHeight();
        // Readings taken as they come, mapped only onto the screen's range, so the fit sees them whole.
        touch.setMatrix(TouchMatrix.IDENTITY);
        touch.setFilter(TouchFilter.NONE);
        TouchCalibrator calibrator = new TouchCalibrator(width, height);
        int[][] targets = TouchCalibrator.targets(width, height);
        BufferedImage image = fb.createImage();
        for (int t = 0; t < targets.length; t++) {
            if (!touchTarget(fb, touch, image, calibrator, targets, t, touches, out)) return null;
        }
        TouchMatrix matrix = calibrator.fit();
        double error = calibrator.errorPixels(matrix);
        out.printf(Locale.ROOT, "matrix %s, error %.2f px over %d targets%n", matrix, error, targets.length);
        // A target touched off its cross every time pulls the fit, which shares its error out: it
        // shows against the fit of the others, is touched again, and the fit is made again.
        for (int redone = 0; ; redone++) {
            int worst = 0;
            for (int t = 1; t < targets.length; t++) {
                if (calibrator.residualPixels(t) > calibrator.residualPixels(worst)) worst = t;
            }
            double off = calibrator.residualPixels(worst);
            if (off <= calibrator.getResidualLimitPixels()) break;
            if (redone == MOST_RETAKES) {
                out.printf(Locale.ROOT, "target %d is still %.1f px off the fit of the others (at most %.0f): calibration stopped,"
                        + " nothing saved%n", worst + 1, off, calibrator.getResidualLimitPixels());
                clear(image);
                fb.update(image);
                return null;
            }
            out.printf(Locale.ROOT, "target %d is %.1f px off the fit of the others (at most %.0f): touch it again%n",
                    worst + 1, off, calibrator.getResidualLimitPixels());
            if (!touchTarget(fb, touch, image, calibrator, targets, worst, touches, out)) return null;
            matrix = calibrator.fit();
            error = calibrator.errorPixels(matrix);
            out.printf(Locale.ROOT, "matrix %s, error %.2f px over %d targets%n", matrix, error, targets.length);
        }
        clear(image);
        fb.update(image);
        if (error > WORST_SAVED_ERROR_PIXELS) {
            out.printf(Locale.ROOT, "an error of %.1f px means a target was missed: calibrate again%n", error);
            return null;
        }
        return matrix;
    }

    /**
     * Shows a target and takes its touches, again while they lie too far apart (two slips among
     * them, which no outlier test can tell from the others).
     *
     * @return false (said why) when no touch came in time or the touches never agreed
     */
    private static boolean touchTarget(FrameBuffer fb, TouchScreen touch, BufferedImage image, TouchCalibrator calibrator,
            int[][] targets, int t, int touches, PrintStream out) throws IOException {
        int width = fb.getWidth();
        int height = fb.getHeight();
        for (int taken = 0; ; taken++) {
            drawTarget(image, targets[t][0], targets[t][1], t, targets.length);
            fb.update(image);
            double[] u = new double[touches];
            double[] v = new double[touches];
            for (int i = 0; i < touches; i++) {
                double[] mean = oneTouch(touch);
                if (mean == null) {
                    out.println("no touch on target " + (t + 1) + " within " + TARGET_WAIT_MILLIS / 1000
                            + " s: calibration stopped, nothing saved");
                    return false;
                }
                u[i] = mean[0] / (width - 1);
                v[i] = mean[1] / (height - 1);
            }
            int refused = t < calibrator.getTargetCount() ? calibrator.retakeTarget(t, u, v)
                    : calibrator.addTarget(targets[t][0], targets[t][1], u, v);
            if (refused > 0) out.println("target " + (t + 1) + ": " + refused + " touch(es) refused, too far from the others");
            double spread = calibrator.spreadPixels(t);
            if (spread <= calibrator.getSpreadLimitPixels()) return true;
            if (taken == MOST_RETAKES) {
                out.printf(Locale.ROOT, "target %d: the touches still lie up to %.0f px apart (at most %.0f):"
                        + " calibration stopped, nothing saved%n", t + 1, spread, calibrator.getSpreadLimitPixels());
                return false;
            }
            out.printf(Locale.ROOT, "target %d: the touches lie up to %.0f px apart (at most %.0f): touch it again%n",
                    t + 1, spread, calibrator.getSpreadLimitPixels());
        }
    }

    /** The mean place of one press-to-release stroke, or null if none came in time. */
    private static double[] oneTouch(TouchScreen touch) throws IOException {
        long end = System.currentTimeMillis() + TARGET_WAIT_MILLIS;
        List<TouchEvent> stroke = new ArrayList<>();
        try {
            while (System.currentTimeMillis() < end) {
                TouchEvent e = touch.poll(Math.max(1, end - System.currentTimeMillis()));
                if (e == null) return null;
                if (e.getType() == TouchEvent.Type.PRESS) stroke.clear();
                stroke.add(e);
                if (e.getType() == TouchEvent.Type.RELEASE && stroke.get(0).getType() == TouchEvent.Type.PRESS) break;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return null;
        }
        if (stroke.isEmpty() || stroke.get(stroke.size() - 1).getType() != TouchEvent.Type.RELEASE) return null;
        double x = 0;
        double y = 0;
        // The release repeats the last place: the press and the moves are the readings.
        int readings = Math.max(1, stroke.size() - 1);
        for (int i = 0; i < readings; i++) {
            x += stroke.get(i).getX();
            y += stroke.get(i).getY();
        }
        return new double[] {x / readings, y / readings};
    }

    private static void clear(BufferedImage image) {
        Graphics2D g = image.createGraphics();
        g.setColor(Color.BLACK);
        g.fillRect(0, 0, image.getWidth(), image.getHeight());
        g.dispose();
    }

    private static void drawTarget(BufferedImage image, int x, int y, int index, int count) {
        clear(image);
        Graphics2D g = image.createGraphics();
        int arm = Math.max(6, Math.min(image.getWidth(), image.getHeight()) / 16);
        g.setColor(Color.WHITE);
        g.setStroke(new BasicStroke(1));
        g.drawLine(x - arm, y, x + arm, y);
        g.drawLine(x, y - arm, x, y + arm);
        g.setColor(Color.RED);
        g.drawOval(x - arm / 2, y - arm / 2, arm, arm);
        // Progress as dots along the bottom, no font needed.
        for (int i = 0; i < count; i++) {
            g.setColor(i <= index ? Color.GREEN : Color.DARK_GRAY);
            g.fillRect(image.getWidth() / 2 + (i - count / 2) * 8, image.getHeight() - 6, 4, 4);
        }
        g.dispose();
    }
}
