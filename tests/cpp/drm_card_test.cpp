// A DRM card through the CardCalls seam: a fake driver answers the mode-setting ioctls from a
// small model of connectors, encoders, CRTCs and planes, and counts what the library takes from
// it, so that every refusal can be shown to give all of it back.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include "drm.h"
#include "drm_fourcc.h"
#include "drm_mode.h"

#include "device/drm_device.h"
#include "device/frame_cost.h"
#include "device/sender.h"
#include "frame/frame.h"

namespace {

constexpr uint32_t kConnected = 1, kDisconnected = 2, kUnknown = 3;  // as the kernel says them

struct FakeConnector {
    uint32_t id;
    uint32_t type;
    uint32_t typeId;
    uint32_t connection;
    std::vector<drm_mode_modeinfo> modes;
    uint32_t encoder;      // the one it can use
    uint32_t crtc = 0;     // the CRTC driving it now through that encoder, or 0
};

drm_mode_modeinfo mode(uint16_t width, uint16_t height, bool preferred, uint32_t type = 0) {
    drm_mode_modeinfo info{};
    info.hdisplay = width;
    info.vdisplay = height;
    info.type = type | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    snprintf(info.name, sizeof info.name, "%ux%u", width, height);
    return info;
}

struct FakePlane {
    uint32_t id;
    uint64_t type;  // the "type" property: 0 overlay, 1 primary
    uint32_t possibleCrtcs;
    uint32_t crtc;  // the CRTC it shows on now, or 0
    std::vector<uint32_t> formats;
};

// What a CRTC shows: a framebuffer in a mode, at a position, through connectors.
struct FakeCrtc {
    uint32_t framebuffer = 0;
    drm_mode_modeinfo mode{};
    bool modeValid = false;
    uint32_t x = 0, y = 0;
    std::vector<uint32_t> connectors;
};

class FakeCard {
public:
    static constexpr int kFd = 91;
    static constexpr uint32_t kCrtc = 31;
    static constexpr uint32_t kSecondCrtc = 32;
    static constexpr uint32_t kEncoder = 41;
    static constexpr uint32_t kPrimaryPlane = 51;
    static constexpr uint32_t kOverlayPlane = 52;
    static constexpr uint32_t kTypeProperty = 61;
    static constexpr uint32_t kConsoleFramebuffer = 7;
    // Start of the offsets MAP_DUMB hands out. Anything below it is refused by fakeMmap, so an
    // offset cut to 32 bits fails to map instead of finding some buffer by chance.
    static constexpr uint64_t kMapOffsets = uint64_t(1) << 32;

    FakeCard() { active = this; }
    ~FakeCard() {
        active = nullptr;
        // Frees what a failed test left behind. After a clean close the map is already empty.
        for (auto& buffer : dumb) free(buffer.second.memory);
    }

    // The card as the test sets it up.
    std::vector<FakeConnector> connectors{{11, DRM_MODE_CONNECTOR_VGA, 1, kConnected,
                                           {mode(800, 600, false), mode(64, 48, true)}, kEncoder}};
    std::vector<uint32_t> crtcIds{kCrtc};
    std::map<uint32_t, uint32_t> encoderCrtcs;  // possible_crtcs of an encoder; all CRTCs if not set
    std::vector<FakePlane> planes{
        {kOverlayPlane, 0, 1, 0, {DRM_FORMAT_RGB565}},
        {kPrimaryPlane, 1, 1, 0, {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565}},
    };
    std::map<uint32_t, FakeCrtc> crtcs;
    int openError = 0;
    bool openAsDescriptorZero = false;  // the program's standard input was closed
    bool otherMaster = false;
    bool failResources = false;
    bool failMmap = false;
    bool failAddFramebuffer = false;
    bool failSetCrtc = false;
    int failCreateDumbFrom = 0;  // the first dumb buffer refused (1 for the first), or 0
    bool vblank = false;
    bool flipEvents = true;   // a flip's completion arrives as an event
    int flipError = 0;        // every PAGE_FLIP fails so
    int dirtyError = 0;       // every DIRTYFB fails so
    std::function<void()> whileDirty;  // what a DIRTYFB does first: a busy bus, say
    // A flip the kernel holds until this many more polls (vertical blanks) have passed.
    int flipLatePolls = 0;
    // Polls from now on that answer "timed out" (0), or EINTR, though the kernel completes
    // the flip meanwhile: as a wait that ran out just before the event came.
    std::vector<int> pollAnswers;

    // What the library did, in order: "SET_MASTER", "CREATE_DUMB 1", "ADDFB2 RG16", ...
    std::vector<std::string> calls;
    struct Dumb {
        uint8_t* memory;
        size_t size;
        bool mapped;
    };
    std::map<uint32_t, Dumb> dumb;         // live dumb buffers by handle
    std::map<uint32_t, uint32_t> framebuffers;  // live framebuffer id -> dumb handle
    uint32_t shown = 0;                    // framebuffer on the CRTC last set or flipped to
    uint32_t setCrtcId = 0;
    uint32_t setCrtcConnector = 0;
    drm_mode_modeinfo setCrtcMode{};
    std::vector<drm_clip_rect> dirtyClips;
    // Flips queued in the kernel (at most one), and completions waiting to be read.
    bool flipInKernel = false;
    uint64_t flipInKernelTag = 0;
    int flipInKernelPolls = 0;
    std::vector<uint64_t> events;
    size_t flipsAccepted = 0;
    int flipsIntoScannedBuffer = 0;  // flips to the buffer scanned out while a flip was held: tearing
    uint32_t scanned = 0;            // the framebuffer the CRTC reads now
    bool open = false;
    bool master = false;

    static FakeCard* active;

    // The console on CONNECTOR's CRTC, as the kernel's fbdev emulation leaves it.
    void console(uint32_t connector, uint32_t crtc, const drm_mode_modeinfo& consoleMode) {
        for (FakeConnector& c : connectors)
            if (c.id == connector) c.crtc = crtc;
        FakeCrtc& state = crtcs[crtc];
        state.framebuffer = kConsoleFramebuffer;
        state.mode = consoleMode;
        state.modeValid = true;
        state.x = 0;
        state.y = 0;
        state.connectors = {connector};
        for (FakePlane& plane : planes)
            if (plane.type == 1 && (plane.possibleCrtcs & crtcBit(crtc)) && plane.crtc == 0) {
                plane.crtc = crtc;
                break;
            }
    }

    uint32_t crtcBit(uint32_t crtc) const {
        for (size_t i = 0; i < crtcIds.size(); ++i)
            if (crtcIds[i] == crtc) return 1u << i;
        return 0;
    }

    // Goes from the framebuffer on the CRTC to its dumb handle and on to the memory, and gives
    // null when nothing is shown. The lookup by `at` throws if the buffer was destroyed while its
    // framebuffer was still registered.
    const uint8_t* shownMemory() const {
        auto fb = framebuffers.find(shown);
        return fb == framebuffers.end() ? nullptr : dumb.at(fb->second).memory;
    }

    // Counts calls that begin with the given text, so "DIRTYFB" matches "DIRTYFB 101". A number at
    // the end is matched as a prefix too: "RMFB 1" would also count "RMFB 101".
    size_t count(const std::string& call) const {
        size_t n = 0;
        for (const std::string& c : calls) n += c.rfind(call, 0) == 0;
        return n;
    }

    size_t indexOf(const std::string& call) const {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(call, 0) == 0) return i;
        return calls.size();
    }

    // True once the descriptor, master rights, buffers and framebuffers are all given back.
    // Closing the descriptor does not empty the two maps, so a buffer or framebuffer that was not
    // released one by one is noticed here.
    bool holdsNothing() const {
        return !open && !master && dumb.empty() && framebuffers.empty();
    }

    // A vertical blank: the flip the kernel holds completes, its event waits to be read.
    void blank() {
        if (!flipInKernel) return;
        if (flipInKernelPolls > 0) {
            --flipInKernelPolls;
            return;
        }
        flipInKernel = false;
        scanned = shown;
        if (flipEvents) events.push_back(flipInKernelTag);
    }

    int ioctl(unsigned long request, void* argument);

private:
    uint32_t nextHandle_ = 1;
    uint32_t nextFramebuffer_ = 101;
    uint32_t createdDumbs_ = 0;
    const FakeConnector* connector(uint32_t id) const {
        for (const FakeConnector& c : connectors)
            if (c.id == id) return &c;
        return nullptr;
    }
    int fail(int error) {
        errno = error;
        return -1;
    }
    template <class T>
    static T* at(uint64_t pointer) {
        return reinterpret_cast<T*>(uintptr_t(pointer));
    }
    const FakePlane* plane(uint32_t id) const {
        for (const FakePlane& p : planes)
            if (p.id == id) return &p;
        return nullptr;
    }
};

FakeCard* FakeCard::active = nullptr;

int FakeCard::ioctl(unsigned long request, void* argument) {
    switch (request) {
    case DRM_IOCTL_SET_MASTER:
        calls.push_back("SET_MASTER");
        if (otherMaster) return fail(EBUSY);
        master = true;
        return 0;
    case DRM_IOCTL_DROP_MASTER:
        calls.push_back("DROP_MASTER");
        if (!master) return fail(EINVAL);
        master = false;
        return 0;
    case DRM_IOCTL_SET_CLIENT_CAP:
        return 0;
    case DRM_IOCTL_MODE_GETRESOURCES: {
        if (failResources) return fail(EOPNOTSUPP);
        auto& res = *static_cast<drm_mode_card_res*>(argument);
        for (uint32_t i = 0; i < crtcIds.size() && i < res.count_crtcs; ++i)
            at<uint32_t>(res.crtc_id_ptr)[i] = crtcIds[i];
        for (uint32_t i = 0; i < connectors.size() && i < res.count_connectors; ++i)
            at<uint32_t>(res.connector_id_ptr)[i] = connectors[i].id;
        res.count_crtcs = uint32_t(crtcIds.size());
        res.count_connectors = uint32_t(connectors.size());
        return 0;
    }
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        auto& get = *static_cast<drm_mode_get_connector*>(argument);
        const FakeConnector* c = connector(get.connector_id);
        if (c == nullptr) return fail(ENOENT);
        if (get.count_modes >= c->modes.size() && !c->modes.empty())
            memcpy(at<drm_mode_modeinfo>(get.modes_ptr), c->modes.data(),
                   c->modes.size() * sizeof(drm_mode_modeinfo));
        if (get.count_encoders >= 1) memcpy(at<uint32_t>(get.encoders_ptr), &c->encoder, 4);
        get.count_modes = uint32_t(c->modes.size());
        get.count_encoders = 1;
        get.encoder_id = c->crtc != 0 ? c->encoder : 0;
        get.connector_type = c->type;
        get.connector_type_id = c->typeId;
        get.connection = c->connection;
        return 0;
    }
    case DRM_IOCTL_MODE_GETENCODER: {
        auto& encoder = *static_cast<drm_mode_get_encoder*>(argument);
        encoder.crtc_id = 0;
        for (const FakeConnector& c : connectors)
            if (c.encoder == encoder.encoder_id && c.crtc != 0) encoder.crtc_id = c.crtc;
        auto possible = encoderCrtcs.find(encoder.encoder_id);
        encoder.possible_crtcs = possible != encoderCrtcs.end() ? possible->second : (1u << crtcIds.size()) - 1;
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        auto& res = *static_cast<drm_mode_get_plane_res*>(argument);
        for (uint32_t i = 0; i < planes.size() && i < res.count_planes; ++i)
            at<uint32_t>(res.plane_id_ptr)[i] = planes[i].id;
        res.count_planes = uint32_t(planes.size());
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        auto& get = *static_cast<drm_mode_get_plane*>(argument);
        const FakePlane* p = plane(get.plane_id);
        if (p == nullptr) return fail(ENOENT);
        get.possible_crtcs = p->possibleCrtcs;
        get.crtc_id = p->crtc;
        if (get.count_format_types >= p->formats.size() && !p->formats.empty())
            memcpy(at<uint32_t>(get.format_type_ptr), p->formats.data(), p->formats.size() * 4);
        get.count_format_types = uint32_t(p->formats.size());
        return 0;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        auto& properties = *static_cast<drm_mode_obj_get_properties*>(argument);
        const FakePlane* p = plane(properties.obj_id);
        if (p == nullptr) return fail(ENOENT);
        if (properties.count_props >= 1) {
            at<uint32_t>(properties.props_ptr)[0] = kTypeProperty;
            at<uint64_t>(properties.prop_values_ptr)[0] = p->type;
        }
        properties.count_props = 1;
        return 0;
    }
    case DRM_IOCTL_MODE_GETPROPERTY: {
        auto& property = *static_cast<drm_mode_get_property*>(argument);
        snprintf(property.name, sizeof property.name, "type");
        return 0;
    }
    case DRM_IOCTL_MODE_CREATE_DUMB: {
        auto& create = *static_cast<drm_mode_create_dumb*>(argument);
        ++createdDumbs_;
        if (failCreateDumbFrom != 0 && int(createdDumbs_) >= failCreateDumbFrom) return fail(ENOMEM);
        create.handle = nextHandle_++;
        // Rows padded to 64 bytes, as many drivers align them.
        create.pitch = (create.width * create.bpp / 8 + 63) / 64 * 64;
        create.size = uint64_t(create.pitch) * create.height;
        dumb[create.handle] = {static_cast<uint8_t*>(calloc(size_t(create.size), 1)), size_t(create.size), false};
        calls.push_back("CREATE_DUMB " + std::to_string(create.handle));
        return 0;
    }
    case DRM_IOCTL_MODE_MAP_DUMB: {
        // Above 4 GiB, as a 64-bit kernel hands them out, also to a 32-bit program.
        auto& map = *static_cast<drm_mode_map_dumb*>(argument);
        map.offset = kMapOffsets + (uint64_t(map.handle) << 12);
        return 0;
    }
    case DRM_IOCTL_MODE_DESTROY_DUMB: {
        auto& destroy = *static_cast<drm_mode_destroy_dumb*>(argument);
        calls.push_back("DESTROY_DUMB " + std::to_string(destroy.handle));
        auto buffer = dumb.find(destroy.handle);
        if (buffer == dumb.end()) return fail(ENOENT);
        EXPECT_FALSE(buffer->second.mapped) << "a dumb buffer destroyed while mapped";
        free(buffer->second.memory);
        dumb.erase(buffer);
        return 0;
    }
    case DRM_IOCTL_MODE_ADDFB2: {
        auto& add = *static_cast<drm_mode_fb_cmd2*>(argument);
        char format[5] = {};
        memcpy(format, &add.pixel_format, 4);
        calls.push_back(std::string("ADDFB2 ") + format);
        if (failAddFramebuffer) return fail(EINVAL);
        add.fb_id = nextFramebuffer_++;
        framebuffers[add.fb_id] = add.handles[0];
        return 0;
    }
    case DRM_IOCTL_MODE_RMFB: {
        uint32_t id = *static_cast<uint32_t*>(argument);
        calls.push_back("RMFB " + std::to_string(id));
        if (framebuffers.erase(id) == 0) return fail(ENOENT);
        if (shown == id) shown = 0;
        // As the kernel does: a CRTC that shows the framebuffer removed is switched off.
        for (auto& crtc : crtcs)
            if (crtc.second.framebuffer == id) crtc.second = FakeCrtc{};
        return 0;
    }
    case DRM_IOCTL_MODE_SETCRTC: {
        auto& crtc = *static_cast<drm_mode_crtc*>(argument);
        calls.push_back("SETCRTC " + std::to_string(crtc.fb_id));
        if (failSetCrtc) return fail(EINVAL);
        if (crtc.fb_id != 0 && crtc.fb_id != kConsoleFramebuffer && framebuffers.count(crtc.fb_id) == 0)
            return fail(ENOENT);
        FakeCrtc& state = crtcs[crtc.crtc_id];
        state.framebuffer = crtc.fb_id;
        state.x = crtc.x;
        state.y = crtc.y;
        state.connectors.assign(at<uint32_t>(crtc.set_connectors_ptr),
                                at<uint32_t>(crtc.set_connectors_ptr) + crtc.count_connectors);
        if (crtc.mode_valid) state.mode = crtc.mode;
        state.modeValid = crtc.mode_valid != 0;
        if (crtc.fb_id != kConsoleFramebuffer) {
            shown = scanned = crtc.fb_id;
            setCrtcId = crtc.crtc_id;
            setCrtcConnector = crtc.count_connectors > 0 ? state.connectors[0] : 0;
            if (crtc.mode_valid) setCrtcMode = crtc.mode;
        }
        return 0;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        auto& get = *static_cast<drm_mode_crtc*>(argument);
        const FakeCrtc& state = crtcs[get.crtc_id];
        get.fb_id = state.framebuffer;
        get.mode = state.mode;
        get.mode_valid = state.modeValid ? 1 : 0;
        get.x = state.x;
        get.y = state.y;
        return 0;
    }
    case DRM_IOCTL_CRTC_GET_SEQUENCE: {
        auto& sequence = *static_cast<drm_crtc_get_sequence*>(argument);
        if (!vblank) return fail(EOPNOTSUPP);
        sequence.active = 1;
        return 0;
    }
    case DRM_IOCTL_MODE_PAGE_FLIP: {
        auto& flip = *static_cast<drm_mode_crtc_page_flip*>(argument);
        calls.push_back("PAGE_FLIP " + std::to_string(flip.fb_id));
        if (flipError != 0) return fail(flipError);
        if (flip.fb_id == scanned) ++flipsIntoScannedBuffer;
        if (flipInKernel) return fail(EBUSY);
        EXPECT_EQ(flip.flags & DRM_MODE_PAGE_FLIP_EVENT, uint32_t(DRM_MODE_PAGE_FLIP_EVENT));
        ++flipsAccepted;
        shown = flip.fb_id;
        crtcs[flip.crtc_id].framebuffer = flip.fb_id;
        flipInKernel = true;
        flipInKernelTag = flip.user_data;
        flipInKernelPolls = flipLatePolls;
        // Without vertical blanks a flip completes at once.
        if (!vblank) blank();
        return 0;
    }
    case DRM_IOCTL_MODE_DIRTYFB: {
        if (whileDirty) whileDirty();
        auto& dirty = *static_cast<drm_mode_fb_dirty_cmd*>(argument);
        calls.push_back("DIRTYFB " + std::to_string(dirty.fb_id));
        for (uint32_t i = 0; i < dirty.num_clips; ++i) dirtyClips.push_back(at<drm_clip_rect>(dirty.clips_ptr)[i]);
        if (dirtyError != 0) return fail(dirtyError);
        return 0;
    }
    }
    calls.push_back("unknown ioctl " + std::to_string(request));
    return fail(ENOTTY);
}

int fakeOpen(const char* path, int) {
    FakeCard& card = *FakeCard::active;
    card.calls.push_back(std::string("open ") + path);
    if (card.openError != 0) {
        errno = card.openError;
        return -1;
    }
    card.open = true;
    // The first opener of a card without a master becomes its master.
    card.master = !card.otherMaster;
    return card.openAsDescriptorZero ? 0 : FakeCard::kFd;
}

int fakeClose(int fd) {
    FakeCard& card = *FakeCard::active;
    EXPECT_EQ(fd, card.openAsDescriptorZero ? 0 : FakeCard::kFd);
    card.calls.push_back("close");
    card.open = false;
    card.master = false;
    return 0;
}

int fakeIoctl(int fd, unsigned long request, void* argument) {
    EXPECT_EQ(fd, FakeCard::kFd);
    return FakeCard::active->ioctl(request, argument);
}

// Returns the buffer's own memory, so what the library draws is what shownMemory reads. Only
// successful mappings are recorded.
void* fakeMmap(void*, size_t length, int, int, int fd, uint64_t offset) {
    EXPECT_EQ(fd, FakeCard::kFd);
    FakeCard& card = *FakeCard::active;
    if (card.failMmap) return MAP_FAILED;
    if (offset < FakeCard::kMapOffsets) return MAP_FAILED;
    auto buffer = card.dumb.find(uint32_t((offset - FakeCard::kMapOffsets) >> 12));
    if (buffer == card.dumb.end() || length > buffer->second.size) return MAP_FAILED;
    buffer->second.mapped = true;
    card.calls.push_back("mmap " + std::to_string(buffer->first));
    return buffer->second.memory;
}

// Finds the buffer by its start address and ignores the length. An address that belongs to no live
// buffer fails the test, including one whose buffer is already destroyed.
int fakeMunmap(void* address, size_t) {
    for (auto& buffer : FakeCard::active->dumb) {
        if (buffer.second.memory == address) {
            buffer.second.mapped = false;
            FakeCard::active->calls.push_back("munmap " + std::to_string(buffer.first));
            return 0;
        }
    }
    ADD_FAILURE() << "munmap of memory the card did not map";
    return -1;
}

// A poll answers at once when an event waits to be read, and otherwise waits for the next
// vertical blank; unless the test scripted its answer: 0, a wait that ran out while the blank
// came (the event is then there for the next read), or -EINTR, a signal before the blank.
int fakePoll(pollfd* fds, nfds_t, int) {
    FakeCard& card = *FakeCard::active;
    card.calls.push_back("poll");
    if (!card.pollAnswers.empty()) {
        int answer = card.pollAnswers.front();
        card.pollAnswers.erase(card.pollAnswers.begin());
        fds[0].revents = 0;
        if (answer == -EINTR) {
            errno = EINTR;
            return -1;
        }
        card.blank();
        return answer;
    }
    if (card.events.empty()) card.blank();
    bool ready = !card.events.empty();
    fds[0].revents = ready ? POLLIN : 0;
    return ready ? 1 : 0;
}

ssize_t fakeRead(int, void* buffer, size_t length) {
    FakeCard& card = *FakeCard::active;
    card.calls.push_back("read");
    size_t used = 0;
    while (!card.events.empty() && used + sizeof(drm_event_vblank) <= length) {
        drm_event_vblank event{};
        event.base.type = DRM_EVENT_FLIP_COMPLETE;
        event.base.length = sizeof event;
        event.user_data = card.events.front();
        card.events.erase(card.events.begin());
        memcpy(static_cast<char*>(buffer) + used, &event, sizeof event);
        used += sizeof event;
    }
    return ssize_t(used);
}

// The functions are matched by position, so their order must follow the members of fb::CardCalls.
constexpr fb::CardCalls kFakeCalls{fakeOpen, fakeClose, fakeIoctl, fakeMmap, fakeMunmap, fakePoll, fakeRead};

// A record as openDevice makes it for a card name: cleared, with its own copy of the name and
// the card's kind, whose steps then run on the calls the card was opened with (the fake's).
struct CardRecord {
    DeviceRecord record{};
    explicit CardRecord(const char* name) {
        record.deviceName = strdup(name);
        record.kind = &fb::cardKind();
    }
    ~CardRecord() {
        free(record.deviceName);
        free(record.lastFrame);
    }
};

struct Opened {
    fb::OpenError error;
    std::string output;
};

// Opens as openDevice does: a refused open is released by the steps of a close.
Opened openCapturing(DeviceRecord& record) {
    testing::internal::CaptureStdout();
    fb::OpenError error = fb::openCard(record, kFakeCalls);
    if (error != fb::kOpenOk) fb::closeDevice(record);
    return {error, testing::internal::GetCapturedStdout()};
}

void closeRecord(CardRecord& card) { fb::closeDevice(card.record); }

bool isCleared(const DeviceRecord& record) {
    DeviceRecord zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&record, &zero, sizeof zero) == 0;
}

// Sets a variable for the lifetime of the object. The destructor removes it instead of restoring
// an earlier value, and the name is kept as a pointer, so it must outlive the object.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~EnvironmentVariable() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(DrmCard, OpensThePreferredModeOfTheConnectedConnectorAsAnRgb565BufferAndGivesAllBackOnClose) {
    FakeCard card;
    CardRecord opened("/dev/dri/card0");
    Opened result = openCapturing(opened.record);
    ASSERT_EQ(result.error, fb::kOpenOk) << result.output;
    EXPECT_EQ(result.output,
              "The framebuffer device /dev/dri/card0 was opened successfully.\n"
              "64x48, 16 bpp  6144 bytes\n");
    DeviceRecord& record = opened.record;
    EXPECT_EQ(record.width, 64);
    EXPECT_EQ(record.height, 48);
    EXPECT_EQ(record.bitsPerPixel, 16);
    EXPECT_EQ(record.rowStride, 128u);
    EXPECT_EQ(record.card.buffers, 1u);
    EXPECT_EQ(record.mapping, card.shownMemory());
    EXPECT_EQ(card.setCrtcConnector, 11u);
    EXPECT_EQ(card.setCrtcMode.hdisplay, 64);
    EXPECT_EQ(card.count("ADDFB2 RG16"), 1u);
    EXPECT_EQ(card.count("PAGE_FLIP"), 0u);

    card.calls.clear();
    fb::closeCard(record, kFakeCalls);
    EXPECT_EQ(record.fd, 0);
    EXPECT_EQ(record.mapping, nullptr);
    EXPECT_EQ(record.card.buffers, 0u);
    EXPECT_EQ(record.card.mapping[0], nullptr);
    EXPECT_TRUE(card.holdsNothing());
    // The CRTC was off before the open (nothing drove the connector), and is set off again.
    EXPECT_EQ(card.calls, (std::vector<std::string>{"SETCRTC 0", "RMFB 101", "munmap 1", "DESTROY_DUMB 1",
                                                    "DROP_MASTER", "close"}));
    // A second close touches nothing.
    card.calls.clear();
    closeRecord(opened);
    EXPECT_TRUE(card.calls.empty());
}

TEST(DrmCard, AConnectorNamedAfterThePathIsTheOneDriven) {
    FakeCard card;
    card.connectors.push_back({12, DRM_MODE_CONNECTOR_HDMIA, 2, kConnected, {mode(32, 16, true)}, FakeCard::kEncoder + 1});
    CardRecord opened("/dev/dri/card0:HDMI-A-2");
    Opened result = openCapturing(opened.record);
    ASSERT_EQ(result.error, fb::kOpenOk) << result.output;
    EXPECT_EQ(card.calls.front(), "open /dev/dri/card0");
    EXPECT_EQ(card.setCrtcConnector, 12u);
    EXPECT_EQ(opened.record.width, 32);
    EXPECT_EQ(opened.record.height, 16);
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

// One way an open can fail. `setUp` is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct Refusal {
    const char* name;
    const char* deviceName;
    void (*setUp)(FakeCard&);
    fb::OpenError error;
    const char* saying;  // a part of the message
};

// Lets GoogleTest print the case by its name instead of dumping the bytes of the structure.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class DrmRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(DrmRefusals, SayWhyAndGiveBackEverythingTaken) {
    const Refusal& refusal = GetParam();
    FakeCard card;
    refusal.setUp(card);
    CardRecord opened(refusal.deviceName);
    Opened result = openCapturing(opened.record);
    EXPECT_EQ(result.error, refusal.error);
    EXPECT_NE(result.output.find(refusal.saying), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(refusal.deviceName), std::string::npos) << result.output;
    EXPECT_TRUE(card.holdsNothing());
    for (auto& buffer : card.dumb) EXPECT_FALSE(buffer.second.mapped);
    EXPECT_TRUE(isCleared(opened.record));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrmRefusals,
    testing::Values(
        Refusal{"noDriver", "/dev/dri/card0", [](FakeCard& c) { c.openError = ENXIO; }, fb::kCardCannotOpen,
                "cannot open framebuffer device"},
        // Descriptor 0 says "no device" in the record: given back at once, never kept.
        Refusal{"openedAsDescriptorZero", "/dev/dri/card0", [](FakeCard& c) { c.openAsDescriptorZero = true; },
                fb::kCardCannotOpen, "cannot open framebuffer device"},
        Refusal{"anotherMaster", "/dev/dri/card0", [](FakeCard& c) { c.otherMaster = true; },
                fb::kCardMasterRefused, "DRM master"},
        Refusal{"noModeSetting", "/dev/dri/card0", [](FakeCard& c) { c.failResources = true; },
                fb::kCardNoModes, "display resources"},
        Refusal{"nothingConnected", "/dev/dri/card0",
                [](FakeCard& c) { c.connectors[0].connection = kDisconnected; }, fb::kCardNoDisplay,
                "VGA-1 not connected"},
        Refusal{"namedButDisconnected", "/dev/dri/card0:Composite-1",
                [](FakeCard& c) {
                    c.connectors.push_back({12, DRM_MODE_CONNECTOR_Composite, 1, kDisconnected,
                                            {mode(720, 480, true)}, FakeCard::kEncoder + 1});
                },
                fb::kCardNoDisplay, "Composite-1 not connected"},
        Refusal{"unknownConnector", "/dev/dri/card0:HDMI-A-1", [](FakeCard&) {}, fb::kCardNoDisplay,
                "no connector named HDMI-A-1 (its connectors: VGA-1 connected)"},
        Refusal{"everyCrtcDrivesAnotherDisplay", "/dev/dri/card0",
                [](FakeCard& c) {
                    c.connectors.insert(c.connectors.begin(), {12, DRM_MODE_CONNECTOR_HDMIA, 1, kDisconnected,
                                                               {mode(32, 16, true)}, FakeCard::kEncoder + 1});
                    c.console(12, FakeCard::kCrtc, mode(32, 16, true));
                },
                fb::kCardNoDisplay, "no CRTC is free"},
        Refusal{"primaryPlaneWithoutRgb565", "/dev/dri/card0",
                [](FakeCard& c) { c.planes[1].formats = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888}; },
                fb::kCardNoRgb565, "offers XRGB8888, ARGB8888"},
        Refusal{"noMapping", "/dev/dri/card0", [](FakeCard& c) { c.failMmap = true; }, fb::kCardNoBuffer,
                "Failed to mmap."},
        Refusal{"framebufferRefused", "/dev/dri/card0", [](FakeCard& c) { c.failAddFramebuffer = true; },
                fb::kCardNoBuffer, "refuses an RGB565 framebuffer"},
        Refusal{"crtcRefused", "/dev/dri/card0", [](FakeCard& c) { c.failSetCrtc = true; }, fb::kCardNoBuffer,
                "cannot show the buffer"}),
    [](const testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// Copies a frame and overwrites up to `changes` pixels; fewer differ when a position is drawn
// twice. Zero gives an equal copy. `from` must not be empty, since the upper bound size - 1 would
// wrap.
std::vector<uint32_t> randomFrame(std::mt19937& random, const std::vector<uint32_t>& from, int changes) {
    std::vector<uint32_t> frame = from;
    std::uniform_int_distribution<size_t> where(0, frame.size() - 1);
    for (int i = 0; i < changes; ++i) frame[where(random)] = uint32_t(random());
    return frame;
}

// The screen a frame must give: its 5-6-5 words at the buffer's row pitch.
void expectShows(const uint8_t* memory, const DeviceRecord& record, const std::vector<uint32_t>& frame,
                 int step) {
    // A failed ASSERT leaves only this function, so a caller that loops has to look at HasFailure
    // itself if it wants to stop.
    ASSERT_NE(memory, nullptr);
    for (int32_t y = 0; y < record.height; ++y) {
        for (int32_t x = 0; x < record.width; ++x) {
            uint16_t word;
            // Rows are found by the card's pitch on screen but by the width in the frame: pixel
            // 20,10 of a 64-wide frame is byte 10 * 128 + 40 = 1320 in memory and element 660 in
            // the array.
            memcpy(&word, memory + size_t(y) * record.rowStride + 2 * size_t(x), 2);
            ASSERT_EQ(word, fb::toRgb565(frame[size_t(y) * record.width + x]))
                << "pixel " << x << "," << y << " after frame " << step;
        }
    }
}

// As the entry point runs an update: the flip's wait before the array is pinned, the pass, then
// the dirty step or the flip.
// An update as the entry point runs it, then the wait for its send that the next update's
// prepareCardFrame makes, so that the fake driver's answers can be looked at.
bool pushFrame(DeviceRecord& record, const std::vector<uint32_t>& frame) {
    fb::prepareCardFrame(record, kFakeCalls);
    bool changed = fb::updateFrameNotingBox(record, frame.data(), frame.size(), fb::boundFramePass());
    if (changed) fb::showCardFrame(record, kFakeCalls);
    fb::awaitCardSent(record);
    return changed;
}

size_t threadsOfThisProcess() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// The threads once a thread that ended is gone from /proc: under qemu-user a joined thread's
// task may be listed a little longer, so this waits (at most 5 s) for the count expected.
size_t threadsSettledTo(size_t expected) {
    size_t count = threadsOfThisProcess();
    for (int i = 0; i < 500 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threadsOfThisProcess();
    }
    return count;
}

// A one-buffer card's DIRTYFB goes on in the card's own thread while update returns: the
// driver is still sending (its DIRTYFB held) when showCardFrame is back, the next update's
// prepare waits for it before the pass writes the buffer, and close ends the thread; with the
// variable set the send is inside the call again.
TEST(DrmCard, TheClipIsSentWhileTheProgramDrawsOnAndTheNextUpdateWaitsForIt) {
    FakeCard card;
    size_t threadsBefore = threadsOfThisProcess();
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    ASSERT_NE(record.sender, nullptr);
    // qemu-user may start a thread of its own at a guest's first: counted from here.
    size_t threadsWithSender = threadsOfThisProcess();
    EXPECT_GE(threadsWithSender, threadsBefore + 1);
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    frame[5] = 0x00FFFFFF;
    std::mutex wire;
    wire.lock();  // the bus is busy until the test lets it go
    card.whileDirty = [&wire] { std::lock_guard<std::mutex> sent(wire); };
    fb::prepareCardFrame(record, kFakeCalls);
    ASSERT_TRUE(fb::updateFrameNotingBox(record, frame.data(), frame.size(), fb::boundFramePass()));
    fb::showCardFrame(record, kFakeCalls);  // returns while the driver is still sending
    std::atomic<bool> prepared{false};
    std::thread next([&] {
        fb::prepareCardFrame(record, kFakeCalls);
        prepared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(prepared) << "the next update's pass would write while the driver sends";
    wire.unlock();
    next.join();
    EXPECT_TRUE(prepared);
    EXPECT_EQ(card.count("DIRTYFB"), 1u);
    card.whileDirty = nullptr;
    // A send pending at close is made before the card is let go, and the thread ends.
    frame[6] = 0x00FFFFFF;
    ASSERT_TRUE(fb::updateFrameNotingBox(record, frame.data(), frame.size(), fb::boundFramePass()));
    fb::showCardFrame(record, kFakeCalls);
    closeRecord(opened);
    EXPECT_EQ(card.count("DIRTYFB"), 2u);
    EXPECT_EQ(record.sender, nullptr);
    EXPECT_EQ(threadsSettledTo(threadsWithSender - 1), threadsWithSender - 1);
    EXPECT_TRUE(card.holdsNothing());

    EnvironmentVariable inlineSends(fb::kDrmSendInlineVariable, "1");
    CardRecord again("/dev/dri/card0");
    ASSERT_EQ(openCapturing(again.record).error, fb::kOpenOk);
    EXPECT_EQ(again.record.sender, nullptr);
    EXPECT_EQ(threadsSettledTo(threadsWithSender - 1), threadsWithSender - 1);
    closeRecord(again);
}

TEST(DrmCard, EachChangedUpdateSendsItsChangedBoxOnceAndAnUnchangedOneNothing) {
    FakeCard card;
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    // A 5x3 box moved into place.
    for (int y = 10; y < 13; ++y)
        for (int x = 20; x < 25; ++x) frame[size_t(y) * record.width + x] = 0x00FF8040;
    ASSERT_TRUE(pushFrame(record, frame));
    ASSERT_EQ(card.dirtyClips.size(), 1u);
    // Clip rectangles exclude their right and bottom edges: the box starts at 20,10 and is 5 by 3,
    // so it ends at 25,13.
    EXPECT_EQ(card.dirtyClips[0].x1, 20);
    EXPECT_EQ(card.dirtyClips[0].y1, 10);
    EXPECT_EQ(card.dirtyClips[0].x2, 25);
    EXPECT_EQ(card.dirtyClips[0].y2, 13);
    EXPECT_FALSE(pushFrame(record, frame));
    EXPECT_EQ(card.count("DIRTYFB"), 1u);
    expectShows(card.shownMemory(), record, frame, 1);

    // A driver that scans the buffer out needs no dirty step and says so once.
    card.dirtyError = ENOSYS;
    frame[0] = 1;
    ASSERT_TRUE(pushFrame(record, frame));
    frame[1] = 1;
    ASSERT_TRUE(pushFrame(record, frame));
    // One call from the first frame and one that was answered with ENOSYS. The last update sends
    // none, yet its pixels must still be on screen.
    EXPECT_EQ(card.count("DIRTYFB"), 2u);
    expectShows(card.shownMemory(), record, frame, 3);
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

struct FlipCase {
    const char* name;
    bool vblank;        // the CRTC counts vertical blanks
    bool forced;        // the test switch asks for flips
    bool flipEvents;    // completions arrive
    std::vector<int> pollAnswers;  // the first waits' scripted answers (FakeCard::pollAnswers)
    int latePolls;      // each flip is held over this many more vertical blanks
};

void PrintTo(const FlipCase& c, std::ostream* out) { *out << c.name; }

class DrmPageFlips : public testing::TestWithParam<FlipCase> {};

// Random changes on a flipping card: whatever buffer is on screen after each changed frame shows
// that frame exactly, though each buffer was drawn only every other frame; and a wait that ran
// out, or a signal, leaves the card flipping, each frame flipped to once and none drawn into the
// buffer on screen.
TEST_P(DrmPageFlips, TheBufferFlippedToShowsEveryFrameExactly) {
    const FlipCase& c = GetParam();
    FakeCard card;
    card.vblank = c.vblank;
    card.flipEvents = c.flipEvents;
    card.pollAnswers = c.pollAnswers;
    card.flipLatePolls = c.latePolls;
    std::unique_ptr<EnvironmentVariable> forced;
    if (c.forced) forced.reset(new EnvironmentVariable(fb::kForcePageFlipVariable, "1"));
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    ASSERT_EQ(record.card.buffers, 2u);
    EXPECT_NE(record.mapping, card.shownMemory()) << "updates draw into the buffer on screen";

    testing::internal::CaptureStderr();
    std::mt19937 random(23);
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    size_t changedFrames = 0;
    for (int step = 0; step < 60; ++step) {
        frame = randomFrame(random, frame, step % 7 == 0 ? 0 : 1 + int(random() % 40));
        uint32_t shownBefore = card.shown;
        bool changed = pushFrame(record, frame);
        if (!changed) {
            EXPECT_EQ(card.shown, shownBefore);
            continue;
        }
        ++changedFrames;
        EXPECT_NE(card.shown, shownBefore) << "frame " << step << " was not flipped to";
        expectShows(card.shownMemory(), record, frame, step);
        if (HasFailure()) break;
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(card.count("DIRTYFB"), 0u);
    EXPECT_EQ(record.card.buffers, 2u) << "the card fell back to one buffer";
    EXPECT_EQ(card.flipsAccepted, changedFrames) << "flips beside the changed frames";
    // A vertical blank later than the wait (100 ms) is the one case where a frame is drawn
    // into the buffer still on screen: the flip before is still held then.
    if (c.latePolls == 0) {
        EXPECT_EQ(card.flipsIntoScannedBuffer, 0);
    }
    EXPECT_EQ(said, "");
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

INSTANTIATE_TEST_SUITE_P(Cases, DrmPageFlips,
                         testing::Values(FlipCase{"vblank", true, false, true, {}, 0},
                                         FlipCase{"forcedWithoutVblank", false, true, true, {}, 0},
                                         FlipCase{"eventsLost", true, false, false, {}, 0},
                                         FlipCase{"aWaitRanOutAsTheEventCame", true, false, true, {0}, 0},
                                         FlipCase{"twoWaitsRanOut", true, false, true, {0, 1, 0}, 0},
                                         FlipCase{"aSignalDuringTheWait", true, false, true, {-EINTR}, 0},
                                         FlipCase{"lateVerticalBlanks", true, false, true, {}, 1}),
                         [](const testing::TestParamInfo<FlipCase>& param) { return std::string(param.param.name); });

TEST(DrmCard, ARefusedFlipShowsTheFrameDrawnAndGoesOnWithOneBuffer) {
    FakeCard card;
    card.vblank = true;
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    card.flipError = EINVAL;
    testing::internal::CaptureStderr();
    std::mt19937 random(5);
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    for (int step = 0; step < 6; ++step) {
        frame = randomFrame(random, frame, 30);
        ASSERT_TRUE(pushFrame(record, frame));
        expectShows(card.shownMemory(), record, frame, step);
    }
    EXPECT_EQ(record.card.buffers, 1u);
    EXPECT_EQ(card.count("PAGE_FLIP"), 1u);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("Warning: the card refuses page flips (Invalid argument)"), 0u) << said;
    EXPECT_EQ(said.find("Warning", 1), std::string::npos) << "said more than once: " << said;
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

// ---- the console's CRTC, and which output and mode

TEST(DrmCard, TheConsolesCrtcIsSetBackBeforeTheFramebuffersAreRemoved) {
    FakeCard card;
    card.connectors[0].modes = {mode(1024, 768, true), mode(800, 600, false)};
    card.console(11, FakeCard::kCrtc, mode(800, 600, false));
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    EXPECT_NE(card.crtcs[FakeCard::kCrtc].framebuffer, FakeCard::kConsoleFramebuffer);
    card.calls.clear();
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
    // Another descriptor of the card may stay open: the kernel gives the console back only at
    // the last close, so the close must.
    const FakeCrtc& crtc = card.crtcs[FakeCard::kCrtc];
    EXPECT_EQ(crtc.framebuffer, FakeCard::kConsoleFramebuffer);
    EXPECT_TRUE(crtc.modeValid);
    EXPECT_EQ(crtc.mode.hdisplay, 800);
    EXPECT_EQ(crtc.mode.vdisplay, 600);
    EXPECT_EQ(crtc.connectors, (std::vector<uint32_t>{11}));
    EXPECT_LT(card.indexOf("SETCRTC 7"), card.indexOf("RMFB"));
}

// What the close says on the way names the card: the name is freed after the card is let go.
TEST(DrmCard, AConsoleThatCannotBeGivenBackIsSaidWithTheCardsName) {
    FakeCard card;
    card.console(11, FakeCard::kCrtc, mode(64, 48, true));
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    card.failSetCrtc = true;
    testing::internal::CaptureStderr();
    closeRecord(opened);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "Warning: the card's display could not be given back to the console (Invalid argument); it "
              "comes back when the card's last descriptor closes. /dev/dri/card0\n");
    EXPECT_TRUE(card.holdsNothing());
    EXPECT_TRUE(isCleared(opened.record));
}

struct ChoiceCase {
    const char* name;
    const char* deviceName;
    void (*setUp)(FakeCard&);
    uint32_t connector;  // the connector driven
    uint32_t crtc;       // through this CRTC
    uint16_t width, height;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class DrmOutputChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(DrmOutputChoice, DrivesTheConnectorAndModeTheConsoleWould) {
    const ChoiceCase& c = GetParam();
    FakeCard card;
    c.setUp(card);
    CardRecord opened(c.deviceName);
    Opened result = openCapturing(opened.record);
    ASSERT_EQ(result.error, fb::kOpenOk) << result.output;
    EXPECT_EQ(card.setCrtcConnector, c.connector);
    EXPECT_EQ(card.setCrtcId, c.crtc);
    EXPECT_EQ(opened.record.width, c.width);
    EXPECT_EQ(opened.record.height, c.height);
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

void composite(FakeCard& c, uint32_t connection) {
    c.connectors.push_back({12, DRM_MODE_CONNECTOR_Composite, 1, connection,
                            {mode(720, 480, false), mode(720, 576, true)}, FakeCard::kEncoder + 1});
}

// A second CRTC, and a second connector driven by the first one now.
void secondDisplayOnTheFirstCrtc(FakeCard& c) {
    c.crtcIds.push_back(FakeCard::kSecondCrtc);
    c.planes[1].possibleCrtcs = 3;
    c.planes.push_back({53, 1, 3, 0, {DRM_FORMAT_RGB565}});
    c.connectors.push_back({12, DRM_MODE_CONNECTOR_HDMIA, 1, kConnected, {mode(32, 16, true)}, FakeCard::kEncoder + 1});
    c.console(12, FakeCard::kCrtc, mode(32, 16, true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrmOutputChoice,
    testing::Values(
        ChoiceCase{"preferredMode", "/dev/dri/card0", [](FakeCard&) {}, 11, FakeCard::kCrtc, 64, 48},
        ChoiceCase{"theUsersMode", "/dev/dri/card0",
                   [](FakeCard& c) { c.connectors[0].modes.push_back(mode(320, 200, false, DRM_MODE_TYPE_USERDEF)); },
                   11, FakeCard::kCrtc, 320, 200},
        ChoiceCase{"theModeTheConsoleRuns", "/dev/dri/card0",
                   [](FakeCard& c) { c.console(11, FakeCard::kCrtc, mode(800, 600, false)); }, 11, FakeCard::kCrtc,
                   800, 600},
        ChoiceCase{"theUsersModeBeforeTheConsoles", "/dev/dri/card0",
                   [](FakeCard& c) {
                       c.connectors[0].modes.push_back(mode(320, 200, false, DRM_MODE_TYPE_USERDEF));
                       c.console(11, FakeCard::kCrtc, mode(800, 600, false));
                   },
                   11, FakeCard::kCrtc, 320, 200},
        ChoiceCase{"aNamedConnectorInAnUnknownState", "/dev/dri/card0:Composite-1",
                   [](FakeCard& c) { composite(c, kUnknown); }, 12, FakeCard::kCrtc, 720, 576},
        ChoiceCase{"anUnknownConnectorWhenNoneIsConnected", "/dev/dri/card0",
                   [](FakeCard& c) {
                       c.connectors[0].connection = kDisconnected;
                       composite(c, kUnknown);
                   },
                   12, FakeCard::kCrtc, 720, 576},
        ChoiceCase{"aConnectedConnectorBeforeAnUnknownOne", "/dev/dri/card0",
                   [](FakeCard& c) {
                       composite(c, kUnknown);
                       std::swap(c.connectors[0], c.connectors[1]);
                   },
                   11, FakeCard::kCrtc, 64, 48},
        ChoiceCase{"aCrtcNoOtherDisplayUses", "/dev/dri/card0", secondDisplayOnTheFirstCrtc, 11,
                   FakeCard::kSecondCrtc, 64, 48},
        ChoiceCase{"theCrtcsOwnPrimaryPlane", "/dev/dri/card0",
                   [](FakeCard& c) {
                       // The first primary plane the CRTC may use shows another CRTC now, and takes
                       // no RGB565; the one on this CRTC does.
                       c.crtcIds.push_back(FakeCard::kSecondCrtc);
                       c.planes = {{51, 1, 3, FakeCard::kSecondCrtc, {DRM_FORMAT_XRGB8888}},
                                   {53, 1, 3, FakeCard::kCrtc, {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565}}};
                       c.console(11, FakeCard::kCrtc, mode(64, 48, true));
                   },
                   11, FakeCard::kCrtc, 64, 48}),
    [](const testing::TestParamInfo<ChoiceCase>& param) { return std::string(param.param.name); });

// ---- what keeps a frame from the display is said

struct FailureCase {
    const char* name;
    bool flips;            // two buffers (a CRTC with vertical blanks), or one and DIRTYFB
    int error;             // every PAGE_FLIP or DIRTYFB fails so, for the first FAILING frames
    int failing;
    size_t calls;          // PAGE_FLIP or DIRTYFB calls made over the frames
    const char* saying;    // what standard error says, the whole of it
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class DrmFailures : public testing::TestWithParam<FailureCase> {};

// Six changed frames. An update still answers whether the frame changed; what did not reach the
// display is said once, and sent once the card takes frames again.
TEST_P(DrmFailures, AreSaidOnceAndGoneCardsAreLeftAlone) {
    const FailureCase& c = GetParam();
    FakeCard card;
    card.vblank = c.flips;
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    testing::internal::CaptureStderr();
    for (int step = 0; step < 6; ++step) {
        (c.flips ? card.flipError : card.dirtyError) = step < c.failing ? c.error : 0;
        frame[size_t(step) * 3] = 0xFFFFFF;
        EXPECT_TRUE(pushFrame(record, frame)) << "frame " << step;
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(card.count(c.flips ? "PAGE_FLIP" : "DIRTYFB"), c.calls);
    EXPECT_EQ(said, std::string(c.saying) + (c.saying[0] != '\0' ? " /dev/dri/card0\n" : "")) << said;
    if (!c.flips && c.failing > 0 && c.failing < 6) {
        // The first DIRTYFB after the failures takes in what they did not send.
        drm_clip_rect sent = card.dirtyClips[size_t(c.failing)];
        EXPECT_EQ(sent.x1, 0);
        EXPECT_EQ(sent.x2, 3 * c.failing + 1);
    }
    if (!c.flips && c.failing == 0) expectShows(card.shownMemory(), record, frame, 6);
    if (c.flips && c.failing < 6 && c.error != ENODEV) expectShows(card.shownMemory(), record, frame, 6);
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrmFailures,
    testing::Values(
        FailureCase{"dirtyShown", false, 0, 0, 6, ""},
        FailureCase{"noDirtyStep", false, ENOSYS, 6, 1, ""},
        FailureCase{"dirtyRefusedForGood", false, EINVAL, 6, 1,
                    "Warning: the card refuses to be told what changed (DIRTYFB: Invalid argument); it is not "
                    "asked again, and its display may show frames late or not at all."},
        FailureCase{"anotherMasterForAWhile", false, EACCES, 3, 6,
                    "Error: the card did not show a frame (DIRTYFB: Permission denied); later frames are "
                    "tried again. /dev/dri/card0\nThe card shows frames again."},
        FailureCase{"aGonePanel", false, ENODEV, 6, 1,
                    "Error: the card is gone (No such device): frames are not shown any more."},
        FailureCase{"aGoneCardsFlips", true, ENODEV, 6, 1,
                    "Error: the card is gone (No such device): frames are not shown any more."},
        FailureCase{"flipsFailingForAWhile", true, EIO, 2, 6,
                    "Error: the card did not show a frame (PAGE_FLIP: Input/output error); later frames are "
                    "tried again. /dev/dri/card0\nThe card shows frames again."}),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST(DrmCard, ASecondBufferThatCannotBeMadeIsSaid) {
    FakeCard card;
    card.vblank = true;
    card.failCreateDumbFrom = 2;
    CardRecord opened("/dev/dri/card0");
    testing::internal::CaptureStderr();
    Opened result = openCapturing(opened.record);
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.error, fb::kOpenOk) << result.output;
    EXPECT_EQ(opened.record.card.buffers, 1u);
    EXPECT_EQ(said, "Warning: the card cannot make a second buffer (Cannot allocate memory): frames are drawn "
                    "into the buffer on screen and may tear. /dev/dri/card0\n");
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

// ---- the events read from the card

std::string flipRecord(uint64_t tag, uint32_t type = DRM_EVENT_FLIP_COMPLETE) {
    drm_event_vblank event{};
    event.base.type = type;
    event.base.length = sizeof event;
    event.user_data = tag;
    return std::string(reinterpret_cast<const char*>(&event), sizeof event);
}

std::string header(uint32_t type, uint32_t length) {
    drm_event event{type, length};
    return std::string(reinterpret_cast<const char*>(&event), sizeof event);
}

struct WalkCase {
    const char* name;
    std::string bytes;
    uint64_t awaited;
    bool flipDone;
    uint32_t flips;
    bool malformed;
};

void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

class DrmEventWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(DrmEventWalk, FindsTheAwaitedFlipByItsTag) {
    const WalkCase& c = GetParam();
    fb::CardEvents walk = fb::walkCardEvents(c.bytes.data(), c.bytes.size(), c.awaited);
    EXPECT_EQ(walk.flipDone, c.flipDone);
    EXPECT_EQ(walk.flips, c.flips);
    EXPECT_EQ(walk.malformed, c.malformed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrmEventWalk,
    testing::Values(
        WalkCase{"nothing", "", 5, false, 0, false},
        WalkCase{"theAwaitedFlip", flipRecord(5), 5, true, 1, false},
        WalkCase{"aLateOneOfTheFlipBefore", flipRecord(4), 5, false, 1, false},
        WalkCase{"theLateOneThenTheAwaited", flipRecord(4) + flipRecord(5), 5, true, 2, false},
        WalkCase{"aVblankEventWithTheTag", flipRecord(5, DRM_EVENT_VBLANK), 5, false, 0, false},
        WalkCase{"anEventOfAnotherKindPassedOver", header(0x80000001, 24) + std::string(16, '\0') + flipRecord(5), 5,
                 true, 1, false},
        WalkCase{"noFlipAwaited", flipRecord(0), 0, false, 1, false},
        WalkCase{"aFlipTooShortToCarryItsTag", header(DRM_EVENT_FLIP_COMPLETE, 8) + flipRecord(5), 5, true, 1,
                 false},
        WalkCase{"aHeaderCutShort", flipRecord(5) + header(DRM_EVENT_FLIP_COMPLETE, 32).substr(0, 5), 5, true, 1,
                 true},
        WalkCase{"aRecordShorterThanItsHeader", header(DRM_EVENT_FLIP_COMPLETE, 4) + flipRecord(5), 5, false, 0,
                 true},
        WalkCase{"aRecordRunningPastTheEnd", flipRecord(5).substr(0, 20), 5, false, 0, true}),
    [](const testing::TestParamInfo<WalkCase>& param) { return std::string(param.param.name); });

TEST(DrmNames, CardsAndRenderNodesAreToldFromOtherCharacterDevices) {
    EXPECT_EQ(fb::nodeKindOf(S_IFCHR | 0660, makedev(226, 0)), fb::NodeKind::kCard);
    EXPECT_EQ(fb::nodeKindOf(S_IFCHR | 0660, makedev(226, 1)), fb::NodeKind::kCard);
    // DRM devices share major number 226; minors from 128 up are render nodes, which cannot set
    // modes.
    EXPECT_EQ(fb::nodeKindOf(S_IFCHR | 0666, makedev(226, 128)), fb::NodeKind::kRenderNode);
    EXPECT_EQ(fb::nodeKindOf(S_IFCHR | 0660, makedev(29, 0)), fb::NodeKind::kFramebuffer);
    // The same numbers on a block device mean something else, so the file type has to be checked
    // as well.
    EXPECT_EQ(fb::nodeKindOf(S_IFBLK | 0660, makedev(226, 0)), fb::NodeKind::kFramebuffer);
    // A name that is not there, with or without a connector, opens as an fbdev node and fails so.
    EXPECT_EQ(fb::nodeKindOfName("/nonexistent/card0:HDMI-A-1"), fb::NodeKind::kFramebuffer);
    EXPECT_EQ(fb::nodeKindOfName("/dev/null:HDMI-A-1"), fb::NodeKind::kFramebuffer);

    char name[32];
    fb::connectorName(DRM_MODE_CONNECTOR_HDMIA, 2, name, sizeof name);
    EXPECT_STREQ(name, "HDMI-A-2");
    fb::connectorName(DRM_MODE_CONNECTOR_SPI, 1, name, sizeof name);
    EXPECT_STREQ(name, "SPI-1");
    fb::formatName(DRM_FORMAT_XRGB8888, name, sizeof name);
    EXPECT_STREQ(name, "XRGB8888");
    // The code of this format spells its own name, while that of XRGB8888 is the letters XR24, so
    // the longer name has to come from somewhere other than the code.
    fb::formatName(fourcc_code('N', 'V', '1', '2'), name, sizeof name);
    EXPECT_STREQ(name, "NV12");
}

}  // namespace
