package org.zarvo.pi.framebuffer.cli;

/** A command line that cannot be run as written; the message says what is wrong with it. */
final class UsageException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The usage line of the command that was given, shown under the message. */
    private final String usage;

    UsageException(String message, String usage) {
        super(message);
        this.usage = usage;
    }

    String getUsage() {
        return usage;
    }
}
