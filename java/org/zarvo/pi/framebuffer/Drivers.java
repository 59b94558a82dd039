package org.zarvo.pi.framebuffer;

import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.stream.Stream;

/**
 * What this library knows of the framebuffer drivers it meets, by the name the driver gives in
 * sysfs: what kind of device it is, whether its memory reaches the screen by deferred I/O, and
 * how it is set to 16 bits per pixel on the system at hand.
 */
final class Drivers {

    /** The families of drivers, each set to a depth in its own way. */
    enum Kind {
        /** The Pi's KMS driver: the DRM fbdev emulation of HDMI (and DSI, composite). */
        VC4_KMS,
        /** A DRM driver of a small SPI panel: its fbdev emulation over a shadow buffer. */
        DRM_PANEL,
        /** QEMU's emulated cards under DRM. */
        DRM_VM,
        /** Any other DRM driver's fbdev emulation. */
        DRM_OTHER,
        /** The staging fbtft panel drivers, fb_ili9341 and the like. */
        FBTFT,
        /** The Pi firmware's framebuffer, without KMS. */
        PI_FIRMWARE,
        /** The framebuffer that UEFI, the video BIOS or the boot loader set up: efifb, vesafb, simplefb. */
        BOOT,
        /** The fbdev driver of QEMU's Cirrus card. */
        CIRRUSFB,
        UNKNOWN
    }

    /**
     * Drivers of small panels under DRM (drivers/gpu/drm/tiny, panel-mipi-dbi). fbdev names its
     * emulation DRIVERdrmfb, cut to 15 characters.
     */
    private static final String[] DRM_PANELS = {
        "panel-mipi-dbi", "ili9341", "ili9163", "ili9225", "ili9486", "mi0283qt", "st7735r", "st7586",
        "hx8357d", "gc9a01", "repaper", "sharp-memory"
    };
    private static final String[] DRM_VM = {"cirrus", "bochs-drm", "bochs", "qxl", "virtio_gpu", "vmwgfx"};
    /** The longest name fbdev keeps (fb_fix_screeninfo.id is 16 bytes with its NUL). */
    private static final int ID_LENGTH = 15;

    private Drivers() {}

    static Kind kindOf(String name) {
        if (name.equals("vc4drmfb") || name.equals("vc4")) return Kind.VC4_KMS;
        if (name.startsWith("fb_")) return Kind.FBTFT;
        if (name.equals("BCM2708 FB") || name.equals("bcm2708_fb")) return Kind.PI_FIRMWARE;
        if (name.equals("EFI VGA") || name.equals("efifb") || name.equals("VESA VGA") || name.equals("vesafb")
                || name.equals("simple") || name.equals("simplefb") || isDrmEmulationOf(name, "simpledrm")) {
            return Kind.BOOT;
        }
        if (name.equals("cirrusfb") || name.startsWith("CL ")) return Kind.CIRRUSFB;
        for (String panel : DRM_PANELS) if (isDrmEmulationOf(name, panel)) return Kind.DRM_PANEL;
        for (String card : DRM_VM) if (isDrmEmulationOf(name, card)) return Kind.DRM_VM;
        if (name.endsWith("drmfb")) return Kind.DRM_OTHER;
        return Kind.UNKNOWN;
    }

    /** Whether a sysfs name is DRM's emulation name for a driver, whole or cut, or the driver's own name. */
    static boolean isDrmEmulationOf(String name, String driver) {
        if (name.equals(driver)) return true;
        String emulation = driver + "drmfb";
        if (emulation.length() > ID_LENGTH) emulation = emulation.substring(0, ID_LENGTH);
        return name.equals(emulation) || name.equals(driver + "drmfb");
    }

    /** Whether a sysfs name is a DRM driver's fbdev emulation, whose panel's setup lives with its card. */
    static boolean isDrmEmulation(String name) {
        switch (kindOf(name)) {
            case VC4_KMS:
            case DRM_PANEL:
            case DRM_VM:
            case DRM_OTHER:
                return true;
            default:
                return false;
        }
    }

    static String describe(String name) {
        switch (kindOf(name)) {
            case VC4_KMS: return "the Pi's display output under the vc4 KMS driver (DRM fbdev emulation)";
            case DRM_PANEL: return "a small panel's DRM driver (fbdev emulation over a shadow buffer)";
            case DRM_VM: return "an emulated graphics card's DRM driver (fbdev emulation)";
            case DRM_OTHER: return "a DRM driver's fbdev emulation";
            case FBTFT: return "an fbtft panel driver (staging, SPI or parallel panels)";
            case PI_FIRMWARE: return "the Pi firmware's framebuffer (no KMS driver loaded)";
            case BOOT: return "the framebuffer the firmware or boot loader set up (" + bootDriver(name) + ")";
            case CIRRUSFB: return "the fbdev driver of the emulated Cirrus card (cirrusfb)";
            default: return "a framebuffer driver this library does not know";
        }
    }

    private static String bootDriver(String name) {
        if (name.startsWith("EFI") || name.startsWith("efi")) return "efifb";
        if (name.startsWith("VESA") || name.startsWith("vesa")) return "vesafb";
        return name.startsWith("simpledrm") ? "simpledrm" : "simplefb";
    }

    /**
     * Whether writes to the mapped memory reach the screen by deferred I/O: the driver collects
     * the written pages and sends them some milliseconds later (50 ms under DRM, HZ/fps under
     * fbtft). The vc4 HDMI output and the boot-time framebuffers are scanned out from that memory,
     * but for simpledrm's: DRM emulates fbdev there over a shadow buffer, as for a panel.
     */
    static boolean isDeferredIo(String name) {
        switch (kindOf(name)) {
            case DRM_PANEL:
            case DRM_VM:
            case DRM_OTHER:
            case FBTFT:
                return true;
            case BOOT:
                return isDrmEmulationOf(name, "simpledrm");
            default:
                return false;
        }
    }

    /**
     * How to get a device of this driver to 16 bits per pixel here, for a message that starts
     * with what is wrong: never fbset where the driver refuses it.
     */
    static String depthFix(Machine machine, String node, String name, int width, int height) {
        Path config = machine.bootFile("config.txt");
        String inConfig = config != null ? "in " + config : "in config.txt on the boot partition";
        switch (kindOf(name)) {
            case VC4_KMS:
                return drmFix(machine, "vc4", connector(machine, node, "HDMI-A-1"), width, height,
                        " (without a depth there vc4 gives 16 bits)");
            case DRM_PANEL:
                return drmFix(machine, "the panel's DRM driver", connector(machine, node, "SPI-1"), width, height, "");
            case DRM_VM:
                if (name.startsWith("bochs")) {
                    return "bochs-drm offers 32 bits per pixel only; start QEMU with -vga cirrus for a 16-bit "
                            + "framebuffer (cirrus or cirrusfb)";
                }
                return drmFix(machine, "DRM", connector(machine, node, name.startsWith("cirrus") ? "VGA-1" : "Virtual-1"),
                        width, height, "");
            case DRM_OTHER:
                return drmFix(machine, "DRM", connector(machine, node, "CONNECTOR"), width, height, "");
            case FBTFT:
                return "fbtft fixes the depth when the driver loads and fbset cannot change it: the panel's device "
                        + "tree gives it, so add bpp=16 to the panel's dtoverlay line " + inConfig
                        + " where the overlay has that parameter (else the bpp = <16> property of its device tree "
                        + "node), and reboot";
            case PI_FIRMWARE:
                return "set it with sudo fbset -fb " + node + " -depth 16 (the firmware framebuffer accepts it; "
                        + "it lasts until the next boot), or for every boot put framebuffer_depth=16 " + inConfig
                        + " and reboot";
            case BOOT:
                return bootFix(machine, name, width, height);
            case CIRRUSFB:
                return "set it with sudo fbset -fb " + node + " -depth 16 (cirrusfb accepts it; it lasts until the "
                        + "next boot), or for every boot add video=cirrusfb:" + width + "x" + height + "-16 to "
                        + commandLine(machine) + " and reboot";
            default:
                return "set it with sudo fbset -fb " + node + " -depth 16 if its driver accepts the change (it lasts "
                        + "until the next boot; package fbset), or else choose the driver's own 16-bit setting";
        }
    }

    /** Where the kernel command line is written on this system. */
    private static String commandLine(Machine machine) {
        Path cmdline = machine.bootFile("cmdline.txt");
        if (cmdline != null) return "the kernel command line in " + cmdline + " (its one line)";
        return "the kernel command line (the boot loader's setting, for GRUB GRUB_CMDLINE_LINUX in "
                + "/etc/default/grub, then sudo update-grub)";
    }

    /**
     * DRM chooses the emulation's format once, at boot, from the video= of its connector, else
     * from a video= that names no connector (the kernel gives that one to every connector without
     * its own), else by the driver. Another connector's video= is no business of this device.
     */
    private static String drmFix(Machine machine, String who, String connector, int width, int height,
                                 String withoutDepth) {
        String start = "its format is chosen at boot and cannot change while it runs (fbset is refused): ";
        String word = videoWordFor(machine, connector);
        if (word == null) {
            String size = width > 0 && height > 0 ? width + "x" + height : "WIDTHxHEIGHT";
            return start + who + " chose it; ask for 16 bits by adding video=" + connector + ":" + size + "-16 to "
                    + commandLine(machine) + " and reboot";
        }
        String prefix = word.substring(0, word.indexOf(':') < 0 ? "video=".length() : word.indexOf(':') + 1);
        String mode = word.substring(prefix.length());
        int comma = mode.indexOf(',');
        String head = comma < 0 ? mode : mode.substring(0, comma);
        String tail = comma < 0 ? "" : mode.substring(comma);
        if (head.matches(".*-[0-9]+.*")) {
            String sixteen = prefix + head.replaceFirst("-[0-9]+", "-16") + tail;
            return start + "the kernel command line in effect asks for it with " + word + "; write " + sixteen
                    + " instead in " + commandLine(machine) + " and reboot" + withoutDepth;
        }
        // A mode without a depth: the depth goes before the refresh rate (WIDTHxHEIGHT[M][R][-BPP][@RATE]).
        int at = head.indexOf('@');
        String sixteen = prefix + (at < 0 ? head + "-16" : head.substring(0, at) + "-16" + head.substring(at)) + tail;
        return start + who + " chose it; the kernel command line in effect has " + word + "; write " + sixteen
                + " instead in " + commandLine(machine) + " and reboot";
    }

    /** The video= word of the command line in effect that sets the connector's mode; null if none does. */
    private static String videoWordFor(Machine machine, String connector) {
        String global = null;
        for (String word : machine.cmdlineWords("video=")) {
            int colon = word.indexOf(':');
            if (colon < 0) {
                if (global == null && word.length() > "video=".length()) global = word;
            } else if (word.substring("video=".length(), colon).equals(connector)) {
                return word;
            }
        }
        return global;
    }

    private static String bootFix(Machine machine, String name, int width, int height) {
        String driver = bootDriver(name);
        if (driver.equals("vesafb")) {
            return "vesafb keeps the mode the video BIOS was set to at boot: ask for a 16-bit one with vga=0x314 "
                    + "(800x600) or vga=0x317 (1024x768) on " + commandLine(machine) + ", and reboot";
        }
        if (driver.equals("efifb")) {
            return "efifb keeps the mode UEFI set before Linux started (32 bits on nearly every machine) and "
                    + "cannot change it: a 16-bit framebuffer needs the display's own driver";
        }
        return driver + " keeps the mode the boot loader set (its device tree node's format) and cannot change "
                + "it: set format = \"r5g6b5\" there, or load the display's own driver";
    }

    /**
     * The connector to name in video=: a connected one of the usual kind on the framebuffer's own
     * DRM card, else the card's first connected one; the usual name where sysfs does not tell. The
     * card is the one whose device is the framebuffer's (the emulation registers under the card's
     * parent device): a panel and HDMI are two cards, and one must not be given the other's.
     */
    private static String connector(Machine machine, String node, String usual) {
        Path drm = machine.resolve("/sys/class/drm");
        Path ownDevice = realPath(machine.sysClassGraphics().resolve(fbEntryOf(node)).resolve("device"));
        String kind = usual.replaceAll("-[0-9]+$", "").toUpperCase(Locale.ROOT);
        String firstOfCard = null;
        for (String entry : connectorEntries(drm)) {
            Path cardDevice = realPath(drm.resolve(entry.substring(0, entry.indexOf('-'))).resolve("device"));
            boolean ownCard = ownDevice != null && ownDevice.equals(cardDevice);
            if (ownDevice != null && !ownCard) continue;
            if (!Machine.firstLine(drm.resolve(entry).resolve("status")).equals("connected")) continue;
            String name = entry.substring(entry.indexOf('-') + 1);
            if (name.toUpperCase(Locale.ROOT).startsWith(kind)) return name;
            if (ownCard && firstOfCard == null) firstOfCard = name;
        }
        return firstOfCard != null ? firstOfCard : usual;
    }

    /** The connectors of sysfs's DRM class, cardN-NAME, sorted; none where it cannot be read. */
    private static List<String> connectorEntries(Path drm) {
        List<String> entries = new ArrayList<>();
        try (Stream<Path> list = Files.list(drm)) {
            list.map(p -> p.getFileName().toString()).filter(n -> n.matches("card[0-9]+-.+")).sorted()
                    .forEach(entries::add);
        } catch (java.io.IOException | java.io.UncheckedIOException | SecurityException e) {
            entries.clear();
        }
        return entries;
    }

    /** fbN for a node /dev/fbN, through a link to it; the node's own file name otherwise. */
    private static String fbEntryOf(String node) {
        try {
            Path path = Paths.get(node);
            Path real = realPath(path);
            Path name = (real != null ? real : path).getFileName();
            return name != null ? name.toString() : "";
        } catch (InvalidPathException e) {
            return "";
        }
    }

    private static Path realPath(Path path) {
        try {
            return path.toRealPath();
        } catch (java.io.IOException | SecurityException | InvalidPathException e) {
            return null;
        }
    }
}
