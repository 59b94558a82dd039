package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A DRM card of this machine as sysfs's drm class describes it, for a program that chooses
 * which name to open: its node, its driver, its connectors (connected or not, with the mode the
 * kernel lists first, its preferred one) and its fbdev emulation's node where it has one.
 *
 * <pre>{@code
 * for (DrmCardInfo card : DrmCardInfo.list()) {
 *     for (DrmCardInfo.Connector c : card.getConnectors()) {
 *         if (c.isConnected()) System.out.println(c.getDeviceName() + " " + c.getPreferredMode());
 *     }
 * }
 * }</pre>
 *
 * <p>Whether a card's plane takes RGB565, which {@link FrameBuffer#open(String)} needs, only
 * the open finds out; listing reads files, and opens no card.
 */
public final class DrmCardInfo {

    private static final Pattern CARD_ENTRY = Pattern.compile("card([0-9]{1,9})");
    /** A device's numbers as its sysfs dev file gives them: MAJOR:MINOR. */
    private static final Pattern DEVICE_NUMBERS = Pattern.compile("([0-9]{1,10}):([0-9]{1,10})");

    /** One connector of a card, as {@code /sys/class/drm/cardN-NAME} tells it. */
    public static final class Connector {
        private final String card;
        private final String name;
        private final boolean connected;
        private final String preferredMode;

        private Connector(String card, String name, boolean connected, String preferredMode) {
            this.card = card;
            this.name = name;
            this.connected = connected;
            this.preferredMode = preferredMode;
        }

        /**
         * The connector's name.
         *
         * @return the name, for example {@code HDMI-A-1} or {@code SPI-1}
         */
        public String getName() {
            return name;
        }

        /**
         * Whether a display is connected.
         *
         * @return true where sysfs says {@code connected}
         */
        public boolean isConnected() {
            return connected;
        }

        /**
         * The display's preferred mode.
         *
         * @return the first mode the kernel lists, for example {@code 1920x1080}; empty where it
         *     lists none (nothing connected)
         */
        public String getPreferredMode() {
            return preferredMode;
        }

        /**
         * The name that opens the card on this connector.
         *
         * @return the card's node and the connector, for example {@code /dev/dri/card1:HDMI-A-1}
         */
        public String getDeviceName() {
            return card + ":" + name;
        }

        @Override
        public String toString() {
            return name + (connected ? " connected" + (preferredMode.isEmpty() ? "" : " " + preferredMode)
                    : " not connected");
        }
    }

    private final int index;
    private final String path;
    private final String driverName;
    private final String moduleName;
    private final List<Connector> connectors;
    private final String frameBufferPath;

    private DrmCardInfo(int index, String path, String driverName, String moduleName, List<Connector> connectors,
            String frameBufferPath) {
        this.index = index;
        this.path = path;
        this.driverName = driverName;
        this.moduleName = moduleName;
        this.connectors = connectors;
        this.frameBufferPath = frameBufferPath;
    }

    /**
     * Lists the DRM cards of this machine that set modes or render, sorted by number.
     *
     * @return one entry per {@code /sys/class/drm/cardN} whose device is a card (its {@code dev}
     *     a node of the DRM major below the render nodes); empty if there is none, or no
     *     {@code /sys/class/drm}
     */
    public static List<DrmCardInfo> list() {
        return list(Machine.THIS);
    }

    /**
     * Lists the DRM cards of a system whose files are under another root folder: its
     * {@code sys/class/drm}, {@code sys/class/graphics} and {@code dev}. The root {@code /} is
     * this machine, as {@link #list()}.
     *
     * @param root the folder that stands for the system's {@code /}
     * @return one entry per card there, sorted by number
     * @throws NullPointerException if root is null
     */
    public static List<DrmCardInfo> list(Path root) {
        return list(Machine.under(Objects.requireNonNull(root, "root")));
    }

    static List<DrmCardInfo> list(Machine machine) {
        Path drm = machine.resolve("/sys/class/drm");
        List<String> names = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(drm)) {
            for (Path entry : entries) names.add(entry.getFileName().toString());
        } catch (IOException | SecurityException e) {
            return List.of();
        }
        Collections.sort(names);
        List<DrmCardInfo> cards = new ArrayList<>();
        for (String name : names) {
            Matcher m = CARD_ENTRY.matcher(name);
            if (!m.matches() || !isCardDevice(drm.resolve(name))) continue;
            String node = machine.dev().resolve("dri").resolve(name).toString();
            List<Connector> connectors = new ArrayList<>();
            List<Long> ids = new ArrayList<>();
            for (String other : names) {
                if (!other.startsWith(name + "-")) continue;
                Path folder = drm.resolve(other);
                connectors.add(new Connector(node, other.substring(name.length() + 1),
                        Machine.firstLine(folder.resolve("status")).equals("connected"), Machine.firstLine(folder.resolve("modes"))));
                ids.add(connectorId(folder));
            }
            connectors = inKernelOrder(connectors, ids);
            Path driverLink = drm.resolve(name).resolve("device/driver");
            cards.add(new DrmCardInfo(Integer.parseInt(m.group(1)), node, linkName(driverLink),
                    linkName(driverLink.resolve("module")), Collections.unmodifiableList(connectors),
                    emulationOf(drm.resolve(name), machine)));
        }
        cards.sort(Comparator.comparingInt(card -> card.index));
        return Collections.unmodifiableList(cards);
    }

    /**
     * Whether a class entry is a DRM card's device, as its dev file tells the node's numbers:
     * the DRM major, below the render nodes' minors. A file or a dangling link of a card's name
     * is none.
     */
    private static boolean isCardDevice(Path entry) {
        if (!Files.isDirectory(entry)) return false;
        Matcher numbers = DEVICE_NUMBERS.matcher(Machine.firstLine(entry.resolve("dev")));
        return numbers.matches() && DeviceNodes.isCard(Long.parseLong(numbers.group(1)), Long.parseLong(numbers.group(2)));
    }

    /**
     * The connector's object id (sysfs's connector_id, on recent 6.x kernels), by which the kernel
     * lists a card's connectors and a card's open takes the first connected one; -1 where sysfs
     * does not tell.
     */
    private static long connectorId(Path folder) {
        String id = Machine.firstLine(folder.resolve("connector_id"));
        return id.matches("[0-9]{1,10}") ? Long.parseLong(id) : -1;
    }

    /** The connectors by their ids where sysfs gives every one, else by name as they came. */
    private static List<Connector> inKernelOrder(List<Connector> connectors, List<Long> ids) {
        if (ids.contains(-1L)) return connectors;
        List<Integer> order = new ArrayList<>();
        for (int i = 0; i < connectors.size(); i++) order.add(i);
        order.sort(Comparator.comparingLong(ids::get));
        List<Connector> sorted = new ArrayList<>();
        for (int i : order) sorted.add(connectors.get(i));
        return sorted;
    }

    /**
     * The card's number, N of {@code /dev/dri/cardN}: the number the kernel's messages and its
     * debugfs ({@code /sys/kernel/debug/dri/N}, which lists the card's clients) name it by.
     *
     * @return the number of its sysfs entry {@code cardN}
     */
    public int getNumber() {
        return index;
    }

    /**
     * The card's node.
     *
     * @return the path to open, for example {@code /dev/dri/card0}
     */
    public String getPath() {
        return path;
    }

    /**
     * The name of the driver bound to the card's device.
     *
     * @return for example {@code vc4-drm} or {@code panel-mipi-dbi-spi}; empty where sysfs does
     *     not tell
     */
    public String getDriverName() {
        return driverName;
    }

    /**
     * The name of the kernel module of that driver.
     *
     * @return for example {@code vc4} or {@code panel_mipi_dbi}; empty for a driver built into
     *     the kernel or where sysfs does not tell
     */
    public String getModuleName() {
        return moduleName;
    }

    /**
     * The card's connectors, in the kernel's order (by their object ids; by name on an older kernel
     * whose sysfs does not give the ids).
     *
     * @return its connectors, connected or not; empty for a card that renders only and drives no
     *     display
     */
    public List<Connector> getConnectors() {
        return connectors;
    }

    /**
     * The first connector with a display connected, the one a card's open drives unless the name
     * gives another.
     *
     * @return that connector, or null where none is connected
     */
    public Connector getConnectedConnector() {
        for (Connector c : connectors) {
            if (c.connected) return c;
        }
        return null;
    }

    /**
     * The node of the card's fbdev emulation: the framebuffer that shows while no program holds
     * the card.
     *
     * @return for example {@code /dev/fb0}; null where the card has none
     */
    public String getFrameBufferPath() {
        return frameBufferPath;
    }

    @Override
    public String toString() {
        return path + " (" + (driverName.isEmpty() ? "driver unknown" : driverName) + ")";
    }

    /**
     * The cards of a driver, as {@code FrameBuffer.open("driver:NAME")} finds one where no
     * framebuffer has the driver.
     *
     * @param driverName the bus driver's name ({@code vc4-drm}) or its module's ({@code vc4}), a
     *     module's _ standing for the driver's -
     * @param cards the cards to choose from, as {@link #list()} gives them
     * @return the cards of that driver; of several, those with a display connected where any has
     *     one, since a GPU's render-only card shares its driver with none of them but a board's
     *     several outputs may
     * @throws NullPointerException if driverName or cards is null
     */
    public static List<DrmCardInfo> ofDriver(String driverName, List<DrmCardInfo> cards) {
        String wanted = sameDashes(Objects.requireNonNull(driverName, "driverName"));
        Objects.requireNonNull(cards, "cards");
        List<DrmCardInfo> matches = new ArrayList<>();
        for (DrmCardInfo card : cards) {
            if (wanted.equals(sameDashes(card.driverName)) || wanted.equals(sameDashes(card.moduleName))) {
                matches.add(card);
            }
        }
        if (matches.size() < 2) return matches;
        List<DrmCardInfo> withDisplay = new ArrayList<>();
        for (DrmCardInfo card : matches) if (card.getConnectedConnector() != null) withDisplay.add(card);
        return withDisplay.isEmpty() ? matches : withDisplay;
    }

    /**
     * The card, of those listed, that a device name opens: its node by that path or by another
     * path or link to the same file, optionally followed by {@code :CONNECTOR}.
     *
     * @param deviceName a name as {@link FrameBuffer#open(String)} takes it, for example
     *     {@code /dev/dri/card1:HDMI-A-1}
     * @param cards the cards to choose from, as {@link #list()} gives them
     * @return that card, or null where the name opens none of them (a framebuffer, a dummy, a
     *     node that is gone)
     * @throws NullPointerException if deviceName or cards is null
     */
    public static DrmCardInfo ofDevice(String deviceName, List<DrmCardInfo> cards) {
        Objects.requireNonNull(cards, "cards");
        Path node = cardNode(Objects.requireNonNull(deviceName, "deviceName"));
        if (node == null) return null;
        for (DrmCardInfo card : cards) {
            Path listed = Paths.get(card.path).normalize();
            if (listed.equals(node)) return card;
            try {
                if (Files.exists(node) && Files.exists(listed) && Files.isSameFile(listed, node)) return card;
            } catch (IOException | SecurityException e) {
                // not this one
            }
        }
        return null;
    }

    /**
     * Whether a device name opens a DRM card by its node: a character device of the DRM major
     * number below the render nodes' minor numbers, links followed, optionally followed by
     * {@code :CONNECTOR}. Such a card shows a program's frame only while the program holds it
     * open; at its close the kernel gives the display back to the console.
     *
     * @param deviceName a name as {@link FrameBuffer#open(String)} takes it
     * @return whether its node is a card's; false for a framebuffer, a dummy, a render node or a
     *     missing node
     * @throws NullPointerException if deviceName is null
     */
    public static boolean isCardNode(String deviceName) {
        Path node = cardNode(Objects.requireNonNull(deviceName, "deviceName"));
        NodeAttributes attributes = node == null ? null : NodeAttributes.of(node);
        return attributes != null && attributes.drmMinor >= 0 && DeviceNodes.isCard(attributes.major, attributes.drmMinor);
    }

    /** The node of an absolute device name without its connector, or null for another name. */
    private static Path cardNode(String deviceName) {
        if (!deviceName.startsWith("/")) return null;
        try {
            return Paths.get(DeviceNodes.cardNode(deviceName)).normalize();
        } catch (InvalidPathException e) {
            return null;
        }
    }

    /** " DRM cards of this machine: ..." for a message; empty without cards. */
    static String listed(List<DrmCardInfo> cards) {
        if (cards.isEmpty()) return "";
        StringBuilder text = new StringBuilder(" DRM cards of this machine: ");
        for (int i = 0; i < cards.size(); i++) {
            DrmCardInfo card = cards.get(i);
            text.append(i > 0 ? ", " : "").append(card.path).append(" (")
                    .append(card.driverName.isEmpty() ? "driver unknown" : card.driverName);
            if (!card.moduleName.isEmpty() && !card.moduleName.equals(card.driverName)) {
                text.append(", module ").append(card.moduleName);
            }
            text.append(')');
        }
        return text.append('.').toString();
    }

    /** Module names are written with _ where driver names have -: panel_mipi_dbi, panel-mipi-dbi-spi. */
    private static String sameDashes(String name) {
        return name.replace('_', '-');
    }

    /**
     * The framebuffer whose sysfs device is the card's (the emulation registers under the card's
     * parent device), the lowest-numbered of several; null for none.
     */
    private static String emulationOf(Path card, Machine machine) {
        Path device = realPath(card.resolve("device"));
        if (device == null) return null;
        List<String> found = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(machine.sysClassGraphics(), "fb*")) {
            for (Path entry : entries) {
                String name = entry.getFileName().toString();
                if (name.matches("fb[0-9]{1,9}") && device.equals(realPath(entry.resolve("device")))) found.add(name);
            }
        } catch (IOException | SecurityException e) {
            return null;
        }
        if (found.isEmpty()) return null;
        found.sort(Comparator.comparingInt((String name) -> name.length()).thenComparing(Comparator.naturalOrder()));
        return machine.dev().resolve(found.get(0)).toString();
    }

    private static String linkName(Path link) {
        try {
            Path target = Files.readSymbolicLink(link).getFileName();
            return target == null ? "" : target.toString();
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
}
