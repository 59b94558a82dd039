#include "device/drm_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

// The kernel's UAPI headers (drm/ of linux-libc-dev or of libdrm-dev, headers only).
#include "drm.h"
#include "drm_fourcc.h"
#include "drm_mode.h"

#include "frame/frame.h"

// The thread of a one-buffer card that sends its DIRTYFB while the program draws on: a panel
// driver's DIRTYFB returns once the clip is on the bus (38 ms for a 320x240 frame at 32 MHz).
// It touches only what markDirty does (the failure state and the damage not shown), and only
// while a send is pending: every other reader of those waits for the send first. Global, as
// the record names it.
struct CardSender {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool pending;   // a clip handed over and not yet sent; guarded by lock
    bool stopping;  // close asked the thread to end; guarded by lock
    DeviceRecord* record;
    const fb::CardCalls* calls;  // the table of the send pending
};

// The CRTC as the console left it, to be set again at close: with the console's framebuffer, its
// mode and position and the connectors it drove, so that the display comes back though another
// descriptor of the card stays open (the kernel restores its console only at the last close).
// Global, as the record names it.
struct SavedCrtc {
    drm_mode_crtc crtc;
    uint32_t connectors[32];  // as many as the card's connectors read (kMaxObjects)
    bool taken;               // our buffer was set on the CRTC: set the saved state back at close
};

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
static_assert(sizeof SavedCrtc::connectors == kMaxObjects * sizeof(uint32_t), "a saved CRTC holds every connector");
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

bool crtcDrivenByAnother(const Connectors& connectors, uint32_t self, uint32_t crtc) {
    for (uint32_t i = 0; i < connectors.count; ++i)
        if (i != self && connectors.crtc[i] == crtc) return true;
    return false;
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
            if ((encoder.possible_crtcs & (1u << c)) && !crtcDrivenByAnother(connectors, at, resources.crtc[c]))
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

// One dumb buffer of the mode's size at 16 bpp, mapped and added as an RGB565 framebuffer.
// Leaves what it got in the record's slot, for closeCard to give back on failure too.
enum class BufferStep { kDone, kCannotCreate, kCannotMap, kCannotAdd };

BufferStep createBuffer(DeviceRecord& record, const CardCalls& calls, uint32_t slot, bool announce) {
    drm_mode_create_dumb create{};
    create.width = uint32_t(record.width);
    create.height = uint32_t(record.height);
    create.bpp = Rgb565::kBitsPerPixel;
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
    add.pixel_format = Rgb565::kDrmFourcc;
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

// A second buffer for page flips; without one the card draws into the buffer on screen, and says
// so: frames may tear there.
void addBackBuffer(DeviceRecord& record, const CardCalls& calls) {
    if (createBuffer(record, calls, 1, false) != BufferStep::kDone) {
        fprintf(stderr,
                "Warning: the card cannot make a second buffer (%s): frames are drawn into the "
                "buffer on screen and may tear. %s\n",
                strerror(errno), record.deviceName);
        return;
    }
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

// INTO takes in the box FROM.
void joinBox(int32_t* into, const int32_t* from) {
    if (boxEmpty(from)) return;
    if (boxEmpty(into)) {
        memcpy(into, from, 4 * sizeof(int32_t));
        return;
    }
    into[0] = from[0] < into[0] ? from[0] : into[0];
    into[1] = from[1] < into[1] ? from[1] : into[1];
    into[2] = from[2] > into[2] ? from[2] : into[2];
    into[3] = from[3] > into[3] ? from[3] : into[3];
}

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads the card's events until the pending flip's own completion comes, for BUDGET ms at
// most; a signal does not end the wait. Completions of other flips (none is queued while one is
// pending, but a tag keeps a late one from ever being taken for the next) are passed over.
// Returns whether the flip is done; a flip whose event is late stays pending.
bool waitForFlip(DeviceRecord& record, const CardCalls& calls, int budgetMs) {
    int64_t deadline = monotonicMs() + budgetMs;
    while (record.cardFlipPending != 0) {
        int64_t left = deadline - monotonicMs();
        pollfd ready{record.fd, POLLIN, 0};
        int answer = calls.poll(&ready, 1, left > 0 ? int(left) : 0);
        if (answer < 0 && errno == EINTR) {
            if (left <= 0) return false;
            continue;
        }
        if (answer <= 0) return false;
        alignas(8) char events[1024];
        ssize_t length = calls.read(record.fd, events, sizeof events);
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (length <= 0) return false;
        if (walkCardEvents(events, size_t(length), record.cardFlipPending).flipDone) record.cardFlipPending = 0;
    }
    return true;
}


void saveCrtc(DeviceRecord& record, const CardCalls& calls, const Connectors& connectors) {
    auto* saved = static_cast<SavedCrtc*>(calloc(1, sizeof(SavedCrtc)));
    if (saved == nullptr) return;
    saved->crtc.crtc_id = record.cardCrtc;
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_GETCRTC, &saved->crtc)) {
        free(saved);
        return;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < connectors.count; ++i)
        if (connectors.crtc[i] == record.cardCrtc) saved->connectors[count++] = connectors.item[i].info.connector_id;
    saved->crtc.count_connectors = count;
    record.cardConsole = saved;
}

// Sets the saved CRTC again: the console's framebuffer, or the CRTC off as it was.
void restoreCrtc(DeviceRecord& record, const CardCalls& calls) {
    SavedCrtc* saved = record.cardConsole;
    if (saved == nullptr || !saved->taken) return;
    drm_mode_crtc crtc = saved->crtc;
    bool wasOn = crtc.fb_id != 0 && crtc.mode_valid != 0 && crtc.count_connectors > 0;
    if (!wasOn) {
        crtc.fb_id = 0;
        crtc.mode_valid = 0;
        crtc.count_connectors = 0;
    }
    crtc.set_connectors_ptr = userPointer(saved->connectors);
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_SETCRTC, &crtc) && errno != ENODEV) {
        fprintf(stderr,
                "Warning: the card's display could not be given back to the console (%s); it comes "
                "back when the card's last descriptor closes. %s\n",
                strerror(errno), record.deviceName);
    }
}

// Says once what keeps frames from the display, for as long as the same error lasts.
void sayFailure(DeviceRecord& record, const char* step, int error) {
    if (record.cardFailing == error) return;
    record.cardFailing = error;
    fprintf(stderr, "Error: the card did not show a frame (%s: %s); later frames are tried again. %s\n",
            step, strerror(error), record.deviceName);
}

void sayShown(DeviceRecord& record) {
    if (record.cardFailing == 0) return;
    record.cardFailing = 0;
    fprintf(stderr, "The card shows frames again. %s\n", record.deviceName);
}

// ENODEV: the card's device went away (an unbound or unplugged panel); it never comes back on
// this descriptor, so no call is made on it again.
bool sayGone(DeviceRecord& record, int error) {
    if (error != ENODEV) return false;
    if (record.cardGone == 0)
        fprintf(stderr, "Error: the card is gone (%s): frames are not shown any more. %s\n", strerror(error),
                record.deviceName);
    record.cardGone = 1;
    return true;
}

// Answers that cannot change while the card is open: the driver does not do what was asked.
bool refusedForGood(int error) { return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == ENOENT; }

// How many times a refused flip is tried again after waiting for the flip before it.
constexpr int kFlipAttempts = 3;

void flipFrame(DeviceRecord& record, const CardCalls& calls) {
    uint32_t drawn = record.cardDrawn;
    int error = 0;
    for (int attempt = 0; attempt < kFlipAttempts; ++attempt) {
        drm_mode_crtc_page_flip flip{};
        flip.crtc_id = record.cardCrtc;
        flip.fb_id = record.cardFramebuffer[drawn];
        flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
        flip.user_data = record.cardFlipsQueued + 1;
        if (ask(calls, record.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)) {
            record.cardFlipPending = record.cardFlipsQueued = flip.user_data;
            // The buffer drawn next was last drawn before this frame and the refused ones.
            joinBox(record.unshownDamage, record.damage);
            memcpy(record.undrawnDamage, record.unshownDamage, sizeof record.undrawnDamage);
            setBox(record.unshownDamage, ChangedBox{0, 0, 0, 0});
            record.cardDrawn = drawn ^ 1;
            record.mapping = record.cardMapping[record.cardDrawn];
            sayShown(record);
            return;
        }
        error = errno;
        // The kernel still holds the flip before (its vertical blank is late): wait for its
        // event, then queue this one.
        if (error != EBUSY || record.cardFlipPending == 0) break;
        waitForFlip(record, calls, kFlipWaitMs);
    }
    if (sayGone(record, error)) return;
    if (refusedForGood(error)) {
        // A driver that flips no buffer: the one just drawn is shown as it is and stays the only
        // one drawn from now on.
        fprintf(stderr,
                "Warning: the card refuses page flips (%s): frames are drawn into the buffer on "
                "screen from now on and may tear. %s\n",
                strerror(error), record.deviceName);
        record.cardBuffers = 1;
        if (setCrtc(record, calls, drawn, nullptr)) {
            setBox(record.unshownDamage, ChangedBox{0, 0, 0, 0});
        } else if (!sayGone(record, errno)) {
            joinBox(record.unshownDamage, record.damage);
            sayFailure(record, "SETCRTC", errno);
        }
        return;
    }
    // Not shown: the buffer drawn stays the one drawn, and the one on screen lacks this frame too.
    joinBox(record.unshownDamage, record.damage);
    sayFailure(record, "PAGE_FLIP", error);
}

void markDirty(DeviceRecord& record, const CardCalls& calls) {
    if (record.cardDirtyRefused != 0) return;
    int32_t box[4];
    memcpy(box, record.damage, sizeof box);
    joinBox(box, record.unshownDamage);
    drm_clip_rect clip{uint16_t(box[0]), uint16_t(box[1]), uint16_t(box[2]), uint16_t(box[3])};
    drm_mode_fb_dirty_cmd dirty{};
    dirty.fb_id = record.cardFramebuffer[record.cardDrawn];
    dirty.num_clips = 1;
    dirty.clips_ptr = userPointer(&clip);
    if (ask(calls, record.fd, DRM_IOCTL_MODE_DIRTYFB, &dirty)) {
        setBox(record.unshownDamage, ChangedBox{0, 0, 0, 0});
        sayShown(record);
        return;
    }
    int error = errno;
    if (sayGone(record, error)) return;
    if (refusedForGood(error)) {
        record.cardDirtyRefused = 1;
        // Drivers that scan the buffer out directly (vc4) have no dirty step and say so: normal.
        if (error != ENOSYS)
            fprintf(stderr,
                    "Warning: the card refuses to be told what changed (DIRTYFB: %s); it is not "
                    "asked again, and its display may show frames late or not at all. %s\n",
                    strerror(error), record.deviceName);
        return;
    }
    // Another program took the card (EACCES), or the transfer failed: what the display lacks is
    // sent with the next frame.
    memcpy(record.unshownDamage, box, sizeof box);
    sayFailure(record, "DIRTYFB", error);
}

void* sendClips(void* argument) {
    CardSender& sender = *static_cast<CardSender*>(argument);
    pthread_mutex_lock(&sender.lock);
    for (;;) {
        while (!sender.pending && !sender.stopping) pthread_cond_wait(&sender.changed, &sender.lock);
        if (!sender.pending) break;
        pthread_mutex_unlock(&sender.lock);
        markDirty(*sender.record, *sender.calls);
        pthread_mutex_lock(&sender.lock);
        sender.pending = false;
        pthread_cond_broadcast(&sender.changed);
    }
    pthread_mutex_unlock(&sender.lock);
    return nullptr;
}

bool sendsInline() {
    const char* value = getenv(kSendInlineVariable);
    return value != nullptr && strcmp(value, "1") == 0;
}

// Without a thread (none could be made, or the variable asks so) the card sends inside update.
void startSender(DeviceRecord& record) {
    if (sendsInline()) return;
    auto* sender = static_cast<CardSender*>(calloc(1, sizeof(CardSender)));
    if (sender == nullptr) return;
    sender->record = &record;
    if (pthread_mutex_init(&sender->lock, nullptr) != 0) {
        free(sender);
        return;
    }
    if (pthread_cond_init(&sender->changed, nullptr) != 0) {
        pthread_mutex_destroy(&sender->lock);
        free(sender);
        return;
    }
    // Every signal blocked in the thread: the JVM's signals go to its own threads, never to
    // one it does not know.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int started = pthread_create(&sender->thread, nullptr, sendClips, sender);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        pthread_cond_destroy(&sender->changed);
        pthread_mutex_destroy(&sender->lock);
        free(sender);
        return;
    }
    record.cardSender = sender;
}

// Sends what is pending, ends the thread and frees it: before anything of the card is let go.
void stopSender(DeviceRecord& record) {
    CardSender* sender = record.cardSender;
    if (sender == nullptr) return;
    pthread_mutex_lock(&sender->lock);
    sender->stopping = true;
    pthread_cond_broadcast(&sender->changed);
    pthread_mutex_unlock(&sender->lock);
    pthread_join(sender->thread, nullptr);
    pthread_cond_destroy(&sender->changed);
    pthread_mutex_destroy(&sender->lock);
    free(sender);
    record.cardSender = nullptr;
}

}  // namespace

void awaitCardSent(DeviceRecord& record) {
    CardSender* sender = record.cardSender;
    if (sender == nullptr) return;
    pthread_mutex_lock(&sender->lock);
    while (sender->pending) pthread_cond_wait(&sender->changed, &sender->lock);
    pthread_mutex_unlock(&sender->lock);
}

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

CardEvents walkCardEvents(const void* events, size_t length, uint64_t awaited) {
    CardEvents walk{false, 0, false};
    const char* bytes = static_cast<const char*>(events);
    size_t at = 0;
    while (at < length) {
        drm_event event;
        if (length - at < sizeof event) {
            walk.malformed = true;
            break;
        }
        memcpy(&event, bytes + at, sizeof event);
        if (event.length < sizeof event || event.length > length - at) {
            walk.malformed = true;
            break;
        }
        if (event.type == DRM_EVENT_FLIP_COMPLETE && event.length >= sizeof(drm_event_vblank)) {
            drm_event_vblank flip;
            memcpy(&flip, bytes + at, sizeof flip);
            ++walk.flips;
            walk.flipDone |= awaited != 0 && flip.user_data == awaited;
        }
        at += event.length;
    }
    return walk;
}

OpenError openCard(DeviceRecord& record, const CardCalls& calls) {
    char path[kMaxPath];
    int fd = copyPath(record.deviceName, path, sizeof path) ? calls.open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd <= 0) {
        // Descriptor 0 marks a record without a device, so such a card cannot be kept.
        if (fd == 0) calls.close(fd);
        printf("Error: cannot open framebuffer device. %s\n", record.deviceName);
        return kCardCannotOpen;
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
        return failCard(record, calls, kCardMasterRefused);
    }
    printf("The framebuffer device %s was opened successfully.\n", record.deviceName);

    drm_set_client_cap universalPlanes{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    ask(calls, fd, DRM_IOCTL_SET_CLIENT_CAP, &universalPlanes);
    CardResources resources{};
    if (!readResources(calls, fd, resources)) {
        printf("Error reading the card's display resources: it sets no modes. %s\n", record.deviceName);
        return failCard(record, calls, kCardNoModes);
    }
    Output output{};
    {
        Connectors connectors;
        readConnectors(calls, fd, resources, connectors);
        if (!chooseOutput(calls, fd, record.deviceName, resources, connectors, output))
            return failCard(record, calls, kCardNoDisplay);
        record.cardConnector = output.connector;
        record.cardCrtc = output.crtc;
        saveCrtc(record, calls, connectors);
    }
    if (!planeTakesRgb565(calls, fd, resources, output, record.deviceName))
        return failCard(record, calls, kCardNoRgb565);

    record.width = output.mode.hdisplay;
    record.height = output.mode.vdisplay;
    record.bitsPerPixel = 16;
    if (!frameSizeFits(record.width, record.height)) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return failCard(record, calls, kCardNoMemory);
    }
    size_t pixels = size_t(record.width) * size_t(record.height);
    record.lastFrame = static_cast<uint32_t*>(calloc(pixels > 0 ? pixels : 1, sizeof(uint32_t)));
    if (record.lastFrame == nullptr) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return failCard(record, calls, kCardNoMemory);
    }
    switch (createBuffer(record, calls, 0, true)) {
    case BufferStep::kDone:
        break;
    case BufferStep::kCannotCreate:
        printf("Error: the card cannot create a %dx%d buffer of 16 bpp. %s\n", record.width,
               record.height, record.deviceName);
        return failCard(record, calls, kCardNoBuffer);
    case BufferStep::kCannotMap:
        puts("Failed to mmap.");
        return failCard(record, calls, kCardNoBuffer);
    case BufferStep::kCannotAdd:
        printf("Error: the card refuses an RGB565 framebuffer of %dx%d (%s). %s\n", record.width,
               record.height, strerror(errno), record.deviceName);
        return failCard(record, calls, kCardNoBuffer);
    }
    record.cardBuffers = 1;
    record.mapping = record.cardMapping[0];
    takeScreenAsLastFrame(record);
    if (!setCrtc(record, calls, 0, &output.mode)) {
        printf("Error: the card cannot show the buffer on its display (%s). %s\n", strerror(errno),
               record.deviceName);
        return failCard(record, calls, kCardNoBuffer);
    }
    if (record.cardConsole != nullptr) record.cardConsole->taken = true;
    if (forcedPageFlips() || crtcHasVblank(record, calls)) addBackBuffer(record, calls);
    if (record.cardBuffers == 1) startSender(record);
    return kOpenOk;
}

void closeCard(DeviceRecord& record, const CardCalls& calls) {
    stopSender(record);
    if (record.fd <= 0) return;
    if (record.cardGone == 0) {
        // The console's framebuffer goes back on the CRTC before ours are removed: removing the
        // one on screen would switch the CRTC off.
        if (record.cardFlipPending != 0) waitForFlip(record, calls, kFlipWaitMs);
        restoreCrtc(record, calls);
    }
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
    free(record.cardConsole);
    record.cardConsole = nullptr;
    record.fd = 0;
    record.mapping = nullptr;
    record.mapLength = 0;
    record.rowStride = 0;
    record.card = 0;
    record.cardCrtc = record.cardConnector = record.cardBuffers = record.cardDrawn = 0;
    memset(record.cardFramebuffer, 0, sizeof record.cardFramebuffer);
    memset(record.cardDumbHandle, 0, sizeof record.cardDumbHandle);
    memset(record.cardMapping, 0, sizeof record.cardMapping);
    record.cardFlipPending = record.cardFlipsQueued = 0;
    record.cardDirtyRefused = record.cardGone = record.cardFailing = 0;
    memset(record.damage, 0, sizeof record.damage);
    memset(record.undrawnDamage, 0, sizeof record.undrawnDamage);
    memset(record.unshownDamage, 0, sizeof record.unshownDamage);
}

void prepareCardFrame(DeviceRecord& record, const CardCalls& calls) {
    // The pass writes the buffer the driver may still be sending from.
    awaitCardSent(record);
    if (record.cardBuffers < 2 || record.cardGone != 0) return;
    // A flip whose event is late stays pending: the flip of this frame then waits for it.
    if (record.cardFlipPending != 0) waitForFlip(record, calls, kFlipWaitMs);
    if (boxEmpty(record.undrawnDamage)) return;
    // From the last frame rather than the buffer on screen: scanout memory is often
    // write-combined, slow to read.
    size_t width = size_t(record.width);
    for (int32_t y = record.undrawnDamage[1]; y < record.undrawnDamage[3]; ++y) {
        const uint32_t* from = record.lastFrame + size_t(y) * width;
        uint8_t* row = record.mapping + size_t(y) * record.rowStride;
        for (int32_t x = record.undrawnDamage[0]; x < record.undrawnDamage[2]; ++x) {
            Rgb565::Word word = Rgb565::word(from[x]);
            memcpy(row + 2 * size_t(x), &word, sizeof word);
        }
    }
    setBox(record.undrawnDamage, ChangedBox{0, 0, 0, 0});
}


bool updateCardFrame(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass) {
    setBox(record.damage, ChangedBox{0, 0, 0, 0});
    if (record.lastFrame == nullptr || record.mapping == nullptr || pixels == nullptr || record.width <= 0)
        return false;
    if (record.bitsPerPixel != Rgb565::kBitsPerPixel) {
        // A depth the pass does not draw: the whole frame counts as changed.
        bool changed = updateFrameWith(record, pixels, count, pass);
        if (changed) setBox(record.damage, ChangedBox{0, 0, record.width, record.height});
        return changed;
    }
    // The pass notes the box from the lane masks of the blocks it writes: one pass over the
    // frame, whose unchanged blocks cost what they cost an fbdev node's update.
    ChangedArea area{};
    bool changed = updateFrameNotingArea(record, pixels, count, pass, area);
    if (area.right > area.left)
        setBox(record.damage, ChangedBox{int32_t(area.left), int32_t(area.top), int32_t(area.right),
                                         int32_t(area.bottom)});
    return changed;
}

void showCardFrame(DeviceRecord& record, const CardCalls& calls) {
    awaitCardSent(record);
    if (record.fd <= 0 || record.cardGone != 0 || boxEmpty(record.damage)) return;
    if (record.cardBuffers == 2) {
        flipFrame(record, calls);
    } else if (CardSender* sender = record.cardSender) {
        pthread_mutex_lock(&sender->lock);
        sender->calls = &calls;
        sender->pending = true;
        pthread_cond_broadcast(&sender->changed);
        pthread_mutex_unlock(&sender->lock);
    } else {
        markDirty(record, calls);
    }
}

}  // namespace fb
