package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.zarvo.pi.framebuffer.UnsupportedDepthException;
import org.zarvo.pi.framebuffer.WindowSupport;

/**
 * The jar's command line: {@code java -jar piframebuffer.jar COMMAND}, with the commands a person
 * setting up a panel reaches for ({@code list}, {@code show}, {@code demo}). Errors go to standard
 * error, with the library's own message, and a non-zero exit code.
 */
public final class Main {

    /**
     * The commands, in the order --help lists them; adding one is adding its line here. Each runs
     * through a lambda, not a method reference, so that a command's class is loaded only when it
     * runs: after the check that this runtime has java.desktop, whose classes most of them name.
     * Their usage and help are constants, which javac copies here without loading the class.
     */
    static final List<Command> COMMANDS = List.of(
            Command.onAnyRuntime(Listing.USAGE, Listing.HELP, (args, out, startup) -> Listing.run(args, out)),
            Command.needingDesktop(Show.USAGE, Show.HELP, (args, out, startup) -> Show.run(args, out, startup)),
            Command.needingDesktop(Demo.USAGE, Demo.HELP, (args, out, startup) -> Demo.run(args, out, startup)),
            Command.onAnyRuntime(Doctor.USAGE, Doctor.HELP, (args, out, startup) -> Doctor.run(args, out)),
            Command.needingDesktop(Capture.USAGE, Capture.HELP, (args, out, startup) -> Capture.run(args, out)),
            Command.onAnyRuntime(View.USAGE, View.HELP, (args, out, startup) -> View.run(args, out)),
            Command.needingDesktop(Calibrate.USAGE, Calibrate.HELP,
                    (args, out, startup) -> Calibrate.run(args, out, startup)),
            Command.needingDesktop(Paint.USAGE, Paint.HELP, (args, out, startup) -> Paint.run(args, out, startup)));

    static final String HELP = "usage: java -jar piframebuffer.jar COMMAND [ARGUMENTS]\n"
            + "\n"
            + "Draws on a Linux framebuffer at 16 bits per pixel, or on a dummy device.\n"
            + "\n"
            + "commands:\n"
            + COMMANDS.stream().map(command -> command.help).collect(Collectors.joining())
            + "  --help                 this text\n"
            + "  --version              the version of this jar\n"
            + "\n"
            + "DEVICE is /dev/fbN (any absolute path), a DRM card /dev/dri/cardN[:CONNECTOR],\n"
            + "driver:NAME for the framebuffer of the driver NAME (driver:fb_ili9341, as list shows\n"
            + "it; its DRM card where it has no framebuffer), or dummy_WIDTHxHEIGHT: a device without a\n"
            + "screen, where frames are compared and kept; show, demo, calibrate and paint show them in\n"
            + "a window when a display answers, and -Dorg.zarvo.pi.framebuffer.dummy=window (or\n"
            + "png:FOLDER, or web[:[ADDRESS:]PORT] for a browser) before -jar watches (or records)\n"
            + "any dummy; -Dorg.zarvo.pi.framebuffer.view=web[:[ADDRESS:]PORT] mirrors any device.\n"
            + "Arguments that start with a DEVICE or an option of demo run the demo, with no\n"
            + "command named: java -jar piframebuffer.jar dummy_320x240 --frames 100\n"
            + "\n"
            + "exit status: 0 done; 1 the device, the image or the library failed;\n"
            + "2 the command line is wrong (including a device name that cannot be one).\n";

    private static final String VERSION_USAGE = "--version";
    private static final String COMMAND_USAGE = "COMMAND [ARGUMENTS], where COMMAND is " + namesInASentence();

    private static final Pattern DEVICE_LIKE = Pattern.compile("(?i)(?:\\./)?(?:dev/)?fb[0-9]+|dev/.+|\\s*dummy.*");

    private Main() {}

    /**
     * Runs a command and exits with its code.
     *
     * @param args the command and its arguments; see {@code --help}
     */
    public static void main(String[] args) {
        Startup startup = Startup.AS_GIVEN;
        if (System.getProperty("java.awt.headless") == null && !Display.keepsAwtForAWindow(System.err)) {
            System.setProperty("java.awt.headless", "true");
            startup = Startup.HEADLESS_BY_MAIN;
        }
        int code = run(Arrays.asList(args), System.out, System.err, startup);
        System.out.flush();
        System.exit(code);
    }

    /**
     * Runs a command; what it prints goes to out, errors to err.
     *
     * @return the exit code: 0 done, 1 failed, 2 a wrong command line
     */
    static int run(List<String> args, PrintStream out, PrintStream err) {
        return run(args, out, err, Startup.AS_GIVEN);
    }

    /** Runs a command in a JVM that main set up as startup says. */
    static int run(List<String> args, PrintStream out, PrintStream err, Startup startup) {
        try {
            return dispatch(args, out, startup);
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

    private static int dispatch(List<String> args, PrintStream out, Startup startup)
            throws UsageException, IOException {
        if (args.isEmpty() || args.contains("--help") || args.contains("-h") || args.get(0).equals("help")) {
            out.print(HELP);
            return 0;
        }
        if (args.get(0).equals("--version") || args.get(0).equals("version")) {
            Arguments.parse(args.subList(1, args.size()), Set.of(), 0, VERSION_USAGE);
            out.println(version());
            return 0;
        }
        String name = args.get(0);
        Command command = named(name);
        List<String> rest = args.subList(1, args.size());
        if (command == null && startsTheDemo(name)) {
            command = named("demo");
            rest = args;
        }
        if (command == null) {
            throw new UsageException("unknown command: " + name + Arguments.didYouMean(name, names()), COMMAND_USAGE);
        }
        // Said before a class of the command is loaded: each names AWT's, which this runtime may lack.
        if (command.needsDesktop && !WindowSupport.hasJavaDesktop()) throw new IOException(Display.needsJavaDesktop(command.name));
        return command.run(rest, out, startup);
    }

    /** The command of that name, or null. */
    private static Command named(String name) {
        return COMMANDS.stream().filter(command -> command.name.equals(name)).findFirst().orElse(null);
    }

    private static List<String> names() {
        return COMMANDS.stream().map(command -> command.name).collect(Collectors.toList());
    }

    /** The names of the commands as a sentence lists them: list, show ... or paint. */
    private static String namesInASentence() {
        List<String> names = names();
        return String.join(", ", names.subList(0, names.size() - 1)) + " or " + names.get(names.size() - 1);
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
