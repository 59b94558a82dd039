package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.regex.Pattern;
import org.zarvo.pi.framebuffer.FrameBufferInfo;
import org.zarvo.pi.framebuffer.UnsupportedDepthException;

/**
 * The jar's command line: {@code java -jar piframebuffer.jar COMMAND}, with the commands a person
 * setting up a panel reaches for ({@code list}, {@code show}, {@code demo}). Errors go to standard
 * error, with the library's own message, and a non-zero exit code.
 */
public final class Main {

    static final String HELP = String.join("\n",
            "usage: java -jar piframebuffer.jar COMMAND [ARGUMENTS]",
            "",
            "Draws on a Linux framebuffer at 16 bits per pixel, or on a dummy device.",
            "",
            "commands:",
            "  list                   every framebuffer of this machine: its device, driver, resolution",
            "                         and depth, whether this library can draw on it (16 bpp) and",
            "                         whether you may open it",
            "  show IMAGE [DEVICE]    an image file (PNG, JPEG, GIF, BMP, TIFF) scaled to fit and",
            "       [--png FILE]      centred on DEVICE (default /dev/fb0); --png writes the frame sent",
            "  demo [DEVICE]          an animation on DEVICE (default dummy_320x240): N frames",
            "       [--frames N]      (default 300), then the frames per second and how many updates",
            "       [--png FILE]      changed a pixel, and the bytes a frame sent to a panel; --png",
            "       [--bus-mhz MHZ]   writes the last frame sent; the frame rate the panel's bus allows",
            "                         at its clock (from the device tree, a dummy_WxH@MHZMHz, or MHZ)",
            "  doctor                 for each framebuffer: its driver and what it is, size, depth,",
            "                         deferred I/O, your access, the text console on it, and the",
            "                         fix for what stops this library, for this driver and system;",
            "                         exit 0 when one is ready to draw on",
            "  capture DEVICE FILE    what DEVICE shows (16, 24 or 32 bpp), read from its node, to",
            "                         the PNG file FILE",
            "  calibrate [DEVICE]     targets on DEVICE (default /dev/fb0) to touch N times each",
            "       [--touch TOUCH]   (default 4) on its touchscreen (or TOUCH, /dev/input/eventN or",
            "       [--touches N]     its name), then the matrix and its error in pixels, saved to",
            "       [--save WHERE]    ~/.config/piframebuffer (user, the default), /etc/piframebuffer",
            "                         (system) or not at all (no)",
            "  paint [DEVICE]         draws where DEVICE's panel (default dummy_320x240: its window's",
            "       [--touch TOUCH]   mouse, where a display answers) is touched, for N seconds",
            "       [--seconds N]     (default 60); --png writes the last frame",
            "       [--png FILE]",
            "  --help                 this text",
            "  --version              the version of this jar",
            "",
            "DEVICE is /dev/fbN (any absolute path), a DRM card /dev/dri/cardN[:CONNECTOR],",
            "driver:NAME for the framebuffer of the driver NAME (driver:fb_ili9341, as list shows",
            "it; its DRM card where it has no framebuffer), or dummy_WIDTHxHEIGHT: a device without a",
            "screen, where frames are compared and kept; show, demo, calibrate and paint show them in",
            "a window when a display answers, and -Dorg.zarvo.pi.framebuffer.dummy=window (or",
            "png:FOLDER) before -jar watches (or records) any dummy.",
            "Arguments that start with a DEVICE or an option of demo run the demo, as before",
            "there were commands: java -jar piframebuffer.jar dummy_320x240 --frames 100",
            "",
            "exit status: 0 done; 1 the device, the image or the library failed;",
            "2 the command line is wrong (including a device name that cannot be one).",
            "");

    static final String LIST_USAGE = "list";
    private static final String VERSION_USAGE = "--version";
    private static final List<String> COMMANDS = List.of("list", "show", "demo", "doctor", "capture", "calibrate", "paint");
    /** The commands that draw or write images: AWT's and ImageIO's, in java.desktop. */
    private static final Set<String> DRAWING_COMMANDS = Set.of("show", "demo", "capture", "calibrate", "paint");
    private static final String COMMAND_USAGE =
            "COMMAND [ARGUMENTS], where COMMAND is list, show, demo, doctor, capture, calibrate or paint";

    private static final Pattern DEVICE_LIKE = Pattern.compile("(?i)(?:\\./)?(?:dev/)?fb[0-9]+|dev/.+|\\s*dummy.*");

    /**
     * Whether main made the JVM headless by itself, so that the demo may undo it for its window.
     * It does not where the watching property asks for a window and a display answers.
     */
    static boolean headlessByDefault;

    private Main() {}

    /**
     * Runs a command and exits with its code.
     *
     * @param args the command and its arguments; see {@code --help}
     */
    public static void main(String[] args) {
        if (System.getProperty("java.awt.headless") == null && !Display.keepsAwtForAWindow(System.err)) {
            System.setProperty("java.awt.headless", "true");
            headlessByDefault = true;
        }
        int code = run(Arrays.asList(args), System.out, System.err);
        System.out.flush();
        System.exit(code);
    }

    /**
     * Runs a command; what it prints goes to out, errors to err.
     *
     * @return the exit code: 0 done, 1 failed, 2 a wrong command line
     */
    static int run(List<String> args, PrintStream out, PrintStream err) {
        try {
            return dispatch(args, out);
        } catch (UsageException e) {
            err.println("piframebuffer: " + e.getMessage());
            err.println("usage: java -jar piframebuffer.jar " + e.getUsage());
            err.println("(java -jar piframebuffer.jar --help describes every command)");
            return 2;
        } catch (IllegalArgumentException e) {
            // FrameBuffer.open refuses a name that is neither a path nor a dummy size.
            err.println("piframebuffer: " + e.getMessage());
            return 2;
        } catch (IOException | UnsupportedDepthException | UnsatisfiedLinkError e) {
            // The library's messages say what failed and what to do: FrameBufferException for a
            // device that does not open (or an image file that does not read), the depth update
            // refuses, the loader's. Anything else is a fault of this tool and keeps its stack trace.
            err.println("piframebuffer: " + (e.getMessage() != null ? e.getMessage() : e.toString()));
            return 1;
        } catch (OutOfMemoryError e) {
            // A frame of a large dummy device, or a large image on a large one, on a small board's heap.
            err.println("piframebuffer: out of memory (this JVM may use at most "
                    + Runtime.getRuntime().maxMemory() / (1024 * 1024) + " MB); give java more: "
                    + "java -Xmx512m -jar piframebuffer.jar ...");
            return 1;
        }
    }

    /** What {@code --version} prints: the version the build wrote into the jar's manifest. */
    static String version() {
        String version = Main.class.getPackage().getImplementationVersion();
        return version != null ? "piframebuffer " + version
                : "piframebuffer (version unknown: not run from a built jar)";
    }

    private static int dispatch(List<String> args, PrintStream out) throws UsageException, IOException {
        if (args.isEmpty() || args.contains("--help") || args.contains("-h") || args.get(0).equals("help")) {
            out.print(HELP);
            return 0;
        }
        if (args.get(0).equals("--version") || args.get(0).equals("version")) {
            Arguments.parse(args.subList(1, args.size()), Set.of(), 0, VERSION_USAGE);
            out.println(version());
            return 0;
        }
        String command = args.get(0);
        List<String> rest = args.subList(1, args.size());
        String drawing = DRAWING_COMMANDS.contains(command) ? command : startsTheDemo(command) ? "demo" : null;
        // Said before a class of the command is loaded: each names AWT's, which this runtime may lack.
        if (drawing != null && !Display.hasJavaDesktop()) throw new IOException(Display.needsJavaDesktop(drawing));
        switch (command) {
            case "list":
                Arguments.parse(rest, Set.of(), 0, LIST_USAGE);
                out.print(Listing.table(FrameBufferInfo.list()));
                return 0;
            case "show":
                return Show.run(rest, out);
            case "demo":
                return Demo.run(rest, out);
            case "doctor":
                return Doctor.run(rest, out);
            case "capture":
                return Capture.run(rest, out);
            case "calibrate":
                return Calibrate.run(rest, out);
            case "paint":
                return Paint.run(rest, out);
            default:
                if (startsTheDemo(command)) return Demo.run(args, out);
                throw new UsageException("unknown command: " + command + Arguments.didYouMean(command, COMMANDS),
                        COMMAND_USAGE);
        }
    }

    /**
     * A device name or an option of the demo: the command line the jar took before it had
     * commands. Words that only look like a device (fb1, dev/fb1, Dummy_320X240) go to the demo
     * too, whose device check names the device that was meant.
     */
    private static boolean startsTheDemo(String first) {
        return first.startsWith("/") || first.startsWith("driver:")
                || first.matches("--(frames|png)(=.*)?")
                || DEVICE_LIKE.matcher(first).matches();
    }
}
