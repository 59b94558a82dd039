package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.regex.Pattern;

/**
 * Why a DRM card did not open: the step the native library names, or what the code of a card's
 * node means there (the codes were named for a framebuffer's steps); and a card's name whose node
 * is no card, for which the person is told of the cards there are.
 */
final class CardDiagnosis {

    /** A card's node as a person names it: the file name the kernel gives DRM cards. */
    private static final Pattern CARD_FILE = Pattern.compile("card[0-9]{1,9}");

    private final OpenDiagnosis diagnosis;
    /** Where the DRM cards are listed from. */
    private final Machine cards;

    CardDiagnosis(OpenDiagnosis diagnosis, Machine cards) {
        this.diagnosis = diagnosis;
        this.cards = cards;
    }

    /** The whole message of a DRM card's open that failed at STEP. */
    String explain(String name, CardStep step) {
        String card = DeviceNodes.cardNode(name);
        NodeAttributes node = NodeAttributes.of(Paths.get(card));
        // The node went away or changed since the library looked: what the code says.
        if (node == null || node.drmMinor < 0) return diagnosis.explain(name, step.code);
        String what = "cannot open DRM card " + name + ": ";
        Path path = Paths.get(card);
        switch (step) {
            case CANNOT_OPEN:
                if (!Files.isReadable(path) || !Files.isWritable(path)) {
                    return what + AccessAdvice.noPermission(path, node, diagnosis.identity());
                }
                return what + "the system refused to open the node though this user may read and write it: no "
                        + "driver answers for it (a node left behind by a driver that is not loaded, or a card "
                        + "whose device is gone). " + diagnosis.existingDevices();
            case NO_RGB565:
                return what + "its display takes no RGB565 pixels, the only form the library writes. The "
                        + "library's output names the formats the display offers";
            case NO_BUFFER:
                return what + "the card could not create, map or show a 16 bpp buffer of the display's mode. "
                        + "The library's output names the step that failed";
            case NO_MEMORY:
                return what + "the memory for its frame could not be allocated";
            case MASTER_REFUSED:
            case NO_MODES:
            case NO_DISPLAY:
            default:
                return explain(name, card, node, step.code);
        }
    }

    /** A DRM node (/dev/dri/cardN, optionally :CONNECTOR): the library's codes mean other steps there. */
    String explain(String name, String card, NodeAttributes node, int code) {
        String what = "cannot open DRM card " + name + ": ";
        if (node.drmMinor >= DeviceNodes.FIRST_RENDER_MINOR) {
            return what + "it is a render node, which drives no display; open the card itself, /dev/dri/cardN";
        }
        Path path = Paths.get(card);
        switch (code) {
            case FrameBufferException.CANNOT_OPEN:
                if (!Files.isReadable(path) || !Files.isWritable(path)) {
                    return what + AccessAdvice.noPermission(path, node, diagnosis.identity());
                }
                return what + "another program drives its display as the card's DRM master (a desktop, or another "
                        + "program drawing on the card). Stop that program, or open the display's /dev/fbN instead. "
                        + diagnosis.existingDevices();
            case FrameBufferException.NO_FIXED_INFO:
                return what + "its driver sets no display modes (a card that only renders); open the card that "
                        + "drives the display";
            case FrameBufferException.NO_VARIABLE_INFO:
                return what + (card.equals(name) ? "no display is connected to it"
                        : "its connector " + name.substring(card.length() + 1) + " is missing or has no display")
                        + " (or no CRTC can drive one). The library's output lists the card's connectors; name a "
                        + "connected one after the card, as in " + card + ":HDMI-A-1";
            case FrameBufferException.CANNOT_MAP:
                return what + "its display takes no RGB565 pixels, the only form the library writes, or the card "
                        + "could not create, map or show a 16 bpp buffer. The library's output names the formats "
                        + "the display offers";
            default:
                return what + "error " + code;
        }
    }

    /** Whether a path names a DRM card by its file name (card0), followed through links where they resolve. */
    static boolean isCardName(String card) {
        Path path;
        try {
            path = Paths.get(card);
        } catch (InvalidPathException e) {
            return false;
        }
        Path file = path.getFileName();
        if (file != null && CARD_FILE.matcher(file.toString()).matches()) return true;
        try {
            Path real = path.toRealPath().getFileName();
            return real != null && CARD_FILE.matcher(real.toString()).matches();
        } catch (IOException | SecurityException e) {
            return false;
        }
    }

    /**
     * A card's name whose node is no DRM card node (missing, a file, a link to nothing): the
     * library took it for a framebuffer, but the person meant a card and is told of cards.
     */
    String explainMissing(String name, String card, NodeAttributes node) {
        String subject = "cannot open DRM card " + (card.equals(name) ? card
                : card + " (connector " + name.substring(card.length() + 1) + ")") + ": ";
        if (node == null) {
            String lookup = diagnosis.lookUp(Paths.get(card), this::existingCards);
            return subject + (lookup != null ? lookup : "it exists, but its attributes cannot be read");
        }
        return subject + "it is " + (node.kind() != null ? node.kind() : "a framebuffer device node")
                + ", not a DRM card node (those are character devices of major number " + DeviceNodes.DRM_MAJOR
                + " under /dev/dri). " + existingCards();
    }

    /** The sentence that lists this machine's DRM cards, and the framebuffers or a dummy where it has none. */
    String existingCards() {
        List<DrmCardInfo> found = DrmCardInfo.list(cards);
        if (!found.isEmpty()) return DrmCardInfo.listed(found).trim();
        Path drm = cards.resolve("/sys/class/drm");
        List<FrameBufferInfo> framebuffers = diagnosis.framebuffers();
        return "This machine has no DRM cards (" + (Files.isDirectory(drm) ? drm + " lists none"
                : "there is no " + drm) + "): no display driver of the DRM kind is loaded. "
                + (framebuffers.isEmpty() ? "Nor has it a framebuffer: to develop here, draw on a dummy device "
                        + "such as dummy_320x240" : "Open a framebuffer instead. " + OpenDiagnosis.listed(framebuffers, null));
    }
}
