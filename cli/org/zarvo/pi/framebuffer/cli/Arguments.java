package org.zarvo.pi.framebuffer.cli;

import java.math.BigInteger;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;

/** The arguments of one command: positional ones, then or among them options that take a value. */
final class Arguments {

    private static final Pattern DIGITS = Pattern.compile("\\+?[0-9]+");

    private final List<String> positional = new ArrayList<>();
    private final Map<String, String> options = new HashMap<>();

    private Arguments() {}

    /**
     * Splits a command's arguments.
     *
     * @param optionNames the options the command knows, each taking one value ({@code --frames N})
     * @param maxPositional how many positional arguments the command takes at most
     * @param usage the command's usage line, for the error
     * @throws UsageException for an unknown option, an option without its value, or one positional
     *     argument too many
     */
    static Arguments parse(List<String> args, Set<String> optionNames, int maxPositional, String usage)
            throws UsageException {
        Arguments parsed = new Arguments();
        for (int i = 0; i < args.size(); i++) {
            String arg = args.get(i);
            if (arg.startsWith("--")) {
                if (!optionNames.contains(arg)) throw new UsageException("unknown option: " + arg, usage);
                if (i + 1 >= args.size()) throw new UsageException(arg + " needs a value", usage);
                parsed.options.put(arg, args.get(++i));
            } else if (parsed.positional.size() < maxPositional) {
                parsed.positional.add(arg);
            } else {
                throw new UsageException("unexpected argument: " + arg, usage);
            }
        }
        return parsed;
    }

    /** The positional argument at an index, or the fallback if there are not that many. */
    String positional(int index, String fallback) {
        return index < positional.size() ? positional.get(index) : fallback;
    }

    int positionalCount() {
        return positional.size();
    }

    /** An option's value, or null if it was not given. */
    String option(String name) {
        return options.get(name);
    }

    /**
     * An option's value as a number of at least 1.
     *
     * @throws UsageException if the value is not a positive decimal number, or is one above
     *     {@code Integer.MAX_VALUE}
     */
    int positiveOption(String name, int fallback, String usage) throws UsageException {
        String text = options.get(name);
        if (text == null) return fallback;
        if (DIGITS.matcher(text).matches()) {
            BigInteger value = new BigInteger(text);
            if (value.bitLength() < Integer.SIZE && value.signum() > 0) return value.intValue();
            if (value.signum() > 0) {
                throw new UsageException(name + " takes at most " + Integer.MAX_VALUE + ", not " + text, usage);
            }
        }
        throw new UsageException(name + " needs a positive number, not " + text, usage);
    }
}
