package org.zarvo.pi.framebuffer.cli;

/**
 * What {@link Main#main} chose for this JVM before a command ran, which the commands that open a
 * dummy's window read: a choice of main's own they may undo, the user's they keep.
 */
final class Startup {

    /** The JVM as it was started: its headless property, if set, is the user's choice. */
    static final Startup AS_GIVEN = new Startup(false);
    /** main made the JVM headless by itself (no window was asked for with a display to show it). */
    static final Startup HEADLESS_BY_MAIN = new Startup(true);

    /** Whether main made the JVM headless by itself, so that a command may undo it for its window. */
    final boolean headlessByDefault;

    private Startup(boolean headlessByDefault) {
        this.headlessByDefault = headlessByDefault;
    }
}
