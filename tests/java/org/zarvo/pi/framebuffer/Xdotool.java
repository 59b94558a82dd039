package org.zarvo.pi.framebuffer;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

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
}
