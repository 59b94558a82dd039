package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.ProtocolFamily;
import java.net.Socket;
import java.net.SocketAddress;
import java.net.StandardProtocolFamily;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.zarvo.pi.framebuffer.FrameBuffer;

/**
 * What main decides before any class of AWT is loaded: whether this runtime has AWT at all
 * (a jlink image of java.base alone has not), and whether the JVM is to stay able to show a
 * window. It names no AWT class itself, so that the commands that need none run anywhere.
 */
final class Display {

    static final String NO_DISPLAY_SUPPORT = "this Java runtime has no display support (no lib/libawt_xawt.so); "
            + "install the full runtime, for example openjdk-17-jre, not only -headless";

    private Display() {}

    /** Whether the runtime holds java.desktop, which images, PNG files and windows need. */
    static boolean hasJavaDesktop() {
        return ModuleLayer.boot().findModule("java.desktop").isPresent();
    }

    /** The one line for a command that draws or writes images on a runtime without java.desktop. */
    static String needsJavaDesktop(String command) {
        return command + " needs the module java.desktop (images, PNG files), which this Java runtime ("
                + System.getProperty("java.home") + ") has not: run it on a full runtime, for example "
                + "openjdk-17-jre-headless; list, doctor, --help and --version run on this one";
    }

    static boolean hasDisplaySupport() {
        return Files.exists(Paths.get(System.getProperty("java.home"), "lib", "libawt_xawt.so"));
    }

    /**
     * For {@link Main#main}, before anything asked AWT: whether the JVM is to stay able to show
     * windows, because the watching property asks for a window and a display answers to show it.
     * Where it asks for one that cannot be shown, says why on err and clears the property, so
     * that the library does not blame the headless mode main then chooses; the frames go on
     * unwatched, as the library's own would. A property of no known form is left for the
     * library to refuse.
     */
    static boolean keepsAwtForAWindow(PrintStream err) {
        String value = System.getProperty(FrameBuffer.DUMMY_PROPERTY, "");
        if (!value.matches("window(:0?[1-9]|:[12][0-9]|:3[0-2])?")) return false;
        String display = System.getenv("DISPLAY");
        String reason = !hasJavaDesktop() ? "this Java runtime has no java.desktop module (AWT)"
                : display == null || display.isEmpty() ? "there is no display (DISPLAY is not set)"
                : !answers(display) ? "the display " + display + " does not answer (no X server listens there)"
                : !hasDisplaySupport() ? NO_DISPLAY_SUPPORT
                : null;
        if (reason == null) return true;
        err.println("piframebuffer: no window for dummy devices (-D" + FrameBuffer.DUMMY_PROPERTY + "=" + value + "): "
                + reason + "; their frames go on unwatched");
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        return false;
    }

    /**
     * Whether a server accepts on a local socket: the file a server that died left behind (a
     * crashed Xvfb's, a container's copy of the host's folder) refuses. A JDK before 16 has no
     * such sockets, and sees only whether the file is there.
     */
    static boolean listensOn(Path socket) {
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

    /**
     * Whether an X server listens where DISPLAY points: the socket of a local display, or the TCP
     * port of a remote one (ssh's forwarding, localhost:10.0). A server that listens but refuses
     * this user is found out only by AWT: the library's line, then the open fails in one line.
     */
    static boolean answers(String display) {
        Matcher m = Pattern.compile("(.*):([0-9]{1,4})(?:\\.[0-9]+)?").matcher(display);
        if (!m.matches()) return false;
        int number = Integer.parseInt(m.group(2));
        String host = m.group(1);
        if (host.isEmpty() || host.equals("unix")) return listensOn(Paths.get("/tmp/.X11-unix/X" + number));
        try (Socket socket = new Socket()) {
            socket.connect(new InetSocketAddress(host, 6000 + number), 500);
            return true;
        } catch (IOException | IllegalArgumentException e) {
            return false;
        }
    }
}
