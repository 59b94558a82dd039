// A card's names: of its node, its connectors and its pixel formats, as the kernel gives them.

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "drm_fourcc.h"

#include "device/drm_shared.h"

namespace fb {

// Returns a pointer into the given name, not a copy, so it lives only as long as that string. It
// starts at the colon itself: "/dev/dri/card0:HDMI-A-1" gives ":HDMI-A-1", and callers skip one
// character to reach the connector.
const char* connectorSuffix(const char* name) {
    const char* slash = strrchr(name, '/');
    // Searching from the last slash keeps a colon in a directory name from counting:
    // "/dev/a:b/card0" has no suffix.
    const char* colon = strchr(slash != nullptr ? slash : name, ':');
    return colon;
}

bool copyPath(const char* name, char* path, size_t size) {
    const char* colon = connectorSuffix(name);
    size_t length = colon != nullptr ? size_t(colon - name) : strlen(name);
    // Equality is refused too, as the terminator needs a byte; on false the output is left
    // unwritten.
    if (length >= size) return false;
    memcpy(path, name, length);
    path[length] = '\0';
    return true;
}

NodeKind nodeKindOf(mode_t mode, dev_t device) {
    // A device number means something only for a device node, so the file type is tested first.
    if (!S_ISCHR(mode) || major(device) != kDrmMajor) return NodeKind::kFramebuffer;
    return minor(device) < kFirstRenderMinor ? NodeKind::kCard : NodeKind::kRenderNode;
}

NodeKind nodeKindOfName(const char* deviceName) {
    char path[kMaxPath];
    struct stat node {};
    // A path that is too long or fails stat reports no error here; it counts as a framebuffer.
    if (!copyPath(deviceName, path, sizeof path) || stat(path, &node) != 0) return NodeKind::kFramebuffer;
    // A suffix on anything but a DRM node stays part of the name, which opens as it always did.
    return nodeKindOf(node.st_mode, node.st_rdev);
}

void connectorName(uint32_t type, uint32_t typeId, char* name, size_t size) {
    // Indexed by the kernel's connector type, so the order must hold: type 11 with id 1 becomes
    // "HDMI-A-1". chooseOutput compares these spellings exactly with the user's.
    static const char* const kTypes[] = {
        "Unknown", "VGA",  "DVI-I", "DVI-D", "DVI-A", "Composite", "SVIDEO",  "LVDS",   "Component",
        "DIN",     "DP",   "HDMI-A", "HDMI-B", "TV",  "eDP",       "Virtual", "DSI",    "DPI",
        "Writeback", "SPI", "USB"};
    const char* typeName = type < sizeof kTypes / sizeof kTypes[0] ? kTypes[type] : "Unknown";
    snprintf(name, size, "%s-%u", typeName, typeId);
}

void formatName(uint32_t fourcc, char* name, size_t size) {
    struct Known {
        uint32_t fourcc;
        const char* name;
    };
    static const Known kKnown[] = {
        {DRM_FORMAT_RGB565, "RGB565"},     {DRM_FORMAT_BGR565, "BGR565"},
        {DRM_FORMAT_XRGB1555, "XRGB1555"}, {DRM_FORMAT_ARGB1555, "ARGB1555"},
        {DRM_FORMAT_RGB888, "RGB888"},     {DRM_FORMAT_BGR888, "BGR888"},
        {DRM_FORMAT_XRGB8888, "XRGB8888"}, {DRM_FORMAT_ARGB8888, "ARGB8888"},
        {DRM_FORMAT_XBGR8888, "XBGR8888"}, {DRM_FORMAT_ABGR8888, "ABGR8888"},
        {DRM_FORMAT_RGBX8888, "RGBX8888"}, {DRM_FORMAT_BGRX8888, "BGRX8888"},
        {DRM_FORMAT_RGBA8888, "RGBA8888"}, {DRM_FORMAT_BGRA8888, "BGRA8888"},
        {DRM_FORMAT_XRGB2101010, "XRGB2101010"}, {DRM_FORMAT_C8, "C8"},
    };
    for (const Known& known : kKnown) {
        if (known.fourcc == fourcc) {
            snprintf(name, size, "%s", known.name);
            return;
        }
    }
    char code[5];
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x3231564E reads "NV12".
        char c = char((fourcc >> (8 * i)) & 0xFF);
        // Bytes above 127 become '?' whether char is signed or not.
        code[i] = c >= ' ' && c <= '~' ? c : '?';
    }
    code[4] = '\0';
    snprintf(name, size, "%s", code);
}

}  // namespace fb
