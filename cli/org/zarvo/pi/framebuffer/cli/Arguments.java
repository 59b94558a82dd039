package org.zarvo.pi.framebuffer.cli;

import java.math.BigInteger;
import java.util.ArrayList;
import java.util.Collection;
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
     * Splits a command's arguments. An option's value follows it as the next argument or after
     * an equals sign ({@code --frames 10}, {@code --frames=10}).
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
                int equals = arg.indexOf('=');
                String name = equals < 0 ? arg : arg.substring(0, equals);
                if (!optionNames.contains(name)) {
                    throw new UsageException("unknown option: " + name + didYouMean(name, optionNames), usage);
                }
                String value = equals < 0 ? (i + 1 < args.size() ? args.get(++i) : null) : arg.substring(equals + 1);
                if (value == null) throw new UsageException(name + " needs a value", usage);
                parsed.options.put(name, value);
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

    /**
     * " (did you mean X?)" when exactly one choice is within two typing slips of the word (a
     * letter wrong, missing, extra, or two swapped), else nothing.
     */
    static String didYouMean(String word, Collection<String> choices) {
        String closest = null;
        int best = 3;
        boolean tie = false;
        for (String choice : choices) {
            int distance = slips(word, choice);
            if (distance < best) {
                best = distance;
                closest = choice;
                tie = false;
            } else if (distance == best) {
                tie = true;
            }
        }
        return closest == null || tie ? "" : " (did you mean " + closest + "?)";
    }

    /** Edit distance in which swapping two neighbouring letters is one slip (shwo, show). */
    private static int slips(String a, String b) {
        int[][] d = new int[a.length() + 1][b.length() + 1];
        for (int i = 0; i <= a.length(); i++) d[i][0] = i;
        for (int j = 0; j <= b.length(); j++) d[0][j] = j;
        for (int i = 1; i <= a.length(); i++) {
            for (int j = 1; j <= b.length(); j++) {
                int cost = a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1;
                d[i][j] = Math.min(Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
                if (i > 1 && j > 1 && a.charAt(i - 1) == b.charAt(j - 2) && a.charAt(i - 2) == b.charAt(j - 1)) {
                    d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.length()][b.length()];
    }
}
