package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/** Node paths read for the sysfs entry they stand for, and dev_t split as glibc splits it. */
class DeviceNodesTest {

    @Test
    void nodePathsNameTheirSysfsEntries() {
        // path, framebuffer entry, card entry
        String[][] cases = {
            {"/dev/fb1", "fb1", null},
            {"/srv/pi/dev/fb0", "fb0", null},
            {"/dev/dri/card1", null, "card1"},
            {"/dev/dri/card1:SPI-1", null, "card1"},
            {"/srv/pi/dev/dri/card0:HDMI-A-1", null, "card0"},
            {"dummy_320x240", null, null},
            {"/dev/fb", null, null},
            {"/dev/fb1x", null, null},
            {"/dev/dri/renderD128", null, null},
            {"dev/fb1", null, null},
            {null, null, null},
        };
        for (String[] c : cases) {
            assertEquals(c[1], DeviceNodes.framebufferOf(c[0]), c[0]);
            assertEquals(c[2], DeviceNodes.cardOf(c[0]), c[0]);
        }
    }

    @Test
    void deviceNumbersSplitAsGlibcSplitsThem() {
        // rdev, major, minor, a card's node
        long[][] cases = {
            {226L << 8, 226, 0, 1},
            {226L << 8 | 63, 226, 63, 1},
            {226L << 8 | 128, 226, 128, 0},
            {29L << 8 | 1, 29, 1, 0},
            {(300L & ~0xFFL) << 12 | 13L << 8 | (300 & 0xFF), 13, 300, 0},
            {4096L << 32, 4096, 0, 0},
        };
        for (long[] c : cases) {
            assertEquals(c[1], DeviceNodes.major(c[0]), "major of " + c[0]);
            assertEquals(c[2], DeviceNodes.minor(c[0]), "minor of " + c[0]);
            assertEquals(c[3] == 1, DeviceNodes.isCard(c[1], c[2]), c[1] + ":" + c[2]);
        }
    }
}
