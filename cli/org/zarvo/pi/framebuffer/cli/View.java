package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import org.zarvo.pi.framebuffer.web.WebView;

/**
 * The {@code view} command: a framebuffer that any program draws on (the console, a program not
 * of this library) shown in a browser. Its memory is read from the node as {@code capture} reads
 * it, at most N times a second; what changed since the last read is found by comparing, and
 * only that travels. Look-only: nothing here can touch the panel.
 */
final class View {

    static final String USAGE = "view DEVICE [--port P] [--address A] [--rate N] [--seconds S]";
    static final String HELP =
            "  view DEVICE            what DEVICE shows, read from its node at most N times a second\n"
            + "       [--port P]        (default 10), served to a browser: one line on standard error\n"
            + "       [--address A]     gives the address to open; loopback unless --address names one,\n"
            + "       [--rate N]        a free port unless --port does; S seconds (default: until\n"
            + "       [--seconds S]     stopped)\n";
    private static final int DEFAULT_RATE = 10;

    private View() {}

    static int run(List<String> args, PrintStream out) throws UsageException, IOException {
        return run(args, out, Paths.get("/"));
    }

    static int run(List<String> args, PrintStream out, Path root) throws UsageException, IOException {
        Arguments parsed = Arguments.parse(args, Set.of("--port", "--address", "--rate", "--seconds"), 1, USAGE);
        if (parsed.positionalCount() < 1) throw new UsageException("view needs a DEVICE", USAGE);
        String port = parsed.option("--port") != null ? parsed.option("--port") : "0";
        if (!port.matches("[0-9]{1,5}") || Integer.parseInt(port) > 65535) {
            throw new UsageException("--port takes a port from 0 (a free one) to 65535, not " + port, USAGE);
        }
        String address = parsed.option("--address");
        if (address != null && !address.matches("[^\\s/]+")) throw new UsageException("--address takes an address, not " + address, USAGE);
        int rate = parsed.positiveOption("--rate", DEFAULT_RATE, USAGE);
        int seconds = parsed.positiveOption("--seconds", Integer.MAX_VALUE, USAGE);
        NodeScreen screen = NodeScreen.of(parsed.positional(0, null), root, "view");
        String device = screen.info.getPath();
        String form = "web:" + (address == null ? "" : address.contains(":") ? "[" + address + "]:" : address + ":") + port;
        if (address == null) form = "web:" + port;
        WebView view = WebView.open(device, screen.width, screen.height, form, false);
        try {
            System.err.println(view.announcement());
            out.printf(Locale.ROOT, "viewing %s (%dx%d, %d bpp) at most %d times a second%s%n", device, screen.width,
                    screen.height, screen.depth, rate, seconds == Integer.MAX_VALUE ? "; Ctrl-C ends it" : " for " + seconds + " s");
            out.flush();
            int[] pixels = new int[screen.width * screen.height];
            long period = 1_000_000_000L / rate;
            long start = System.nanoTime();
            long end = seconds == Integer.MAX_VALUE ? Long.MAX_VALUE : start + seconds * 1_000_000_000L;
            for (long next = start; System.nanoTime() < end; next += period) {
                screen.decode(screen.read(), pixels);
                view.show(pixels);
                long wait = next + period - System.nanoTime();
                if (wait > 0) {
                    try {
                        Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return 1;
                    }
                } else {
                    next = System.nanoTime() - period;
                }
            }
            return 0;
        } finally {
            view.close();
        }
    }
}
