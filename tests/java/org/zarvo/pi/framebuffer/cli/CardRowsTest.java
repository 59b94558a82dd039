package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.zarvo.pi.framebuffer.DrmCardInfo;
import org.zarvo.pi.framebuffer.FakeSystem;

/** The DRM cards that list and doctor show, read from a sysfs laid out as a Pi 5's with a DRM panel. */
class CardRowsTest {

    @TempDir
    Path root;

    private void card(String name, String driver) {
        new FakeSystem(root).drmCardOfDriver(name, driver, "");
    }

    private void connector(String card, String name, String status, String modes) {
        new FakeSystem(root).drmConnector(card, name, status, modes);
    }

    @Test
    void eachCardWithItsDriverAndConnectorsAndTheAdviceForTheFirstWithADisplay() throws IOException {
        card("card0", "v3d");
        card("card1", "vc4-drm");
        connector("card1", "HDMI-A-1", "disconnected", "");
        connector("card1", "HDMI-A-2", "connected", "1920x1080\n1280x720\n");
        card("card10", "panel-mipi-dbi");
        card("card2", "panel-mipi-dbi");
        connector("card2", "SPI-1", "connected", "320x240\n");
        Files.createDirectories(root.resolve("sys/class/drm/renderD128"));
        Files.writeString(root.resolve("sys/class/drm/version"), "drm 1.1.0 20060810\n");

        String dri = root.resolve("dev/dri").toString();
        assertEquals("DRM cards (open one as /dev/dri/cardN, or /dev/dri/cardN:CONNECTOR):\n"
                + "  " + dri + "/card0 (v3d): no connectors: it renders only and drives no display\n"
                + "  " + dri + "/card1 (vc4-drm): HDMI-A-1 not connected, HDMI-A-2 connected 1920x1080\n"
                + "  " + dri + "/card2 (panel-mipi-dbi): SPI-1 connected 320x240\n"
                + "  " + dri + "/card10 (panel-mipi-dbi): no connectors: it renders only and drives no display\n",
                CardRows.lines(root));
        assertEquals("DRM: " + dri + "/card1 drives HDMI-A-2; opened instead of its /dev/fbN it sends the display only "
                + "the rectangle that changed, while the program draws on (docs/drm.md). It needs the card free: a desktop "
                + "or another program holding the display makes the open fail; whether one does now only root can "
                + "tell (sudo java -jar piframebuffer.jar doctor reads " + root + "/sys/kernel/debug/dri/1/clients, "
                + "with debugfs mounted)\n", CardRows.advice(DrmCardInfo.list(root), root));
    }

    /** debugfs's client lists as 6.1 and 6.12 write them (the later with a client name column). */
    private void clients(int card, String... rows) throws IOException {
        Path folder = Files.createDirectories(root.resolve("sys/kernel/debug/dri/" + card));
        StringBuilder text = new StringBuilder(String.format("%20s %5s %3s master a %5s %10s%n", "command", "tgid",
                "dev", "uid", "magic"));
        for (String row : rows) text.append(row).append('\n');
        Files.writeString(folder.resolve("clients"), text);
    }

    @Test
    void aCardHeldByAnotherMasterIsNamedWithItAndTheFirstFreeOneIsAdvised() throws IOException {
        card("card1", "vc4-drm");
        connector("card1", "HDMI-A-1", "connected", "1920x1080\n");
        card("card2", "panel-mipi-dbi-spi");
        connector("card2", "SPI-1", "connected", "320x240\n");
        clients(1, String.format("%20s %5d %3d   %c    %c %5d %10d", "labwc", 812, 1, 'y', 'y', 1000, 0),
                String.format("%20s %5d %3d   %c    %c %5d %10d %s", "chromium gpu", 990, 1, 'n', 'y', 1000, 2,
                        "<unset>"));
        clients(2, String.format("%20s %5d %3d   %c    %c %5d %10d", "java", 1200, 2, 'n', 'n', 1000, 0));
        String dri = root.resolve("dev/dri").toString();
        String debug = root.resolve("sys/kernel/debug/dri").toString();
        assertEquals("DRM: " + dri + "/card1 drives HDMI-A-1, but labwc (pid 812) holds it as its DRM master (" + debug
                + "/1/clients), so opening the card fails until that program stops (a desktop started at boot: sudo "
                + "systemctl stop lightdm, or the display manager this system has)\n"
                + "DRM: " + dri + "/card2 drives SPI-1; opened instead of its /dev/fbN it sends the display only the "
                + "rectangle that changed, while the program draws on (docs/drm.md): for a 64x64 sprite moving on this 320x240"
                + " panel, 8,844 bytes a frame on the bus against 45,440 through its /dev/fbN (whole rows of the touched"
                + " pages), 5.1x less. It needs the card free: no program "
                + "holds it now (" + debug + "/2/clients lists no master)\n",
                CardRows.advice(DrmCardInfo.list(root), root));
    }

    @Test
    void whereTheClientsCannotBeReadTheRunningDisplayServersAreNamed() throws IOException {
        card("card0", "cirrus");
        connector("card0", "VGA-1", "connected", "1024x768\n");
        for (String[] process : new String[][] {{"812", "labwc"}, {"77", "systemd-logind"}, {"1500", "Xwayland"},
            {"90", "plymouthd"}}) {
            Files.createDirectories(root.resolve("proc").resolve(process[0]));
            Files.writeString(root.resolve("proc").resolve(process[0]).resolve("comm"), process[1] + "\n");
        }
        String advice = CardRows.advice(DrmCardInfo.list(root), root);
        assertTrue(advice.endsWith("with debugfs mounted); running here: plymouthd (pid 90), labwc (pid 812) (a "
                + "display server holds the card it draws on)\n"), advice);
    }

    @Test
    void aMachineWithoutCardsShowsNothing() throws IOException {
        assertEquals("", CardRows.lines(root));
        Files.createDirectories(root.resolve("sys/class/drm"));
        assertEquals("", CardRows.lines(root));
        assertEquals("", CardRows.advice(DrmCardInfo.list(root), root));
    }
}
