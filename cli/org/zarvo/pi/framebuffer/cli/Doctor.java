package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import org.zarvo.pi.framebuffer.DrmCardInfo;
import java.util.TreeSet;
import org.zarvo.pi.framebuffer.FrameBuffer;
import org.zarvo.pi.framebuffer.FrameBufferInfo;

/**
 * The {@code doctor} command: for each framebuffer, what it is and what stands between it and
 * a program of this library (its depth, this user's access, the console drawn on it), each
 * with the fix for this driver on this system. Reads sysfs, /proc, /dev, the boot partition and,
 * where root may, debugfs's list of a DRM card's clients, and opens nothing: opening a card with
 * no master would make doctor its master, and closing it would set the console's mode again.
 */
final class Doctor {

    static final String USAGE = "doctor";
    static final String HELP =
            "  doctor                 for each framebuffer: its driver and what it is, size, depth,\n"
            + "                         deferred I/O, your access, the text console on it, and the\n"
            + "                         fix for what stops this library, for this driver and system;\n"
            + "                         exit 0 when one is ready to draw on\n";
    /** The label column of the report. */
    private static final String INDENT = "  ";

    private Doctor() {}

    static int run(List<String> args, PrintStream out) throws UsageException {
        Arguments.parse(args, Set.of(), 0, USAGE);
        return report(Paths.get("/"), out);
    }

    /**
     * Writes the report for the system under root.
     *
     * @return 0 when a framebuffer exists that this library can draw on, that this user may open
     *     and that is on screen (no program holds its DRM card), else 1
     */
    static int report(Path root, PrintStream out) {
        List<FrameBufferInfo> devices = FrameBufferInfo.list(root);
        boolean pi = isRaspberryPi(root);
        if (devices.isEmpty()) {
            out.println(FrameBufferInfo.describeEmptyListing(root) + (pi ? ": the display's driver is not loaded; a "
                    + "panel needs its dtoverlay= line in " + bootFile(root, "config.txt") + " (as its maker documents) "
                    + "and a reboot" : ""));
            if (!pi) out.println(notAPi(root));
            return 1;
        }
        Console console = Console.read(root);
        List<DrmCardInfo> cards = DrmCardInfo.list(root);
        List<String> ready = new ArrayList<>();
        List<String> hidden = new ArrayList<>();
        for (FrameBufferInfo info : devices) {
            out.println(info.getPath() + ": " + (info.getDriverName().isEmpty() ? "driver unknown (no name in sysfs)"
                    : info.getDriverName() + ", " + info.getDriverDescription()));
            out.println(INDENT + "size: "
                    + (info.getWidth() > 0 ? info.getWidth() + "x" + info.getHeight() : "unknown"));
            out.println(INDENT + "depth: " + info.getBitsPerPixel() + " bpp, " + (info.isDrawable() ? "drawable"
                    : "not drawable (this library draws 16 bpp); " + info.getDepthFix()));
            out.println(INDENT + "updates: " + (info.isDeferredIo()
                    ? "deferred I/O (the driver sends the written pages to the screen some milliseconds later)"
                    : "direct (the screen shows the mapped memory)"));
            out.println(INDENT + "access: " + (info.isAccessible() ? "yes" : "no; " + info.getAccessFix()));
            out.println(INDENT + "console: " + console.on(info, devices));
            String holder = heldBy(info, cards, root);
            if (holder != null) out.println(INDENT + "screen: not shown; " + holder);
            String unknown = holder == null ? perhapsHeld(info, cards, root) : null;
            if (unknown != null) out.println(INDENT + "screen: " + unknown);
            if (info.isDrawable() && info.isAccessible()) (holder == null ? ready : hidden).add(info.getPath());
        }
        out.print(TouchRows.lines(root));
        out.print(CardRows.lines(cards));
        out.print(CardRows.advice(cards, root));
        if (ready.isEmpty()) {
            out.println(hidden.isEmpty() ? "no framebuffer here is both drawable and open to this user: see the fixes above"
                    : "not ready: " + String.join(", ", hidden) + (hidden.size() == 1 ? " is" : " are") + " drawable and "
                    + "open to this user, but not on screen while a program holds the DRM card: see above");
            if (!pi) out.println(notAPi(root));
            return 1;
        }
        out.println("ready: " + String.join(", ", ready) + " (java -jar piframebuffer.jar show IMAGE "
                + ready.get(0) + " is the quickest check)");
        return 0;
    }

    /**
     * Who keeps a DRM card's fbdev emulation off the screen: the card's master, which the kernel
     * scans out instead of the emulation's buffer; null where none is known to (debugfs's client
     * list is root's).
     */
    private static String heldBy(FrameBufferInfo info, List<DrmCardInfo> cards, Path root) {
        DrmCardInfo card = cardOf(info, cards);
        List<String> masters = card == null ? null : CardRows.masters(CardRows.clientsOf(card, root));
        if (masters == null || masters.isEmpty()) return null;
        return String.join(" and ", masters) + " holds its card " + card.getPath() + " as the DRM master, so the "
                + "display shows that program's frames, not what is drawn on " + info.getPath();
    }

    /**
     * Where this user cannot read the card's clients: whether a display server runs that may hold
     * the card, so that what is drawn on the emulation may not show; null where none runs.
     */
    private static String perhapsHeld(FrameBufferInfo info, List<DrmCardInfo> cards, Path root) {
        DrmCardInfo card = cardOf(info, cards);
        if (card == null || CardRows.masters(CardRows.clientsOf(card, root)) != null) return null;
        List<String> servers = CardRows.displayServers(root);
        if (servers.isEmpty()) return null;
        return "perhaps not shown: " + String.join(", ", servers) + " runs, and a display server holds the card it "
                + "draws on as its DRM master, which keeps " + info.getPath() + " off the screen; whether it holds "
                + card.getPath() + " only root can tell (sudo java -jar piframebuffer.jar doctor)";
    }

    /** The DRM card whose fbdev emulation the framebuffer is, or null. */
    private static DrmCardInfo cardOf(FrameBufferInfo info, List<DrmCardInfo> cards) {
        for (DrmCardInfo card : cards) {
            if (info.getPath().equals(card.getFrameBufferPath())) return card;
        }
        return null;
    }

    /** The device tree's model names the board on every Pi; a PC has no device tree. */
    private static boolean isRaspberryPi(Path root) {
        return SysfsText.firstLine(root.resolve("proc/device-tree/model")).contains("Raspberry Pi");
    }

    /** For a machine that is no Pi, as a PC where the program is written: the dummy device to develop with. */
    private static String notAPi(Path root) {
        return "this is not a Raspberry Pi (" + root.resolve("proc/device-tree/model") + " names none): to develop "
                + "here, draw on a dummy device and watch it in a window, java -D" + FrameBuffer.DUMMY_PROPERTY
                + "=window -jar piframebuffer.jar demo dummy_320x240 (a program opens dummy_320x240 and runs with the "
                + "same -D option)";
    }

    /** The boot partition's file where this system has it, as the place to edit. */
    static String bootFile(Path root, String name) {
        for (String folder : new String[] {"boot/firmware/", "boot/"}) {
            Path file = root.resolve(folder + name);
            if (Files.isRegularFile(file)) return file.toString();
        }
        return name + " on the boot partition";
    }

    /**
     * fbcon, the kernel's text console on framebuffers: which of them it draws on. Its text and
     * cursor land in the memory a program draws in, and stay there until drawn over, since only
     * changed pixels are written.
     */
    private static final class Console {
        private final Path root;
        /** The vtconsole entry of fbcon, bound or not; null without one. */
        private final Path vtconsole;
        private final boolean bound;
        /** The framebuffer numbers fbcon's map gives the consoles: fbcon=map:, else the first framebuffer. */
        private final Set<Integer> mapped;
        private final boolean mapGiven;

        private Console(Path root, Path vtconsole, boolean bound, Set<Integer> mapped, boolean mapGiven) {
            this.root = root;
            this.vtconsole = vtconsole;
            this.bound = bound;
            this.mapped = mapped;
            this.mapGiven = mapGiven;
        }

        static Console read(Path root) {
            Path vtconsole = null;
            boolean bound = false;
            Path consoles = root.resolve("sys/class/vtconsole");
            if (Files.isDirectory(consoles)) {
                try (DirectoryStream<Path> entries = Files.newDirectoryStream(consoles, "vtcon*")) {
                    List<Path> sorted = new ArrayList<>();
                    entries.forEach(sorted::add);
                    Collections.sort(sorted);
                    for (Path entry : sorted) {
                        if (SysfsText.firstLine(entry.resolve("name")).contains("frame buffer")) {
                            vtconsole = entry;
                            bound = SysfsText.firstLine(entry.resolve("bind")).equals("1");
                            break;
                        }
                    }
                } catch (IOException | SecurityException e) {
                    // no console to speak of
                }
            }
            Set<Integer> mapped = new TreeSet<>();
            boolean mapGiven = false;
            for (String word : SysfsText.firstLine(root.resolve("proc/cmdline")).split("\\s+")) {
                for (String option : word.startsWith("fbcon=") ? word.substring(6).split(",") : new String[0]) {
                    if (!option.startsWith("map:")) continue;
                    mapGiven = true;
                    mapped.clear();
                    for (char c : option.substring(4).toCharArray()) {
                        if (c >= '0' && c <= '9') mapped.add(c - '0');
                    }
                }
            }
            return new Console(root, vtconsole, bound, mapped, mapGiven);
        }

        /** Whether the console draws on the device, and how to free it. */
        String on(FrameBufferInfo info, List<FrameBufferInfo> devices) {
            if (vtconsole == null) return "no framebuffer console (fbcon) on this system";
            if (!bound) return "fbcon is unbound (" + vtconsole.resolve("bind") + " is 0)";
            int number = info.getNumber();
            boolean drawn = mapGiven ? mapped.contains(number) : number == firstNumber(devices);
            if (!drawn) {
                return "not on it (fbcon draws on "
                        + (mapGiven ? "the framebuffers fbcon=map: names" : "the first framebuffer") + ")";
            }
            String other = null;
            for (FrameBufferInfo device : devices) {
                if (device.getNumber() != number && device.getNumber() <= 9) {
                    other = Integer.toString(device.getNumber());
                    break;
                }
            }
            return "fbcon draws the text console on it, and its text and cursor stay in your frames until drawn over; "
                    + "free it " + (other != null ? "for every boot with fbcon=map:" + other + " (the console on "
                    + "fb" + other + " instead) on the kernel command line in " + bootFile(root, "cmdline.txt")
                    + ", or " : "")
                    + "until the next boot with echo 0 | sudo tee " + vtconsole.resolve("bind")
                    + ", or at least stop its cursor with echo 0 | sudo tee "
                    + root.resolve("sys/class/graphics/fbcon/cursor_blink");
        }

        private static int firstNumber(List<FrameBufferInfo> devices) {
            return devices.isEmpty() ? -1 : devices.get(0).getNumber();
        }
    }
}
