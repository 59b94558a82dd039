package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.util.List;

/**
 * One command of the jar: the word that names it (its usage line's first, the line shown under an
 * error in its command line), its lines of {@code --help}, whether it needs java.desktop, and what
 * it does. {@link Main#COMMANDS} lists them; the help text, the names "did you mean" offers and the
 * dispatch all come from that list.
 */
final class Command {

    /** What a command does with the arguments after its name. */
    @FunctionalInterface
    interface Run {
        /** @return the exit code: 0 done, 1 failed (a wrong command line throws) */
        int run(List<String> args, PrintStream out, Startup startup) throws UsageException, IOException;
    }

    final String name;
    /** Its lines of {@code --help}, each ending in a newline, in the help's two columns. */
    final String help;
    /** Whether it draws or writes images: AWT's and ImageIO's, which a runtime of java.base lacks. */
    final boolean needsDesktop;
    private final Run run;

    private Command(String usage, String help, boolean needsDesktop, Run run) {
        this.name = usage.split(" ", 2)[0];
        this.help = help;
        this.needsDesktop = needsDesktop;
        this.run = run;
    }

    /** A command that reads and prints text only, and so runs on a runtime of java.base alone. */
    static Command onAnyRuntime(String usage, String help, Run run) {
        return new Command(usage, help, false, run);
    }

    /** A command that draws or writes images, refused in one line where the runtime has no java.desktop. */
    static Command needingDesktop(String usage, String help, Run run) {
        return new Command(usage, help, true, run);
    }

    int run(List<String> args, PrintStream out, Startup startup) throws UsageException, IOException {
        return run.run(args, out, startup);
    }
}
