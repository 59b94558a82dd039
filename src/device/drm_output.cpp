// What a card is to drive: its resources, the connector the console would drive (or the one
// named), a CRTC free for it and its mode, and whether that CRTC's primary plane takes RGB565.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drm_fourcc.h"

#include "device/drm_shared.h"

namespace fb {
namespace {

constexpr uint32_t kMaxPlanes = 64;
constexpr uint64_t kPrimaryPlane = 1;  // DRM_PLANE_TYPE_PRIMARY, the "type" property's value

struct CardResources {
    uint32_t crtc[kMaxObjects];
    uint32_t connector[kMaxObjects];
    uint32_t crtcCount;
    uint32_t connectorCount;
};

uint32_t atMost(uint32_t count, uint32_t limit) { return count < limit ? count : limit; }

bool readResources(const CardCalls& calls, int fd, CardResources& resources) {
    drm_mode_card_res request{};
    request.crtc_id_ptr = userPointer(resources.crtc);
    request.connector_id_ptr = userPointer(resources.connector);
    request.count_crtcs = kMaxObjects;
    request.count_connectors = kMaxObjects;
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETRESOURCES, &request)) return false;
    resources.crtcCount = atMost(request.count_crtcs, kMaxObjects);
    resources.connectorCount = atMost(request.count_connectors, kMaxObjects);
    return true;
}

// One connector with the modes and encoders it offers, owned until releaseConnector.
struct Connector {
    drm_mode_get_connector info;
    drm_mode_modeinfo* modes;
    uint32_t* encoders;
};

void releaseConnector(Connector& connector) {
    free(connector.modes);
    free(connector.encoders);
    connector.modes = nullptr;
    connector.encoders = nullptr;
}

// Asked twice, the first time for the counts (which also makes the kernel probe the display,
// as it does for a master), and again while a hotplug changed them between the two.
bool readConnector(const CardCalls& calls, int fd, uint32_t id, Connector& connector) {
    connector = Connector{};
    drm_mode_get_connector counts{};
    counts.connector_id = id;
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETCONNECTOR, &counts)) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        releaseConnector(connector);
        connector.modes = static_cast<drm_mode_modeinfo*>(
            calloc(counts.count_modes + 1, sizeof(drm_mode_modeinfo)));
        connector.encoders = static_cast<uint32_t*>(calloc(counts.count_encoders + 1, sizeof(uint32_t)));
        if (connector.modes == nullptr || connector.encoders == nullptr) break;
        drm_mode_get_connector request{};
        request.connector_id = id;
        request.count_modes = counts.count_modes;
        request.count_encoders = counts.count_encoders;
        // A mode count of 0 would probe again; one spare entry keeps it above 0.
        if (request.count_modes == 0) request.count_modes = 1;
        request.modes_ptr = userPointer(connector.modes);
        request.encoders_ptr = userPointer(connector.encoders);
        if (!ask(calls, fd, DRM_IOCTL_MODE_GETCONNECTOR, &request)) break;
        bool fits = request.count_modes <= (counts.count_modes == 0 ? 1 : counts.count_modes) &&
                    request.count_encoders <= counts.count_encoders;
        if (fits) {
            connector.info = request;
            return true;
        }
        counts = request;
    }
    releaseConnector(connector);
    return false;
}

// The kernel's words for a connector's state (drm_mode_get_connector.connection).
constexpr uint32_t kConnected = 1;
constexpr uint32_t kUnknownConnection = 3;

bool hasModes(const Connector& connector) { return connector.info.count_modes > 0; }

bool isConnected(const Connector& connector) {
    return connector.info.connection == kConnected && hasModes(connector);
}

// "unknown" is what a connector says that cannot tell whether a display is there: vc4's
// Composite-1 always does.
bool mayBeConnected(const Connector& connector) {
    return connector.info.connection == kUnknownConnection && hasModes(connector);
}

const char* connectionWords(const Connector& connector) {
    if (isConnected(connector)) return "connected";
    return connector.info.connection == kUnknownConnection ? "state unknown" : "not connected";
}

// Every connector of the card, read once (each read probes the display), in the kernel's order.
struct Connectors {
    Connector item[kMaxObjects];
    char name[kMaxObjects][32];
    uint32_t crtc[kMaxObjects];  // the CRTC its encoder drives now, or 0
    uint32_t count = 0;

    Connectors() = default;
    Connectors(const Connectors&) = delete;
    Connectors& operator=(const Connectors&) = delete;
    ~Connectors() {
        for (uint32_t i = 0; i < count; ++i) releaseConnector(item[i]);
    }
};

uint32_t encoderCrtc(const CardCalls& calls, int fd, uint32_t encoderId) {
    if (encoderId == 0) return 0;
    drm_mode_get_encoder encoder{};
    encoder.encoder_id = encoderId;
    return ask(calls, fd, DRM_IOCTL_MODE_GETENCODER, &encoder) ? encoder.crtc_id : 0;
}

void readConnectors(const CardCalls& calls, int fd, const CardResources& resources, Connectors& connectors) {
    for (uint32_t i = 0; i < resources.connectorCount; ++i) {
        uint32_t at = connectors.count;
        if (!readConnector(calls, fd, resources.connector[i], connectors.item[at])) continue;
        const drm_mode_get_connector& info = connectors.item[at].info;
        connectorName(info.connector_type, info.connector_type_id, connectors.name[at], sizeof connectors.name[at]);
        connectors.crtc[at] = encoderCrtc(calls, fd, info.encoder_id);
        ++connectors.count;
    }
}

// The connectors driven through CRTC now but the one at SKIP, their ids into IDS when given.
uint32_t connectorsOn(const Connectors& connectors, uint32_t crtc, uint32_t skip, uint32_t* ids) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < connectors.count; ++i) {
        if (i == skip || connectors.crtc[i] != crtc) continue;
        if (ids != nullptr) ids[count] = connectors.item[i].info.connector_id;
        ++count;
    }
    return count;
}

// The CRTC the connector's encoder drives now, or else the first one of its encoders can that
// no other connector is driven through (taking that one would switch the other display off).
uint32_t crtcFor(const CardCalls& calls, int fd, const Connectors& connectors, uint32_t at,
                 const CardResources& resources) {
    if (connectors.crtc[at] != 0) return connectors.crtc[at];
    const Connector& connector = connectors.item[at];
    for (uint32_t e = 0; e < connector.info.count_encoders; ++e) {
        drm_mode_get_encoder encoder{};
        encoder.encoder_id = connector.encoders[e];
        if (!ask(calls, fd, DRM_IOCTL_MODE_GETENCODER, &encoder)) continue;
        for (uint32_t c = 0; c < resources.crtcCount; ++c)
            if ((encoder.possible_crtcs & (1u << c)) && connectorsOn(connectors, resources.crtc[c], at, nullptr) == 0)
                return resources.crtc[c];
    }
    return 0;
}

uint32_t crtcIndex(const CardResources& resources, uint32_t crtc) {
    for (uint32_t c = 0; c < resources.crtcCount; ++c)
        if (resources.crtc[c] == crtc) return c;
    return kMaxObjects;
}

// "NAME state" entries for the message that lists a card's connectors.
void listConnectors(const Connectors& connectors, char* list, size_t size) {
    list[0] = '\0';
    for (uint32_t i = 0; i < connectors.count; ++i) {
        size_t used = strlen(list);
        snprintf(list + used, size - used, "%s%s %s", used > 0 ? ", " : "", connectors.name[i],
                 connectionWords(connectors.item[i]));
    }
    if (list[0] == '\0') snprintf(list, size, "none");
}

struct Output {
    uint32_t connector;
    uint32_t crtc;
    drm_mode_modeinfo mode;
};

// The mode the console runs when the connector is driven now: what its CRTC shows.
bool currentMode(const CardCalls& calls, int fd, uint32_t crtc, drm_mode_modeinfo& mode) {
    if (crtc == 0) return false;
    drm_mode_crtc current{};
    current.crtc_id = crtc;
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETCRTC, &current) || current.mode_valid == 0) return false;
    mode = current.mode;
    return true;
}

// The user's mode (video= on the kernel's command line, which the console takes too), then the
// one the connector's CRTC runs now, then the display's preferred one, then its first.
drm_mode_modeinfo chooseMode(const CardCalls& calls, int fd, const Connector& connector, uint32_t drivenCrtc) {
    for (uint32_t i = 0; i < connector.info.count_modes; ++i)
        if (connector.modes[i].type & DRM_MODE_TYPE_USERDEF) return connector.modes[i];
    drm_mode_modeinfo mode{};
    if (currentMode(calls, fd, drivenCrtc, mode)) return mode;
    for (uint32_t i = 0; i < connector.info.count_modes; ++i)
        if (connector.modes[i].type & DRM_MODE_TYPE_PREFERRED) return connector.modes[i];
    return connector.modes[0];
}

// The first connected connector with a CRTC free for it; where none is connected, the first
// whose state is unknown, as the kernel's console chooses. A connector named after the path is
// taken when connected or unknown. Prints why none fits.
bool chooseOutput(const CardCalls& calls, int fd, const char* deviceName, const CardResources& resources,
                  const Connectors& connectors, Output& output) {
    const char* colon = connectorSuffix(deviceName);
    const char* wanted = colon != nullptr ? colon + 1 : nullptr;
    bool named = false, displayWithoutCrtc = false;
    for (int pass = 0; pass < 2 && output.crtc == 0; ++pass) {
        for (uint32_t i = 0; i < connectors.count && output.crtc == 0; ++i) {
            const Connector& connector = connectors.item[i];
            bool isWanted = wanted == nullptr || strcmp(connectors.name[i], wanted) == 0;
            named |= wanted != nullptr && isWanted;
            bool usable = pass == 0 ? isConnected(connector) : mayBeConnected(connector);
            if (!isWanted || !usable) continue;
            output.crtc = crtcFor(calls, fd, connectors, i, resources);
            if (output.crtc == 0) {
                displayWithoutCrtc = true;
                continue;
            }
            output.connector = connector.info.connector_id;
            output.mode = chooseMode(calls, fd, connector, connectors.crtc[i]);
        }
    }
    if (output.crtc != 0) return true;
    char list[512];
    listConnectors(connectors, list, sizeof list);
    if (wanted != nullptr && !named) {
        printf("Error: the card has no connector named %s (its connectors: %s). Name one of them "
               "after the card's path, as in /dev/dri/card0:HDMI-A-1. %s\n",
               wanted, list, deviceName);
    } else if (displayWithoutCrtc) {
        printf("Error: no CRTC is free to drive the connected display (connectors: %s). %s\n", list,
               deviceName);
    } else {
        printf("Error: no display is connected to the card (connectors: %s). Connect one, or "
               "name a connected connector after the card's path, as in /dev/dri/card0:HDMI-A-1. "
               "%s\n",
               list, deviceName);
    }
    return false;
}

// The value of the plane's "type" property, or 0 when it cannot be read.
uint64_t planeType(const CardCalls& calls, int fd, uint32_t plane) {
    uint32_t ids[kMaxObjects];
    uint64_t values[kMaxObjects];
    drm_mode_obj_get_properties properties{};
    properties.obj_id = plane;
    properties.obj_type = DRM_MODE_OBJECT_PLANE;
    properties.count_props = kMaxObjects;
    properties.props_ptr = userPointer(ids);
    properties.prop_values_ptr = userPointer(values);
    if (!ask(calls, fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &properties)) return 0;
    for (uint32_t i = 0; i < atMost(properties.count_props, kMaxObjects); ++i) {
        drm_mode_get_property property{};
        property.prop_id = ids[i];
        if (ask(calls, fd, DRM_IOCTL_MODE_GETPROPERTY, &property) &&
            strncmp(property.name, "type", sizeof property.name) == 0)
            return values[i];
    }
    return 0;
}

// The plane that scans the CRTC out: the primary plane on it now; else a primary plane it may
// use that no other CRTC shows, one made for it alone first (the kernel gives each CRTC a primary
// plane of its own, and that is the one a mode set uses); else, where no plane tells its type,
// the first plane it may use. 0 when the card lists none for it.
uint32_t primaryPlaneOf(const CardCalls& calls, int fd, uint32_t crtc, uint32_t crtcBit) {
    uint32_t planes[kMaxPlanes];
    drm_mode_get_plane_res resources{};
    resources.count_planes = kMaxPlanes;
    resources.plane_id_ptr = userPointer(planes);
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &resources)) return 0;
    uint32_t anyPlane = 0, ownPrimary = 0, freePrimary = 0;
    for (uint32_t i = 0; i < atMost(resources.count_planes, kMaxPlanes); ++i) {
        drm_mode_get_plane plane{};
        plane.plane_id = planes[i];
        if (!ask(calls, fd, DRM_IOCTL_MODE_GETPLANE, &plane) || !(plane.possible_crtcs & crtcBit))
            continue;
        if (anyPlane == 0) anyPlane = planes[i];
        if (planeType(calls, fd, planes[i]) != kPrimaryPlane) continue;
        if (plane.crtc_id == crtc) return planes[i];
        if (plane.crtc_id != 0) continue;
        if (plane.possible_crtcs == crtcBit && ownPrimary == 0) ownPrimary = planes[i];
        if (freePrimary == 0) freePrimary = planes[i];
    }
    if (ownPrimary != 0) return ownPrimary;
    return freePrimary != 0 ? freePrimary : anyPlane;
}

// The formats of the plane that scans out the CRTC. Owned by the caller; null when the card lists
// no plane for it, in which case the buffer's own creation decides.
uint32_t* primaryPlaneFormats(const CardCalls& calls, int fd, uint32_t crtc, uint32_t crtcBit, uint32_t& count) {
    count = 0;
    uint32_t chosen = primaryPlaneOf(calls, fd, crtc, crtcBit);
    if (chosen == 0) return nullptr;
    drm_mode_get_plane plane{};
    plane.plane_id = chosen;
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETPLANE, &plane)) return nullptr;
    auto* formats = static_cast<uint32_t*>(calloc(plane.count_format_types + 1, sizeof(uint32_t)));
    if (formats == nullptr) return nullptr;
    uint32_t capacity = plane.count_format_types;
    plane.format_type_ptr = userPointer(formats);
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETPLANE, &plane) || plane.count_format_types > capacity) {
        free(formats);
        return nullptr;
    }
    count = plane.count_format_types;
    return formats;
}

static_assert(Rgb565::kDrmFourcc == DRM_FORMAT_RGB565, "the fourcc of the 5-6-5 words the pass writes");

// Refuses a plane without RGB565, naming what it offers.
bool planeTakesRgb565(const CardCalls& calls, int fd, const CardResources& resources,
                      const Output& output, const char* deviceName) {
    uint32_t index = crtcIndex(resources, output.crtc);
    if (index >= kMaxObjects) return true;
    uint32_t count = 0;
    uint32_t* formats = primaryPlaneFormats(calls, fd, output.crtc, 1u << index, count);
    if (formats == nullptr) return true;
    bool found = false;
    char offered[512] = "";
    for (uint32_t i = 0; i < count; ++i) {
        found |= formats[i] == Rgb565::kDrmFourcc;
        char name[16];
        formatName(formats[i], name, sizeof name);
        size_t used = strlen(offered);
        snprintf(offered + used, sizeof offered - used, "%s%s", used > 0 ? ", " : "", name);
    }
    free(formats);
    if (!found) {
        printf("Error: the display takes no RGB565 pixels, the only form this library writes; it "
               "offers %s. Use a display or driver that offers RGB565. %s\n",
               count > 0 ? offered : "no format", deviceName);
    }
    return found;
}

void saveCrtc(DeviceRecord& record, const CardCalls& calls, const Connectors& connectors) {
    auto* saved = static_cast<SavedCrtc*>(calloc(1, sizeof(SavedCrtc)));
    if (saved == nullptr) return;
    saved->crtc.crtc_id = record.card.crtc;
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_GETCRTC, &saved->crtc)) {
        free(saved);
        return;
    }
    saved->crtc.count_connectors = connectorsOn(connectors, record.card.crtc, kMaxObjects, saved->connectors);
    record.card.console = saved;
}

}  // namespace

OpenError chooseCardOutput(DeviceRecord& record, const CardCalls& calls, drm_mode_modeinfo& mode) {
    int fd = record.fd;
    drm_set_client_cap universalPlanes{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    ask(calls, fd, DRM_IOCTL_SET_CLIENT_CAP, &universalPlanes);
    CardResources resources{};
    if (!readResources(calls, fd, resources)) {
        printf("Error reading the card's display resources: it sets no modes. %s\n", record.deviceName);
        return kCardNoModes;
    }
    Output output{};
    {
        Connectors connectors;
        readConnectors(calls, fd, resources, connectors);
        if (!chooseOutput(calls, fd, record.deviceName, resources, connectors, output)) return kCardNoDisplay;
        record.card.connector = output.connector;
        record.card.crtc = output.crtc;
        saveCrtc(record, calls, connectors);
    }
    if (!planeTakesRgb565(calls, fd, resources, output, record.deviceName)) return kCardNoRgb565;
    mode = output.mode;
    return kOpenOk;
}

}  // namespace fb
