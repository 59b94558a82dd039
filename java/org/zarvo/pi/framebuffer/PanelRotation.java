package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * How far the display's driver turns a panel's picture, which its touch controller knows
 * nothing of: the touch map turns the device's ranges by the same angle. fbtft turns the picture
 * by its rotate= and reports it in the framebuffer's sysfs entry. The DRM panel drivers (ili9341,
 * st7735r, hx8357d, ili9486, mi0283qt...) take theirs from the rotation property of the panel's
 * device tree node, once at probe, and show nothing of it in the fbdev emulation, whose rotate
 * stays 0: that property is read for the card, and for a framebuffer that is a DRM driver's
 * emulation through the device it shares with its card.
 */
final class PanelRotation {

    private PanelRotation() {
    }

    /** The rotation {@link TouchScreen#ROTATE_PROPERTY} gives, else the one the display's driver turns the picture by. */
    static int of(String devicePath) {
        return of(devicePath, Machine.THIS);
    }

    static int of(String devicePath, Machine machine) {
        String asked = System.getProperty(TouchScreen.ROTATE_PROPERTY, "");
        if (asked.isEmpty()) return ofDriver(devicePath, machine);
        if (!isAngle(asked)) {
            throw new IllegalArgumentException("-D" + TouchScreen.ROTATE_PROPERTY + "=" + asked
                    + " is no rotation: use 0, 90, 180 or 270");
        }
        return Integer.parseInt(asked);
    }

    /** The rotation of the driver behind a framebuffer's node or a card's; 0 for a dummy. */
    static int ofDriver(String devicePath, Machine machine) {
        String fb = DeviceNodes.framebufferOf(devicePath);
        if (fb != null) {
            Path entry = machine.sysClassGraphics().resolve(fb);
            if (!Drivers.isDrmEmulation(Machine.firstLine(entry.resolve("name")))) {
                String rotate = Machine.firstLine(entry.resolve("rotate"));
                return isAngle(rotate) ? Integer.parseInt(rotate) : 0;
            }
            return ofDeviceTree(entry.resolve("device"));
        }
        String card = DeviceNodes.cardOf(devicePath);
        if (card != null) return ofDeviceTree(machine.resolve("/sys/class/drm").resolve(card).resolve("device"));
        return 0;
    }

    /**
     * The rotation property of a device's device tree node: one u32, big-endian as the tree
     * stores every cell. A value the drivers refuse (they fail to probe on it) or no node or
     * property means an unturned panel.
     */
    private static int ofDeviceTree(Path device) {
        if (isCommandFilePanel(device)) return 0;
        byte[] cell;
        try {
            cell = Files.readAllBytes(device.resolve("of_node").resolve("rotation"));
        } catch (IOException | SecurityException e) {
            return 0;
        }
        if (cell.length != 4) return 0;
        long degrees = ByteBuffer.wrap(cell).order(ByteOrder.BIG_ENDIAN).getInt() & 0xFFFFFFFFL;
        if (degrees != 90 && degrees != 180 && degrees != 270) return 0;
        // DRM's ili9341 counts its quarter turns the other way round from fb_ili9341 (its MADCTL
        // for 90 is fbtft's for 270, and 0 and 180 agree), and the map follows fbtft's sense.
        return "ili9341".equals(driverName(device)) ? (int) (360 - degrees) % 360 : (int) degrees;
    }

    /** The name of the driver bound to a device, or null. */
    private static String driverName(Path device) {
        try {
            Path driver = device.resolve("driver").toRealPath().getFileName();
            return driver == null ? null : driver.toString();
        } catch (IOException | SecurityException e) {
            return null;
        }
    }

    /**
     * panel-mipi-dbi reads no rotation: the MADCTL of its command file turns the picture, which
     * the driver never looks into.
     */
    private static boolean isCommandFilePanel(Path device) {
        String driver = driverName(device);
        return driver != null && driver.startsWith("panel-mipi-dbi");
    }

    private static boolean isAngle(String text) {
        return text.matches("0|90|180|270");
    }
}
