package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The clock of the bus a panel hangs on, which {@link FrameCost} turns into the frame rate the
 * bus allows: given by {@link FrameBuffer#BUS_MHZ_PROPERTY}, by a dummy's suffix, or read from
 * the device tree.
 */
final class BusClock {

    /** A dummy's name with a bus clock: dummy_320x240@32MHz. */
    private static final Pattern DUMMY_WITH_BUS = Pattern.compile("(dummy_[0-9]+x[0-9]+)@([0-9]{1,6}(?:\\.[0-9]{1,6})?)MHz");

    private BusClock() {}

    /** The name a dummy with a bus clock goes by (dummy_320x240); any other name as it is. */
    static String withoutDummySuffix(String deviceName) {
        Matcher withBus = DUMMY_WITH_BUS.matcher(deviceName);
        return withBus.matches() ? withBus.group(1) : deviceName;
    }

    /** The clock a dummy's suffix gives in Hz; 0 for a name without one. */
    static long ofDummySuffix(String deviceName) {
        Matcher withBus = DUMMY_WITH_BUS.matcher(deviceName);
        return withBus.matches() ? Math.round(Double.parseDouble(withBus.group(2)) * 1e6) : 0;
    }

    /**
     * The panel bus's clock in Hz: the property, else a dummy's suffix, else the device tree's
     * spi-max-frequency of the panel's SPI device (a 32-bit big-endian number); 0 where none.
     */
    static long of(String deviceName, long dummyBusHz) {
        String given = System.getProperty(FrameBuffer.BUS_MHZ_PROPERTY);
        if (given != null && !given.trim().isEmpty()) {
            try {
                double mhz = Double.parseDouble(given.trim());
                if (mhz > 0 && mhz < 1e6) return Math.round(mhz * 1e6);
            } catch (NumberFormatException e) {
                // Not a number: as if not given.
            }
        }
        if (dummyBusHz > 0) return dummyBusHz;
        String bus = TouchDeviceInfo.panelBusDevice(deviceName, Paths.get("/"));
        if (bus.isEmpty()) return 0;
        try {
            byte[] frequency = Files.readAllBytes(Paths.get(bus, "of_node", "spi-max-frequency"));
            if (frequency.length != 4) return 0;
            return ByteBuffer.wrap(frequency).getInt() & 0xffffffffL;
        } catch (IOException | SecurityException e) {
            return 0;
        }
    }
}
