package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The DRM cards, as list and doctor show them below the framebuffers: each card's driver and its
 * connectors (connected or not, with the first mode the kernel lists, its preferred one), read
 * from sysfs. Whether a plane takes RGB565 only the open finds out.
 */
final class CardRows {

    private static final Pattern CARD = Pattern.compile("card([0-9]{1,9})");

    private CardRows() {}

    /** One connector of a card, as /sys/class/drm/cardN-NAME tells it. */
    static final class Connector {
        final String name;
        final boolean connected;
        final String preferredMode;

        Connector(String name, boolean connected, String preferredMode) {
            this.name = name;
            this.connected = connected;
            this.preferredMode = preferredMode;
        }
    }

    /** A card that sets modes, or renders only (no connectors). */
    static final class Card {
        final String path;
        final String driver;
        final List<Connector> connectors;

        Card(String path, String driver, List<Connector> connectors) {
            this.path = path;
            this.driver = driver;
            this.connectors = connectors;
        }

        Connector firstConnected() {
            for (Connector c : connectors) {
                if (c.connected) return c;
            }
            return null;
        }
    }

    /** The cards of the system under root, by number. */
    static List<Card> list(Path root) {
        Path drm = root.resolve("sys/class/drm");
        List<String> names = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(drm)) {
            for (Path entry : entries) names.add(entry.getFileName().toString());
        } catch (IOException | SecurityException e) {
            return List.of();
        }
        List<Card> cards = new ArrayList<>();
        names.sort((a, b) -> a.length() != b.length() ? a.length() - b.length() : a.compareTo(b));
        for (String name : names) {
            Matcher card = CARD.matcher(name);
            if (!card.matches()) continue;
            List<Connector> connectors = new ArrayList<>();
            List<String> connectorNames = new ArrayList<>();
            for (String other : names) {
                if (other.startsWith(name + "-")) connectorNames.add(other);
            }
            Collections.sort(connectorNames);
            for (String entry : connectorNames) {
                Path folder = drm.resolve(entry);
                String mode = firstLine(folder.resolve("modes"));
                connectors.add(new Connector(entry.substring(name.length() + 1),
                        firstLine(folder.resolve("status")).equals("connected"), mode));
            }
            cards.add(new Card(root.resolve("dev/dri").resolve(name).toString(), driver(drm.resolve(name)), connectors));
        }
        return cards;
    }

    /** A line per card, under a heading; nothing where there is no card. */
    static String lines(List<Card> cards) {
        if (cards.isEmpty()) return "";
        StringBuilder text = new StringBuilder("DRM cards (open one as /dev/dri/cardN, or /dev/dri/cardN:CONNECTOR):\n");
        for (Card card : cards) {
            text.append("  ").append(card.path).append(" (").append(card.driver).append("): ");
            if (card.connectors.isEmpty()) {
                text.append("no connectors: it renders only and drives no display\n");
                continue;
            }
            List<String> parts = new ArrayList<>();
            for (Connector c : card.connectors) {
                parts.add(c.name + (c.connected ? " connected" + (c.preferredMode.isEmpty() ? "" : " " + c.preferredMode)
                        : " not connected"));
            }
            text.append(String.join(", ", parts)).append('\n');
        }
        return text.toString();
    }

    static String lines(Path root) {
        return lines(list(root));
    }

    /**
     * What doctor says of the cards: the first one with a connected display that no program is
     * known to hold can be opened instead of its fbdev node, and what that needs; a card with a
     * display that a program holds is named with that program. Nothing where no card has a display.
     */
    static String advice(List<Card> cards, Path root) {
        StringBuilder text = new StringBuilder();
        for (Card card : cards) {
            Connector display = card.firstConnected();
            if (display == null) continue;
            String name = Path.of(card.path).getFileName().toString();
            Path clients = root.resolve("sys/kernel/debug/dri").resolve(name.substring("card".length()))
                    .resolve("clients");
            List<String> masters = masters(clients);
            if (masters != null && !masters.isEmpty()) {
                text.append("DRM: ").append(card.path).append(" drives ").append(display.name).append(", but ")
                        .append(String.join(" and ", masters)).append(" holds it as its DRM master (").append(clients)
                        .append("), so opening the card fails until that program stops (a desktop started at boot: "
                        + "sudo systemctl stop lightdm, or the display manager this system has)");
                // The emulation's buffer is scanned out only while no master holds the card.
                String emulation = emulationOf(name, root);
                if (emulation != null) text.append("; meanwhile ").append(emulation).append(" is not on screen either");
                text.append('\n');
                continue;
            }
            text.append("DRM: ").append(card.path).append(" drives ").append(display.name).append("; opened instead "
                    + "of its /dev/fbN it sends the display only the rectangle that changed, before update returns "
                    + "(docs/drm.md). It needs the card free: ");
            if (masters != null) {
                text.append("no program holds it now (").append(clients).append(" lists no master)\n");
            } else {
                List<String> desktops = displayServers(root);
                text.append("a desktop or another program holding the display makes the open fail; whether one "
                        + "does now only root can tell (sudo java -jar piframebuffer.jar doctor reads ")
                        .append(clients).append(", with debugfs mounted)")
                        .append(desktops.isEmpty() ? "" : "; running here: " + String.join(", ", desktops)
                        + " (a display server holds the card it draws on)")
                        .append('\n');
            }
            break;
        }
        return text.toString();
    }

    /** A client line of debugfs's clients file: command, tgid, minor, master, authenticated, uid, magic[, name]. */
    private static final Pattern CLIENT =
            Pattern.compile("\\s*(.*?)\\s+([0-9]+)\\s+([0-9]+)\\s+([yn])\\s+([yn])\\s+([0-9]+)\\s+([0-9]+)(?:\\s.*)?");

    /**
     * The programs that are a card's DRM master, as "COMMAND (pid N)", from the kernel's list of
     * the card's clients; null where it cannot be read (debugfs is root's, and not always mounted).
     */
    static List<String> masters(Path clients) {
        List<String> lines;
        try {
            lines = Files.readAllLines(clients, StandardCharsets.UTF_8);
        } catch (IOException | SecurityException | java.io.UncheckedIOException e) {
            return null;
        }
        List<String> masters = new ArrayList<>();
        for (String line : lines) {
            Matcher client = CLIENT.matcher(line);
            if (client.matches() && client.group(4).equals("y")) {
                masters.add(client.group(1) + " (pid " + client.group(2) + ")");
            }
        }
        return masters;
    }

    /**
     * Display servers and compositors that become a card's DRM master when they start, by the
     * command names /proc gives every user; which card each holds, only the kernel's client list
     * tells.
     */
    private static final List<String> DISPLAY_SERVERS = List.of("Xorg", "labwc", "wayfire", "weston", "sway", "cage",
            "kwin_wayland", "gnome-shell", "Hyprland", "kmscon", "gamescope", "plymouthd");

    static List<String> displayServers(Path root) {
        List<String> found = new ArrayList<>();
        List<Long> pids = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(root.resolve("proc"))) {
            for (Path entry : entries) {
                String name = entry.getFileName().toString();
                if (name.matches("[0-9]{1,9}")) pids.add(Long.parseLong(name));
            }
        } catch (IOException | SecurityException e) {
            return found;
        }
        Collections.sort(pids);
        for (long pid : pids) {
            String command = firstLine(root.resolve("proc").resolve(Long.toString(pid)).resolve("comm"));
            if (DISPLAY_SERVERS.contains(command)) found.add(command + " (pid " + pid + ")");
        }
        return found;
    }

    /**
     * Whether a device name is a DRM card (/dev/dri/cardN, optionally :CONNECTOR): a character
     * device of major 226 below the render nodes' minors. Such a card shows a frame only while a
     * program holds it; at close the kernel gives the display back to its console.
     */
    static boolean isCard(String device) {
        if (!device.startsWith("/")) return false;
        int colon = device.indexOf(':', device.lastIndexOf('/') + 1);
        Path node = Path.of(colon < 0 ? device : device.substring(0, colon));
        try {
            int mode = (Integer) Files.getAttribute(node, "unix:mode");
            long rdev = (Long) Files.getAttribute(node, "unix:rdev");
            long major = ((rdev >>> 32) & 0xFFFFF000L) | ((rdev >>> 8) & 0xFFFL);
            long minor = (rdev & 0xFFL) | ((rdev >>> 12) & 0xFFFFFF00L);
            return (mode & 0170000) == 0020000 && major == 226 && minor < 64;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            return false;
        }
    }

    /**
     * The sysfs name of the card a device name stands for (card0 for /dev/dri/card0:HDMI-A-1, by
     * a link too), or null for no card: a DRM card node, or a cardN in a dri folder whose entry
     * the system's sysfs under root has.
     */
    static String cardName(String device, Path root) {
        if (!device.startsWith("/")) return null;
        int colon = device.indexOf(':', device.lastIndexOf('/') + 1);
        Path node = Path.of(colon < 0 ? device : device.substring(0, colon));
        try {
            node = node.toRealPath();
        } catch (IOException | SecurityException e) {
            // a missing node goes by its name
        }
        Path file = node.getFileName();
        Path folder = node.getParent() != null ? node.getParent().getFileName() : null;
        if (file == null || !CARD.matcher(file.toString()).matches()) return null;
        boolean named = folder != null && folder.toString().equals("dri")
                && Files.isDirectory(root.resolve("sys/class/drm").resolve(file.toString()));
        return named || isCard(node.toString()) ? file.toString() : null;
    }

    /**
     * The framebuffer node of a card's fbdev emulation, or null where it has none: the one whose
     * sysfs device is the card's (the emulation registers under the card's parent device).
     */
    static String emulationOf(String card, Path root) {
        Path device = realPath(root.resolve("sys/class/drm").resolve(card).resolve("device"));
        if (device == null) return null;
        List<String> found = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(root.resolve("sys/class/graphics"), "fb*")) {
            for (Path entry : entries) {
                String name = entry.getFileName().toString();
                if (name.matches("fb[0-9]{1,9}") && device.equals(realPath(entry.resolve("device")))) found.add(name);
            }
        } catch (IOException | SecurityException e) {
            return null;
        }
        if (found.isEmpty()) return null;
        found.sort((a, b) -> a.length() != b.length() ? a.length() - b.length() : a.compareTo(b));
        return root.resolve("dev").resolve(found.get(0)).toString();
    }

    /**
     * The sysfs names of the cards whose driver has the name, as driver:NAME finds a card where no
     * framebuffer has the driver: the bus driver's name (vc4-drm) or its module's (vc4), a module's
     * _ standing for the driver's -.
     */
    static List<String> ofDriver(String driver, Path root) {
        String wanted = driver.replace('_', '-');
        List<String> found = new ArrayList<>();
        for (Card card : list(root)) {
            String name = Path.of(card.path).getFileName().toString();
            Path link = root.resolve("sys/class/drm").resolve(name).resolve("device/driver");
            if (wanted.equals(card.driver.replace('_', '-')) || wanted.equals(linkName(link.resolve("module")))) {
                found.add(name);
            }
        }
        return found;
    }

    private static String linkName(Path link) {
        try {
            Path target = Files.readSymbolicLink(link).getFileName();
            return target == null ? "" : target.toString().replace('_', '-');
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            return "";
        }
    }

    private static Path realPath(Path path) {
        try {
            return path.toRealPath();
        } catch (IOException | SecurityException e) {
            return null;
        }
    }

    private static String driver(Path card) {
        try {
            return Files.readSymbolicLink(card.resolve("device/driver")).getFileName().toString();
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            return "driver unknown";
        }
    }

    private static String firstLine(Path file) {
        try {
            List<String> lines = Files.readAllLines(file, StandardCharsets.UTF_8);
            return lines.isEmpty() ? "" : lines.get(0).trim();
        } catch (IOException | SecurityException e) {
            return "";
        }
    }
}
