package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ProtocolFamily;
import java.net.Socket;
import java.net.SocketAddress;
import java.net.StandardProtocolFamily;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Whether a window can be shown here, found without loading AWT: for a dummy's window
 * ({@link FrameBuffer#DUMMY_PROPERTY} {@code window}), and for a launcher or a program that
 * chooses before AWT does, as the jar's command line does. AWT decides once per JVM, at its first
 * use, whether it runs headless, and a JVM that decided it may use a display that then does not
 * answer fails every image drawn after (its graphics environment stays broken): so whether a
 * window can be had is found out here first, and where it cannot, the JVM is made headless while
 * AWT has not decided yet.
 *
 * <pre>{@code
 * if (WindowSupport.whyNoWindow(System.getenv("DISPLAY")) == null) {
 *     System.setProperty(FrameBuffer.DUMMY_PROPERTY, "window");
 * }
 * }</pre>
 */
public final class WindowSupport {

    private static final Pattern DISPLAY = Pattern.compile("(.*):([0-9]{1,4})(?:\\.[0-9]+)?");
    private static final int CONNECT_MILLIS = 500;

    /** Whether the line that no window can be had was printed: once per process is enough. */
    private static final AtomicBoolean TOLD_NO_WINDOW = new AtomicBoolean();

    private WindowSupport() {}

    /**
     * Why no window can be shown on a display by this Java runtime: a runtime without
     * java.desktop or without AWT's X11 part, no display named, or one at which no X server
     * listens. Whether the JVM runs headless is not looked at, as a launcher may still choose.
     * A server that listens but refuses this user is found out only by AWT.
     *
     * @param display the display as the environment's {@code DISPLAY} names it, for example
     *     {@code :0} or {@code localhost:10.0}; null or empty for none
     * @return the reason, one sentence without a full stop; null where a window may be shown
     */
    public static String whyNoWindow(String display) {
        if (!hasJavaDesktop()) return noJavaDesktop("the window");
        if (display == null || display.isEmpty()) return "there is no display (DISPLAY is not set)";
        // A -headless Java package lacks AWT's X11 part; AWT would say only that it runs headless.
        if (!hasX11Support()) {
            return "this Java runtime has no display support (no lib/libawt_xawt.so); "
                    + "install the full runtime, for example openjdk-17-jre, not only -headless";
        }
        if (!displayAnswers(display)) return "the display " + display + " does not answer (no X server listens there)";
        return null;
    }

    /**
     * Whether an X server listens where a display points: the socket of a local display, or the
     * TCP port of a remote one (ssh's forwarding, {@code localhost:10.0}). A socket file that a
     * server which died left behind (a crashed Xvfb's, a container's copy of the host's folder)
     * is none; a JDK before 16, which has no such sockets, sees only whether the file is there.
     *
     * @param display the display as {@code DISPLAY} names it
     * @return whether a server accepts a connection there
     * @throws NullPointerException if display is null
     */
    public static boolean displayAnswers(String display) {
        Matcher m = DISPLAY.matcher(display);
        if (!m.matches()) return false;
        int number = Integer.parseInt(m.group(2));
        String host = m.group(1);
        if (host.isEmpty() || host.equals("unix")) return listensOn(Paths.get("/tmp/.X11-unix/X" + number));
        try (Socket socket = new Socket()) {
            socket.connect(new InetSocketAddress(host, 6000 + number), CONNECT_MILLIS);
            return true;
        } catch (IOException | IllegalArgumentException | SecurityException e) {
            return false;
        }
    }

    /**
     * Whether this Java runtime holds the module java.desktop, which images, PNG files and
     * windows need: a {@code jlink} image of java.base alone does not, and pushes {@code int[]}
     * frames only.
     *
     * @return whether java.desktop is in the boot layer
     */
    public static boolean hasJavaDesktop() {
        return ModuleLayer.boot().findModule("java.desktop").isPresent();
    }

    /** Says once on standard error that a dummy's frames go on unwatched, and why. */
    static void sayNoWindow(String deviceName, String reason) {
        if (TOLD_NO_WINDOW.compareAndSet(false, true)) {
            System.err.println("piframebuffer: no window for " + deviceName + " (-D" + FrameBuffer.DUMMY_PROPERTY
                    + "=" + System.getProperty(FrameBuffer.DUMMY_PROPERTY) + "): " + reason
                    + "; its frames go on unwatched");
        }
    }

    /** Why the library can show no window now: a headless JVM, or {@link #whyNoWindow(String)}; null where it may. */
    static String whyNoWindowNow(String display) {
        if (Boolean.getBoolean("java.awt.headless")) return "the JVM runs headless (-Djava.awt.headless=true)";
        return whyNoWindow(display);
    }

    static String noJavaDesktop(String what) {
        return "this Java runtime has no java.desktop module (AWT and ImageIO), which " + what
                + " needs; run on a full runtime (openjdk-17-jre, or a jlink image with --add-modules java.base,java.desktop)";
    }

    private static boolean hasX11Support() {
        return Files.exists(Paths.get(System.getProperty("java.home"), "lib", "libawt_xawt.so"));
    }

    /**
     * Makes the JVM headless where nothing has set the property yet, so that the program's own
     * images draw where no window can be had. AWT reads the property at its first use; where
     * that came before, it keeps what it decided then.
     */
    static void headlessUnlessChosen() {
        if (System.getProperty("java.awt.headless") == null) System.setProperty("java.awt.headless", "true");
    }

    /** Whether a server accepts on a local socket. */
    private static boolean listensOn(Path socket) {
        if (!Files.exists(socket)) return false;
        Object channel;
        SocketAddress address;
        try {
            address = (SocketAddress) Class.forName("java.net.UnixDomainSocketAddress")
                    .getMethod("of", Path.class).invoke(null, socket);
            channel = SocketChannel.class.getMethod("open", ProtocolFamily.class)
                    .invoke(null, StandardProtocolFamily.valueOf("UNIX"));
        } catch (ReflectiveOperationException | IllegalArgumentException e) {
            return true;
        }
        try (SocketChannel unix = (SocketChannel) channel) {
            return unix.connect(address);
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }
}
