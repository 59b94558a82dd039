package org.zarvo.pi.framebuffer;

import java.awt.Component;
import java.awt.EventQueue;
import java.awt.Window;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.swing.JFrame;

/** xdotool's mouse on the test's X server: the window tests' finger. */
public final class Xdotool {

    private Xdotool() {}

    /** Whether xdotool is on the PATH. */
    public static boolean installed() {
        for (String folder : System.getenv().getOrDefault("PATH", "").split(File.pathSeparator)) {
            if (new File(folder, "xdotool").canExecute()) return true;
        }
        return false;
    }

    /** Runs xdotool with the arguments; fails the test if it fails or takes over 20 s. */
    public static void run(String... arguments) throws Exception {
        List<String> command = new ArrayList<>();
        command.add("xdotool");
        command.addAll(Arrays.asList(arguments));
        Process p = new ProcessBuilder(command).inheritIO().start();
        if (!p.waitFor(20, TimeUnit.SECONDS) || p.exitValue() != 0) throw new AssertionError("failed: " + command);
    }

    /** The view of a dummy's one window, once the window is on the screen: what xdotool clicks on. */
    public static Component viewOf(String deviceName) throws Exception {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (System.nanoTime() < end) {
            List<JFrame> shown = new ArrayList<>();
            EventQueue.invokeAndWait(() -> {
                for (Window w : Window.getWindows()) {
                    if (w instanceof JFrame && w.isShowing() && ((JFrame) w).getTitle().startsWith(deviceName + " (")) {
                        shown.add((JFrame) w);
                    }
                }
            });
            if (shown.size() == 1) return shown.get(0).getContentPane().getComponent(0);
            Thread.sleep(50);
        }
        throw new AssertionError("no window for " + deviceName + " on the screen");
    }

    /** Closes every window of this JVM, for the next test's. */
    public static void closeWindows() throws Exception {
        EventQueue.invokeAndWait(() -> Arrays.stream(Window.getWindows()).forEach(Window::dispose));
    }
}
