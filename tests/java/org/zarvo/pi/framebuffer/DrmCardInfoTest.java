package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The DRM cards a program can list, from a sysfs laid out as a Pi 4's with a DRM panel. */
class DrmCardInfoTest {

    @TempDir
    Path root;

    /** A card whose device is bound to the driver, built as the module (empty: built in). */
    private void card(String name, String driver, String module) {
        new FakeSystem(root).drmCardOfDriver(name, driver, module);
    }

    private void connector(String card, String name, String status, String modes) {
        new FakeSystem(root).drmConnector(card, name, status, modes);
    }

    /** The framebuffer fbN registered under the card's device, as a DRM driver's fbdev emulation is. */
    private void emulation(String card, int fb) throws IOException {
        Path entry = Files.createDirectories(root.resolve("sys/class/graphics/fb" + fb));
        Files.createSymbolicLink(entry.resolve("device"), root.resolve("sys/devices/platform").resolve(card + "-device"));
    }

    @Test
    void eachCardWithItsDriverModuleConnectorsAndEmulation() throws IOException {
        card("card0", "v3d", "v3d");
        card("card1", "vc4-drm", "vc4");
        connector("card1", "HDMI-A-2", "connected", "1920x1080\n1280x720\n");
        connector("card1", "HDMI-A-1", "disconnected", "");
        card("card2", "panel-mipi-dbi-spi", "panel_mipi_dbi");
        connector("card2", "SPI-1", "connected", "320x240\n");
        emulation("card2", 0);
        emulation("card1", 1);
        Files.createDirectories(root.resolve("sys/class/drm/renderD128"));

        String dri = root.resolve("dev/dri").toString();
        List<String> seen = new ArrayList<>();
        for (DrmCardInfo card : DrmCardInfo.list(root)) {
            List<String> connectors = new ArrayList<>();
            for (DrmCardInfo.Connector c : card.getConnectors()) {
                connectors.add(c.getDeviceName() + " " + c.isConnected() + " [" + c.getPreferredMode() + "]");
            }
            DrmCardInfo.Connector shown = card.getConnectedConnector();
            seen.add(card.getPath() + " " + card.getDriverName() + "/" + card.getModuleName() + " " + connectors
                    + " shows " + (shown == null ? "nothing" : shown.getName()) + ", emulation "
                    + card.getFrameBufferPath());
        }
        String dev = root.resolve("dev").toString();
        assertEquals(List.of(dri + "/card0 v3d/v3d [] shows nothing, emulation null",
                dri + "/card1 vc4-drm/vc4 [" + dri + "/card1:HDMI-A-1 false [], " + dri
                        + "/card1:HDMI-A-2 true [1920x1080]] shows HDMI-A-2, emulation " + dev + "/fb1",
                dri + "/card2 panel-mipi-dbi-spi/panel_mipi_dbi [" + dri + "/card2:SPI-1 true [320x240]] shows SPI-1, "
                        + "emulation " + dev + "/fb0"),
                seen);
    }

    /**
     * What sysfs gives beyond the names: the connectors' ids, the kernel's order, which a card's
     * open takes the first connected one in; bytes that are no UTF-8; entries of a card's name
     * that are no card's device.
     */
    @Test
    void connectorsInTheKernelsOrderValuesWhateverTheirBytesAndOnlyCardDevices() throws IOException {
        card("card0", "vc4-drm", "vc4");
        // A Pi with a DSI display and HDMI: vc4 makes HDMI's connector first; by name DSI-1 would come first.
        connector("card0", "HDMI-A-1", "connected", "1920x1080\n");
        connector("card0", "DSI-1", "connected", "800x480\n");
        connector("card0", "Composite-1", "disconnected", "");
        String[][] ids = {{"HDMI-A-1", "32"}, {"DSI-1", "45"}, {"Composite-1", "51"}};
        for (String[] id : ids) {
            Files.writeString(root.resolve("sys/class/drm/card0-" + id[0] + "/connector_id"), id[1] + "\n");
        }
        // Ten outputs, ids in creation order: by name HDMI-A-10 would sort before HDMI-A-2.
        card("card1", "gud", "gud");
        connector("card1", "HDMI-A-2", "disconnected", "");
        connector("card1", "HDMI-A-10", "connected", "640x480\n");
        Files.writeString(root.resolve("sys/class/drm/card1-HDMI-A-2/connector_id"), "40\n");
        Files.writeString(root.resolve("sys/class/drm/card1-HDMI-A-10/connector_id"), "48\n");
        // An older kernel gives no ids: by name.
        card("card2", "panel-mipi-dbi-spi", "panel_mipi_dbi");
        connector("card2", "SPI-1", "connected", "320x240\n");
        Files.write(root.resolve("sys/class/drm/card2-SPI-1/modes"), new byte[] {'3', '2', '0', 'x', '2', '4', '0',
            (byte) 0xFF, '\n'});
        // Entries that are no card's device: a file, a link to nothing, a folder with no dev, a render node's numbers.
        Path drm = root.resolve("sys/class/drm");
        Files.writeString(drm.resolve("card99"), "");
        Files.createSymbolicLink(drm.resolve("card98"), root.resolve("sys/devices/gone"));
        Files.createDirectories(drm.resolve("card97"));
        Files.createDirectories(drm.resolve("card96"));
        Files.writeString(drm.resolve("card96/dev"), "226:128\n");
        Files.createDirectories(drm.resolve("card95"));
        Files.writeString(drm.resolve("card95/dev"), "29:0\n");

        // card, its connectors in order, the one an open drives
        String[][] expected = {
            {"card0", "[HDMI-A-1 connected 1920x1080, DSI-1 connected 800x480, Composite-1 not connected]", "HDMI-A-1"},
            {"card1", "[HDMI-A-2 not connected, HDMI-A-10 connected 640x480]", "HDMI-A-10"},
            {"card2", "[SPI-1 connected 320x240\uFFFD]", "SPI-1"},
        };
        List<DrmCardInfo> cards = DrmCardInfo.list(root);
        List<String> seen = new ArrayList<>();
        for (DrmCardInfo card : cards) {
            DrmCardInfo.Connector shown = card.getConnectedConnector();
            seen.add(Path.of(card.getPath()).getFileName() + " " + card.getConnectors() + " "
                    + (shown == null ? "nothing" : shown.getName()));
        }
        List<String> wanted = new ArrayList<>();
        for (String[] e : expected) wanted.add(String.join(" ", e));
        assertEquals(wanted, seen);
    }

    @Test
    void aDriverNamesItsCardsByEitherNameAndOfSeveralThoseWithADisplay() throws IOException {
        card("card0", "v3d", "");
        card("card1", "vc4-drm", "vc4");
        connector("card1", "HDMI-A-1", "connected", "1920x1080\n");
        card("card2", "vc4-drm", "vc4");
        connector("card2", "Composite-1", "disconnected", "");
        card("card3", "panel-mipi-dbi-spi", "panel_mipi_dbi");
        List<DrmCardInfo> cards = DrmCardInfo.list(root);
        String dri = root.resolve("dev/dri").toString();
        String[][] cases = {
            {"vc4", dri + "/card1"}, {"vc4-drm", dri + "/card1"}, {"vc4_drm", dri + "/card1"},
            {"panel-mipi-dbi", dri + "/card3"}, {"panel_mipi_dbi_spi", dri + "/card3"}, {"v3d", dri + "/card0"},
            {"vc", ""}, {"ili9341", ""},
        };
        for (String[] c : cases) {
            List<String> paths = new ArrayList<>();
            for (DrmCardInfo card : DrmCardInfo.ofDriver(c[0], cards)) paths.add(card.getPath());
            assertEquals(c[1], String.join(" ", paths), c[0]);
        }
        assertTrue(DrmCardInfo.list(root.resolve("nothing")).isEmpty());
        assertNull(cards.get(0).getConnectedConnector());
    }

    /**
     * The card a device name opens, of those listed: by its node's path (normalised), a link to
     * it or a path to the same file, with or without a connector; none for anything else.
     */
    @Test
    void aDeviceNameLeadsToItsListedCard() throws IOException {
        card("card0", "vc4-drm", "vc4");
        card("card1", "panel-mipi-dbi-spi", "panel_mipi_dbi");
        Path dri = Files.createDirectories(root.resolve("dev/dri"));
        Files.writeString(dri.resolve("card0"), "");
        Files.createSymbolicLink(root.resolve("dev/panel"), dri.resolve("card1"));
        Files.writeString(dri.resolve("card1"), "");
        Files.writeString(root.resolve("dev/card0"), "");
        List<DrmCardInfo> cards = DrmCardInfo.list(root);
        String d = root.resolve("dev").toString();
        // device name, the card's file name or "" for none
        String[][] cases = {
            {d + "/dri/card0", "card0"}, {d + "/dri/card0:HDMI-A-1", "card0"}, {d + "/dri/../dri/card0", "card0"},
            {d + "/panel", "card1"}, {d + "/panel:SPI-1", "card1"}, {d + "/dri/card1", "card1"},
            {d + "/card0", ""}, {d + "/dri/card2", ""}, {d + "/fb0", ""}, {"dummy_320x240", ""}, {"card0", ""},
            {"driver:vc4", ""},
        };
        for (String[] c : cases) {
            DrmCardInfo card = DrmCardInfo.ofDevice(c[0], cards);
            assertEquals(c[1], card == null ? "" : Path.of(card.getPath()).getFileName().toString(), c[0]);
            if (card != null) assertEquals(c[1], "card" + card.getNumber(), c[0]);
        }
    }

    /** A card's node is a character device of the DRM major below the render nodes, links followed. */
    @Test
    void aCardNodeIsACharacterDeviceOfTheDrmMajorBelowTheRenderNodes() throws Exception {
        Path file = Files.writeString(root.resolve("card0"), "");
        for (String name : new String[] {"/dev/null", "dummy_320x240", file.toString(), file + ":HDMI-A-1",
                root.resolve("missing").toString(), "/dev/\0"}) {
            assertFalse(DrmCardInfo.isCardNode(name), name);
        }
        assumeTrue("root".equals(System.getProperty("user.name")), "only root can make a DRM device node (mknod)");
        assumeTrue(mknod("dri-card1", 1) && mknod("dri-render", 128), "mknod refused to make a character device here");
        Files.createSymbolicLink(root.resolve("panel"), root.resolve("dri-card1"));
        // device name, whether it is a card's node
        Object[][] cases = {
            {root.resolve("dri-card1").toString(), true}, {root.resolve("dri-card1") + ":HDMI-A-1", true},
            {root.resolve("panel") + ":SPI-1", true}, {root.resolve("dri-render").toString(), false},
        };
        for (Object[] c : cases) assertEquals(c[1], DrmCardInfo.isCardNode((String) c[0]), (String) c[0]);
    }

    private boolean mknod(String name, int minor) throws IOException, InterruptedException {
        Process process = new ProcessBuilder("mknod", root.resolve(name).toString(), "c", "226", String.valueOf(minor))
                .redirectErrorStream(true).start();
        process.getInputStream().readAllBytes();
        return process.waitFor() == 0;
    }
}
