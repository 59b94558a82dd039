package org.zarvo.pi.framebuffer.cli;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.zarvo.pi.framebuffer.DrmCardInfo;

/**
 * The DRM cards, as list and doctor show them below the framebuffers: each card's driver and its
 * connectors (connected or not, with the first mode the kernel lists, its preferred one), as
 * DrmCardInfo reads them from sysfs. Whether a plane takes RGB565 only the open finds out.
 */
final class CardRows {

    private CardRows() {}

    /** A line per card, under a heading; nothing where there is no card. */
    static String lines(List<DrmCardInfo> cards) {
        if (cards.isEmpty()) return "";
        StringBuilder text = new StringBuilder("DRM cards (open one as /dev/dri/cardN, or /dev/dri/cardN:CONNECTOR):\n");
        for (DrmCardInfo card : cards) {
            text.append("  ").append(card).append(": ");
            if (card.getConnectors().isEmpty()) {
                text.append("no connectors: it renders only and drives no display\n");
                continue;
            }
            List<String> parts = new ArrayList<>();
            for (DrmCardInfo.Connector c : card.getConnectors()) parts.add(c.toString());
            text.append(String.join(", ", parts)).append('\n');
        }
        return text.toString();
    }

    static String lines(Path root) {
        return lines(DrmCardInfo.list(root));
    }

    /**
     * What doctor says of the cards: the first one with a connected display that no program is
     * known to hold can be opened instead of its fbdev node, and what that needs; a card with a
     * display that a program holds is named with that program. Nothing where no card has a display.
     */
    static String advice(List<DrmCardInfo> cards, Path root) {
        StringBuilder text = new StringBuilder();
        for (DrmCardInfo card : cards) {
            DrmCardInfo.Connector display = card.getConnectedConnector();
            if (display == null) continue;
            Path clients = clientsOf(card, root);
            List<String> masters = masters(clients);
            if (masters != null && !masters.isEmpty()) {
                text.append("DRM: ").append(card.getPath()).append(" drives ").append(display.getName()).append(", but ")
                        .append(String.join(" and ", masters)).append(" holds it as its DRM master (").append(clients)
                        .append("), so opening the card fails until that program stops (a desktop started at boot: "
                        + "sudo systemctl stop lightdm, or the display manager this system has)");
                // The emulation's buffer is scanned out only while no master holds the card.
                String emulation = card.getFrameBufferPath();
                if (emulation != null) text.append("; meanwhile ").append(emulation).append(" is not on screen either");
                text.append('\n');
                continue;
            }
            text.append("DRM: ").append(card.getPath()).append(" drives ").append(display.getName()).append("; opened instead "
                    + "of its /dev/fbN it sends the display only the rectangle that changed, while the program draws on "
                    + "(docs/drm.md)");
            if (display.getName().startsWith("SPI-")) text.append(spritePanelBytes(display.getPreferredMode()));
            text.append(". It needs the card free: ");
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

    /** The sprite of the comparison: 64x64 moved by 3 and 2 pixels changes a 67x66 box. */
    private static final int SPRITE_BOX_WIDTH = 67;
    private static final int SPRITE_BOX_HEIGHT = 66;
    private static final int PAGE_BYTES = 4096;

    /**
     * What a panel on the bus is sent for a moving sprite in the middle of the screen: the card
     * sends the changed box, its /dev/fbN (deferred I/O) the whole rows from the first touched
     * page's row to the row its last page ends in, as the library's frame cost counts them.
     */
    static String spritePanelBytes(String mode) {
        Matcher size = MODE.matcher(mode);
        if (!size.matches()) return "";
        int width = Integer.parseInt(size.group(1));
        int height = Integer.parseInt(size.group(2));
        if (width < SPRITE_BOX_WIDTH || height < SPRITE_BOX_HEIGHT) return "";
        long stride = 2L * width;
        int left = (width - SPRITE_BOX_WIDTH) / 2;
        int top = (height - SPRITE_BOX_HEIGHT) / 2;
        long first = top * stride + 2L * left;
        long last = (top + SPRITE_BOX_HEIGHT - 1) * stride + 2L * (left + SPRITE_BOX_WIDTH) - 1;
        long firstRow = first / PAGE_BYTES * PAGE_BYTES / stride;
        long endRow = Math.min(height, ((last / PAGE_BYTES + 1) * PAGE_BYTES + stride - 1) / stride);
        long fbdev = (endRow - firstRow) * stride;
        long card = 2L * SPRITE_BOX_WIDTH * SPRITE_BOX_HEIGHT;
        return String.format(Locale.ROOT, ": for a 64x64 sprite moving on this %dx%d panel, %,d bytes a frame on the bus"
                + " against %,d through its /dev/fbN (whole rows of the touched pages), %.1fx less", width, height, card,
                fbdev, (double) fbdev / card);
    }

    private static final Pattern MODE = Pattern.compile("([0-9]{1,5})x([0-9]{1,5}).*");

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
            String command = SysfsText.firstLine(root.resolve("proc").resolve(Long.toString(pid)).resolve("comm"));
            if (DISPLAY_SERVERS.contains(command)) found.add(command + " (pid " + pid + ")");
        }
        return found;
    }

    /** debugfs's list of the card's clients, which says which of them is its master. */
    static Path clientsOf(DrmCardInfo card, Path root) {
        return root.resolve("sys/kernel/debug/dri").resolve(Integer.toString(card.getNumber())).resolve("clients");
    }
}
