package org.zarvo.pi.framebuffer.cli;

import java.io.PrintStream;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.WindowSupport;

/**
 * What main decides before any class of AWT is loaded: whether the JVM is to stay able to show a
 * window, as the library's {@link WindowSupport} finds it. It names no AWT class itself, so that
 * the commands that need none run anywhere.
 */
final class Display {

    private Display() {}

    /** The one line for a command that draws or writes images on a runtime without java.desktop. */
    static String needsJavaDesktop(String command) {
        return command + " needs the module java.desktop (images, PNG files), which this Java runtime ("
                + System.getProperty("java.home") + ") has not: run it on a full runtime, for example "
                + "openjdk-17-jre-headless; list, doctor, --help and --version run on this one";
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
        String reason = WindowSupport.whyNoWindow(System.getenv("DISPLAY"));
        if (reason == null) return true;
        err.println("piframebuffer: no window for dummy devices (-D" + FrameBuffer.DUMMY_PROPERTY + "=" + value + "): "
                + reason + "; their frames go on unwatched");
        System.clearProperty(FrameBuffer.DUMMY_PROPERTY);
        return false;
    }
}
