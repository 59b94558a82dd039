#include "drm_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The kernel's UAPI headers (drm/ of linux-libc-dev or of libdrm-dev, headers only).
#include "drm.h"
#include "drm_fourcc.h"
#include "drm_mode.h"

#include "frame.h"
#include "frame_builds.h"

namespace fb {
namespace {

// DRM ioctls are restarted after a signal or a busy answer, as every DRM client does.
int systemIoctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

int systemOpen(const char* path, int flags) { return ::open(path, flags); }
int systemClose(int fd) { return ::close(fd); }
void* systemMmap(void* address, size_t length, int protection, int flags, int fd, uint64_t offset) {
    return ::mmap64(address, length, protection, flags, fd, off64_t(offset));
}
int systemMunmap(void* address, size_t length) { return ::munmap(address, length); }
int systemPoll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
ssize_t systemRead(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }

constexpr CardCalls kSystemCalls{systemOpen,   systemClose, systemIoctl, systemMmap,
                                 systemMunmap, systemPoll,  systemRead};

// More CRTCs, encoders, connectors or planes than any card has; the kernel fills what fits.
constexpr uint32_t kMaxObjects = 32;
constexpr uint32_t kMaxPlanes = 64;
constexpr size_t kMaxPath = 4096;
constexpr uint64_t kPrimaryPlane = 1;  // DRM_PLANE_TYPE_PRIMARY, the "type" property's value

template <class T>
uint64_t userPointer(T* pointer) {
    return uint64_t(uintptr_t(pointer));
}

bool ask(const CardCalls& calls, int fd, unsigned long request, void* argument) {
    return calls.ioctl(fd, request, argument) == 0;
}

// The path part of NAME: everything before a ":CONNECTOR" that follows its last "/".
const char* connectorSuffix(const char* name) {
    const char* slash = strrchr(name, '/');
    const char* colon = strchr(slash != nullptr ? slash : name, ':');
    return colon;
}

bool copyPath(const char* name, char* path, size_t size) {
    const char* colon = connectorSuffix(name);
    size_t length = colon != nullptr ? size_t(colon - name) : strlen(name);
    if (length >= size) return false;
    memcpy(path, name, length);
    path[length] = '\0';
    return true;
}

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

bool isConnected(const Connector& connector) {
    return connector.info.connection == 1 && connector.info.count_modes > 0;
}

const drm_mode_modeinfo& preferredMode(const Connector& connector) {
    for (uint32_t i = 0; i < connector.info.count_modes; ++i)
        if (connector.modes[i].type & DRM_MODE_TYPE_PREFERRED) return connector.modes[i];
    return connector.modes[0];
}

// The CRTC the connector's encoder drives now, or else the first one one of its encoders can.
uint32_t crtcFor(const CardCalls& calls, int fd, const Connector& connector,
                 const CardResources& resources) {
    if (connector.info.encoder_id != 0) {
        drm_mode_get_encoder encoder{};
        encoder.encoder_id = connector.info.encoder_id;
        if (ask(calls, fd, DRM_IOCTL_MODE_GETENCODER, &encoder) && encoder.crtc_id != 0)
            return encoder.crtc_id;
    }
    for (uint32_t e = 0; e < connector.info.count_encoders; ++e) {
        drm_mode_get_encoder encoder{};
        encoder.encoder_id = connector.encoders[e];
        if (!ask(calls, fd, DRM_IOCTL_MODE_GETENCODER, &encoder)) continue;
        for (uint32_t c = 0; c < resources.crtcCount; ++c)
            if (encoder.possible_crtcs & (1u << c)) return resources.crtc[c];
    }
    return 0;
}

uint32_t crtcIndex(const CardResources& resources, uint32_t crtc) {
    for (uint32_t c = 0; c < resources.crtcCount; ++c)
        if (resources.crtc[c] == crtc) return c;
    return kMaxObjects;
}

// Appends "NAME state" entries for the message that lists a card's connectors.
void listConnectors(const CardCalls& calls, int fd, const CardResources& resources, char* list,
                    size_t size) {
    list[0] = '\0';
    for (uint32_t i = 0; i < resources.connectorCount; ++i) {
        Connector connector;
        if (!readConnector(calls, fd, resources.connector[i], connector)) continue;
        char name[32];
        connectorName(connector.info.connector_type, connector.info.connector_type_id, name, sizeof name);
        size_t used = strlen(list);
        snprintf(list + used, size - used, "%s%s %s", used > 0 ? ", " : "", name,
                 isConnected(connector) ? "connected" : "not connected");
        releaseConnector(connector);
    }
    if (list[0] == '\0') snprintf(list, size, "none");
}

struct Output {
    uint32_t connector;
    uint32_t crtc;
    drm_mode_modeinfo mode;
};

// The first connected connector with a CRTC, or the one the name asks for; prints why none fits.
bool chooseOutput(const CardCalls& calls, int fd, const char* deviceName,
                  const CardResources& resources, Output& output) {
    const char* colon = connectorSuffix(deviceName);
    const char* wanted = colon != nullptr ? colon + 1 : nullptr;
    bool named = false;
    for (uint32_t i = 0; i < resources.connectorCount; ++i) {
        Connector connector;
        if (!readConnector(calls, fd, resources.connector[i], connector)) continue;
        char name[32];
        connectorName(connector.info.connector_type, connector.info.connector_type_id, name, sizeof name);
        bool isWanted = wanted == nullptr || strcmp(name, wanted) == 0;
        named |= wanted != nullptr && isWanted;
        if (isWanted && isConnected(connector)) {
            output.connector = connector.info.connector_id;
            output.crtc = crtcFor(calls, fd, connector, resources);
            output.mode = preferredMode(connector);
        }
        releaseConnector(connector);
        if (isWanted && output.crtc != 0) return true;
    }
    char list[512];
    listConnectors(calls, fd, resources, list, sizeof list);
    if (wanted != nullptr && !named) {
        printf("Error: the card has no connector named %s (its connectors: %s). Name one of them "
               "after the card's path, as in /dev/dri/card0:HDMI-A-1. %s\n",
               wanted, list, deviceName);
    } else if (output.connector != 0) {
        printf("Error: no CRTC can drive the connected display (connectors: %s). %s\n", list,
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

// The formats of the plane that scans out the CRTC: its primary plane, or the first plane it
// can use when no plane says it is primary. Owned by the caller; null when the card lists no
// plane for it, in which case the buffer's own creation decides.
uint32_t* primaryPlaneFormats(const CardCalls& calls, int fd, uint32_t crtcBit, uint32_t& count) {
    count = 0;
    uint32_t planes[kMaxPlanes];
    drm_mode_get_plane_res resources{};
    resources.count_planes = kMaxPlanes;
    resources.plane_id_ptr = userPointer(planes);
    if (!ask(calls, fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &resources)) return nullptr;
    uint32_t chosen = 0;
    for (uint32_t i = 0; i < atMost(resources.count_planes, kMaxPlanes); ++i) {
        drm_mode_get_plane plane{};
        plane.plane_id = planes[i];
        if (!ask(calls, fd, DRM_IOCTL_MODE_GETPLANE, &plane) || !(plane.possible_crtcs & crtcBit))
            continue;
        if (chosen == 0) chosen = planes[i];
        if (planeType(calls, fd, planes[i]) == kPrimaryPlane) {
            chosen = planes[i];
            break;
        }
    }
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

// Refuses a plane without RGB565, naming what it offers.
bool planeTakesRgb565(const CardCalls& calls, int fd, const CardResources& resources,
                      const Output& output, const char* deviceName) {
    uint32_t index = crtcIndex(resources, output.crtc);
    if (index >= kMaxObjects) return true;
    uint32_t count = 0;
    uint32_t* formats = primaryPlaneFormats(calls, fd, 1u << index, count);
    if (formats == nullptr) return true;
    bool found = false;
    char offered[512] = "";
    for (uint32_t i = 0; i < count; ++i) {
        found |= formats[i] == DRM_FORMAT_RGB565;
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

// One dumb buffer of the mode's size at 16 bpp, mapped and added as an RGB565 framebuffer.
// Leaves what it got in the record's slot, for closeCard to give back on failure too.
enum class BufferStep { kDone, kCannotCreate, kCannotMap, kCannotAdd };

BufferStep createBuffer(DeviceRecord& record, const CardCalls& calls, uint32_t slot, bool announce) {
    drm_mode_create_dumb create{};
    create.width = uint32_t(record.width);
    create.height = uint32_t(record.height);
    create.bpp = 16;
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) || create.size > UINT32_MAX ||
        create.pitch < create.width * 2)
        return BufferStep::kCannotCreate;
    record.cardDumbHandle[slot] = create.handle;
    record.rowStride = create.pitch;
    record.mapLength = uint32_t(create.size);
    if (announce) {
        printf("%dx%d, %d bpp  %ld bytes\n", record.width, record.height, 16, long(create.size));
    }
    drm_mode_map_dumb map{};
    map.handle = create.handle;
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_MAP_DUMB, &map)) return BufferStep::kCannotMap;
    void* mapping = calls.mmap(nullptr, record.mapLength, PROT_READ | PROT_WRITE, MAP_SHARED,
                               record.fd, map.offset);
    if (mapping == MAP_FAILED) return BufferStep::kCannotMap;
    record.cardMapping[slot] = static_cast<uint8_t*>(mapping);

    drm_mode_fb_cmd2 add{};
    add.width = create.width;
    add.height = create.height;
    add.pixel_format = DRM_FORMAT_RGB565;
    add.handles[0] = create.handle;
    add.pitches[0] = create.pitch;
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_ADDFB2, &add)) return BufferStep::kCannotAdd;
    record.cardFramebuffer[slot] = add.fb_id;
    return BufferStep::kDone;
}

bool setCrtc(DeviceRecord& record, const CardCalls& calls, uint32_t slot, const drm_mode_modeinfo* mode) {
    drm_mode_crtc crtc{};
    crtc.crtc_id = record.cardCrtc;
    crtc.fb_id = record.cardFramebuffer[slot];
    crtc.set_connectors_ptr = userPointer(&record.cardConnector);
    crtc.count_connectors = 1;
    if (mode != nullptr) {
        crtc.mode = *mode;
        crtc.mode_valid = 1;
    } else {
        drm_mode_crtc current{};
        current.crtc_id = record.cardCrtc;
        if (!ask(calls, record.fd, DRM_IOCTL_MODE_GETCRTC, &current)) return false;
        crtc.mode = current.mode;
        crtc.mode_valid = current.mode_valid;
    }
    return ask(calls, record.fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
}

bool forcedPageFlips() {
    const char* value = getenv(kForcePageFlipVariable);
    return value != nullptr && strcmp(value, "1") == 0;
}

// Whether the CRTC counts vertical blanks (vc4's do; the tiny and panel drivers have none, and
// answer EOPNOTSUPP): only then does a flip wait for one, and two buffers avoid tearing.
bool crtcHasVblank(const DeviceRecord& record, const CardCalls& calls) {
    drm_crtc_get_sequence sequence{};
    sequence.crtc_id = record.cardCrtc;
    return ask(calls, record.fd, DRM_IOCTL_CRTC_GET_SEQUENCE, &sequence) && sequence.active != 0;
}

// A second buffer for page flips; without one the card keeps drawing into the buffer shown.
void addBackBuffer(DeviceRecord& record, const CardCalls& calls) {
    if (createBuffer(record, calls, 1, false) != BufferStep::kDone) return;
    record.cardBuffers = 2;
    record.cardDrawn = 1;
    record.mapping = record.cardMapping[1];
}

OpenError failCard(DeviceRecord& record, const CardCalls& calls, OpenError error) {
    closeCard(record, calls);
    return error;
}

struct ChangedBox {
    int32_t left, top, right, bottom;
};

void setBox(int32_t* box, const ChangedBox& from) {
    box[0] = from.left;
    box[1] = from.top;
    box[2] = from.right;
    box[3] = from.bottom;
}

bool boxEmpty(const int32_t* box) { return box[2] <= box[0] || box[3] <= box[1]; }

// Reads the card's events until the flip's completion or the bounded wait ends. A lost event
// costs one wait: the flip is then taken as done, and should the kernel still hold it, the
// next flip is refused and the card goes on with one buffer (showCardFrame).
void waitForFlip(DeviceRecord& record, const CardCalls& calls) {
    for (int round = 0; round < 4 && record.cardFlipPending != 0; ++round) {
        pollfd ready{record.fd, POLLIN, 0};
        if (calls.poll(&ready, 1, kFlipWaitMs) <= 0) break;
        alignas(8) char events[1024];
        ssize_t length = calls.read(record.fd, events, sizeof events);
        if (length <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(drm_event)) <= length;) {
            drm_event event;
            memcpy(&event, events + at, sizeof event);
            if (event.type == DRM_EVENT_FLIP_COMPLETE) record.cardFlipPending = 0;
            if (event.length < sizeof event) break;
            at += event.length;
        }
    }
    record.cardFlipPending = 0;
}

}  // namespace

const CardCalls& systemCardCalls() { return kSystemCalls; }

NodeKind nodeKindOf(mode_t mode, dev_t device) {
    if (!S_ISCHR(mode) || major(device) != kDrmMajor) return NodeKind::kFramebuffer;
    return minor(device) < kFirstRenderMinor ? NodeKind::kCard : NodeKind::kRenderNode;
}

NodeKind nodeKindOfName(const char* deviceName) {
    char path[kMaxPath];
    struct stat node {};
    if (!copyPath(deviceName, path, sizeof path) || stat(path, &node) != 0) return NodeKind::kFramebuffer;
    // A suffix on anything but a DRM node stays part of the name, which opens as it always did.
    return nodeKindOf(node.st_mode, node.st_rdev);
}

void connectorName(uint32_t type, uint32_t typeId, char* name, size_t size) {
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
        char c = char((fourcc >> (8 * i)) & 0xFF);
        code[i] = c >= ' ' && c <= '~' ? c : '?';
    }
    code[4] = '\0';
    snprintf(name, size, "%s", code);
}

OpenError openCard(DeviceRecord& record, const CardCalls& calls) {
    char path[kMaxPath];
    int fd = copyPath(record.deviceName, path, sizeof path) ? calls.open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd <= 0) {
        // Descriptor 0 marks a record without a device, so such a card cannot be kept.
        if (fd == 0) calls.close(fd);
        printf("Error: cannot open framebuffer device. %s\n", record.deviceName);
        return kCannotOpen;
    }
    record.fd = fd;
    record.card = 1;
    // The first opener of a card without a master is its master already; asking again tells
    // whether another program (a desktop, say) is.
    if (!ask(calls, fd, DRM_IOCTL_SET_MASTER, nullptr)) {
        printf("Error: another program drives the display as the card's DRM master (a desktop, "
               "or another program drawing on it). Stop that program, or open the display's "
               "/dev/fbN instead. %s\n",
               record.deviceName);
        return failCard(record, calls, kCannotOpen);
    }
    printf("The framebuffer device %s was opened successfully.\n", record.deviceName);

    drm_set_client_cap universalPlanes{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    ask(calls, fd, DRM_IOCTL_SET_CLIENT_CAP, &universalPlanes);
    CardResources resources{};
    if (!readResources(calls, fd, resources)) {
        printf("Error reading the card's display resources: it sets no modes. %s\n", record.deviceName);
        return failCard(record, calls, kNoFixedInfo);
    }
    Output output{};
    if (!chooseOutput(calls, fd, record.deviceName, resources, output))
        return failCard(record, calls, kNoVariableInfo);
    record.cardConnector = output.connector;
    record.cardCrtc = output.crtc;
    if (!planeTakesRgb565(calls, fd, resources, output, record.deviceName))
        return failCard(record, calls, kCannotMap);

    record.width = output.mode.hdisplay;
    record.height = output.mode.vdisplay;
    record.bitsPerPixel = 16;
    if (!frameSizeFits(record.width, record.height)) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return failCard(record, calls, kCannotOpen);
    }
    size_t pixels = size_t(record.width) * size_t(record.height);
    record.lastFrame = static_cast<uint32_t*>(calloc(pixels > 0 ? pixels : 1, sizeof(uint32_t)));
    if (record.lastFrame == nullptr) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return failCard(record, calls, kCannotOpen);
    }
    switch (createBuffer(record, calls, 0, true)) {
    case BufferStep::kDone:
        break;
    case BufferStep::kCannotCreate:
        printf("Error: the card cannot create a %dx%d buffer of 16 bpp. %s\n", record.width,
               record.height, record.deviceName);
        return failCard(record, calls, kCannotMap);
    case BufferStep::kCannotMap:
        puts("Failed to mmap.");
        return failCard(record, calls, kCannotMap);
    case BufferStep::kCannotAdd:
        printf("Error: the card refuses an RGB565 framebuffer of %dx%d (%s). %s\n", record.width,
               record.height, strerror(errno), record.deviceName);
        return failCard(record, calls, kCannotMap);
    }
    record.cardBuffers = 1;
    record.mapping = record.cardMapping[0];
    takeScreenAsLastFrame(record);
    if (!setCrtc(record, calls, 0, &output.mode)) {
        printf("Error: the card cannot show the buffer on its display (%s). %s\n", strerror(errno),
               record.deviceName);
        return failCard(record, calls, kCannotMap);
    }
    if (forcedPageFlips() || crtcHasVblank(record, calls)) addBackBuffer(record, calls);
    return kOpenOk;
}

void closeCard(DeviceRecord& record, const CardCalls& calls) {
    if (record.fd <= 0) return;
    if (record.cardFlipPending != 0) waitForFlip(record, calls);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        if (record.cardFramebuffer[slot] != 0)
            ask(calls, record.fd, DRM_IOCTL_MODE_RMFB, &record.cardFramebuffer[slot]);
        if (record.cardMapping[slot] != nullptr) calls.munmap(record.cardMapping[slot], record.mapLength);
        if (record.cardDumbHandle[slot] != 0) {
            drm_mode_destroy_dumb destroy{record.cardDumbHandle[slot]};
            ask(calls, record.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
        }
    }
    ask(calls, record.fd, DRM_IOCTL_DROP_MASTER, nullptr);
    calls.close(record.fd);
    record.fd = 0;
    record.mapping = nullptr;
    record.mapLength = 0;
    record.rowStride = 0;
    record.card = 0;
    record.cardCrtc = record.cardConnector = record.cardBuffers = record.cardDrawn = 0;
    memset(record.cardFramebuffer, 0, sizeof record.cardFramebuffer);
    memset(record.cardDumbHandle, 0, sizeof record.cardDumbHandle);
    memset(record.cardMapping, 0, sizeof record.cardMapping);
    record.cardFlipPending = record.cardDirtyRefused = 0;
    memset(record.damage, 0, sizeof record.damage);
    memset(record.undrawnDamage, 0, sizeof record.undrawnDamage);
}

void prepareCardFrame(DeviceRecord& record, const CardCalls& calls) {
    if (record.cardBuffers < 2) return;
    if (record.cardFlipPending != 0) waitForFlip(record, calls);
    if (boxEmpty(record.undrawnDamage)) return;
    // From the last frame rather than the buffer on screen: scanout memory is often
    // write-combined, slow to read.
    size_t width = size_t(record.width);
    for (int32_t y = record.undrawnDamage[1]; y < record.undrawnDamage[3]; ++y) {
        const uint32_t* from = record.lastFrame + size_t(y) * width;
        uint8_t* row = record.mapping + size_t(y) * record.rowStride;
        for (int32_t x = record.undrawnDamage[0]; x < record.undrawnDamage[2]; ++x) {
            uint16_t word = toRgb565(from[x]);
            memcpy(row + 2 * size_t(x), &word, sizeof word);
        }
    }
    setBox(record.undrawnDamage, ChangedBox{0, 0, 0, 0});
}


bool updateCardFrame(DeviceRecord& record, const uint32_t* pixels, size_t count,
                     bool (*update)(DeviceRecord&, const uint32_t*, size_t)) {
    setBox(record.damage, ChangedBox{0, 0, 0, 0});
    if (record.lastFrame == nullptr || record.mapping == nullptr || pixels == nullptr || record.width <= 0)
        return false;
    // The library's builds note the box from the lane masks of the blocks they write: one pass
    // over the frame, whose unchanged blocks cost what they cost an fbdev node's update.
    DamagePass* noting = record.bitsPerPixel == 16 ? damagePassOf(update) : nullptr;
    if (noting == nullptr) {
        // Any other pass (none of the library's builds): the whole frame counts as changed.
        bool changed = update(record, pixels, count);
        if (changed) setBox(record.damage, ChangedBox{0, 0, record.width, record.height});
        return changed;
    }
    Damage damage(size_t(record.width));
    bool changed = updateFrameWithDamage(record, pixels, count, noting, damage);
    damage.finish();
    if (damage.any)
        setBox(record.damage, ChangedBox{int32_t(damage.left), int32_t(damage.top), int32_t(damage.right),
                                         int32_t(damage.bottom)});
    return changed;
}

void showCardFrame(DeviceRecord& record, const CardCalls& calls) {
    if (record.fd <= 0 || boxEmpty(record.damage)) return;
    if (record.cardBuffers == 2) {
        uint32_t drawn = record.cardDrawn;
        drm_mode_crtc_page_flip flip{};
        flip.crtc_id = record.cardCrtc;
        flip.fb_id = record.cardFramebuffer[drawn];
        flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
        if (ask(calls, record.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)) {
            record.cardFlipPending = 1;
            memcpy(record.undrawnDamage, record.damage, sizeof record.damage);
            record.cardDrawn = drawn ^ 1;
            record.mapping = record.cardMapping[record.cardDrawn];
            return;
        }
        // A refused flip (a lost event the kernel still waits for, or a driver without flips):
        // the buffer just drawn is shown as it is and stays the only one drawn from now on.
        setCrtc(record, calls, drawn, nullptr);
        record.cardBuffers = 1;
        return;
    }
    if (record.cardDirtyRefused != 0) return;
    drm_clip_rect clip{uint16_t(record.damage[0]), uint16_t(record.damage[1]),
                       uint16_t(record.damage[2]), uint16_t(record.damage[3])};
    drm_mode_fb_dirty_cmd dirty{};
    dirty.fb_id = record.cardFramebuffer[record.cardDrawn];
    dirty.num_clips = 1;
    dirty.clips_ptr = userPointer(&clip);
    // Drivers that scan the buffer out directly (vc4) have no dirty step and say so for good.
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_DIRTYFB, &dirty) && errno == ENOSYS)
        record.cardDirtyRefused = 1;
}

}  // namespace fb
