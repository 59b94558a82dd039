package org.zarvo.pi.framebuffer.cli;

import java.nio.file.Path;
import java.util.List;
import org.zarvo.pi.framebuffer.FrameBufferInfo;
import org.zarvo.pi.framebuffer.TouchDeviceInfo;

/** The touchscreens, as list and doctor show them below the framebuffers. */
final class TouchRows {

    private TouchRows() {}

    /**
     * A line per touchscreen: its node and name, its kind, the panel it belongs to, its ranges
     * where it can be read, and this user's access with the fix.
     */
    static String lines(List<TouchDeviceInfo> touchscreens, List<FrameBufferInfo> framebuffers, Path root) {
        boolean live = root.toAbsolutePath().normalize().toString().equals("/");
        // Nothing where there is none: most framebuffers have no touch panel.
        if (touchscreens.isEmpty()) return "";
        StringBuilder text = new StringBuilder("touchscreens:\n");
        for (TouchDeviceInfo info : touchscreens) {
            FrameBufferInfo panel = info.findPanel(framebuffers, root);
            String ranges = live && info.isReadable() ? info.describeRanges() : "";
            text.append("  ").append(info.getPath()).append(" \"").append(info.getName()).append("\": ")
                    .append(info.isMultiTouch() ? "multi-touch" : "single-touch")
                    .append(info.hasPressure() ? " with pressure (resistive: filtered)" : "")
                    .append(", panel ").append(panel != null ? panel.getPath() : "not told (TouchScreen.open(fb, \""
                            + info.getPath() + "\") names it)")
                    .append(ranges.isEmpty() ? "" : ", " + ranges)
                    .append(", access ").append(info.isReadable() ? "yes" : "no: " + info.getAccessFix()).append('\n');
        }
        return text.toString();
    }

    static String lines(Path root) {
        return lines(TouchDeviceInfo.list(root), FrameBufferInfo.list(root), root);
    }
}
