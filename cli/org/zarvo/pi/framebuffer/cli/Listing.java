package org.zarvo.pi.framebuffer.cli;

import java.io.PrintStream;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/** The {@code list} command: a table of the machine's framebuffers, with the fixes for what is missing. */
final class Listing {

    static final String USAGE = "list";
    static final String HELP =
            "  list                   every framebuffer of this machine: its device, driver, resolution\n"
            + "                         and depth, whether this library can draw on it (16 bpp) and\n"
            + "                         whether you may open it\n";

    private static final String[] HEADER = {"device", "driver", "resolution", "depth", "drawable", "access"};

    private Listing() {}

    static int run(List<String> args, PrintStream out) throws UsageException {
        Arguments.parse(args, Set.of(), 0, USAGE);
        out.print(table(FrameBufferInfo.list()));
        return 0;
    }

    /** One row per device under a header, then a line for each kind of device that cannot be used. */
    static String table(List<FrameBufferInfo> devices) {
        return table(devices, Paths.get("/"));
    }

    /** The table for the devices of the system under root. */
    static String table(List<FrameBufferInfo> devices, Path root) {
        if (devices.isEmpty()) return FrameBufferInfo.describeEmptyListing(root) + "\n";
        List<String[]> rows = new ArrayList<>();
        rows.add(HEADER);
        boolean anyUndrawable = false;
        boolean anyInaccessible = false;
        for (FrameBufferInfo info : devices) {
            rows.add(row(info));
            anyUndrawable |= !info.isDrawable();
            anyInaccessible |= !info.isAccessible();
        }
        StringBuilder text = new StringBuilder(aligned(rows));
        if (anyUndrawable) {
            text.append("drawable no: this library draws 16 bits per pixel only; how to set each driver to 16:\n"
                    + "  java -jar piframebuffer.jar doctor\n");
        }
        if (anyInaccessible) {
            text.append("access no: you may not read and write the node; the fix for your groups and its mode:\n"
                    + "  java -jar piframebuffer.jar doctor\n");
        }
        text.append(TouchRows.lines(root));
        text.append(CardRows.lines(root));
        return text.toString();
    }

    private static String[] row(FrameBufferInfo info) {
        return new String[] {
            info.getPath(),
            info.getDriverName().isEmpty() ? "?" : info.getDriverName(),
            info.getWidth() > 0 && info.getHeight() > 0 ? info.getWidth() + "x" + info.getHeight() : "?",
            info.getBitsPerPixel() > 0 ? info.getBitsPerPixel() + " bpp" : "?",
            info.isDrawable() ? "yes" : "no",
            info.isAccessible() ? "yes" : "no",
        };
    }

    /** Columns padded to their widest cell, two spaces apart. */
    private static String aligned(List<String[]> rows) {
        int[] widths = new int[HEADER.length];
        for (String[] row : rows) {
            for (int i = 0; i < row.length; i++) widths[i] = Math.max(widths[i], row[i].length());
        }
        StringBuilder text = new StringBuilder();
        for (String[] row : rows) {
            StringBuilder line = new StringBuilder();
            for (int i = 0; i < row.length; i++) {
                line.append(row[i]).append(" ".repeat(widths[i] - row[i].length() + 2));
            }
            text.append(line.toString().stripTrailing()).append('\n');
        }
        return text.toString();
    }
}
