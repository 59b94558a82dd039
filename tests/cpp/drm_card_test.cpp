// A DRM card through the CardCalls seam: a fake driver answers the mode-setting ioctls from a
// small model of connectors, encoders, CRTCs and planes, and counts what the library takes from
// it, so that every refusal can be shown to give all of it back.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/sysmacros.h>

#include "drm.h"
#include "drm_fourcc.h"
#include "drm_mode.h"

#include "drm_device.h"
#include "frame.h"

namespace {

// One connector as GETCONNECTOR reports it. The mode list is copied to the caller as it stands, so
// the order here is the order the library sees.
struct FakeConnector {
    uint32_t id;
    uint32_t type;
    uint32_t typeId;
    bool connected;
    std::vector<drm_mode_modeinfo> modes;
    uint32_t encoder;  // the one it can use; its CRTC comes from the encoder
};

// Fills in only the size, the preferred flag and a name such as "64x48". The clock and sync
// timings stay zero, which is enough because the fake does not read them.
drm_mode_modeinfo mode(uint16_t width, uint16_t height, bool preferred) {
    drm_mode_modeinfo info{};
    info.hdisplay = width;
    info.vdisplay = height;
    info.type = preferred ? DRM_MODE_TYPE_PREFERRED : 0;
    snprintf(info.name, sizeof info.name, "%ux%u", width, height);
    return info;
}

// The card's state plus the switches that make single steps fail. The entries of CardCalls are
// plain functions without a context argument, so they reach the card through the static pointer
// `active`. That allows one live FakeCard at a time: a second would take the pointer over, and its
// destructor would clear it.
class FakeCard {
public:
    static constexpr int kFd = 91;
    static constexpr uint32_t kCrtc = 31;
    static constexpr uint32_t kEncoder = 41;
    static constexpr uint32_t kPrimaryPlane = 51;
    static constexpr uint32_t kOverlayPlane = 52;
    static constexpr uint32_t kTypeProperty = 61;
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
    std::vector<FakeConnector> connectors{{11, DRM_MODE_CONNECTOR_VGA, 1, true,
                                           {mode(800, 600, false), mode(64, 48, true)}, kEncoder}};
    // XRGB8888 comes first although the tests expect an RG16 framebuffer, so taking the first
    // format offered would show up as a failure.
    std::vector<uint32_t> primaryFormats{DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565};
    std::vector<uint32_t> overlayFormats{DRM_FORMAT_RGB565};
    // Makes fakeOpen leave the opener without master rights and SET_MASTER answer EBUSY.
    bool otherMaster = false;
    bool failResources = false;
    bool failMmap = false;
    bool failAddFramebuffer = false;
    bool failSetCrtc = false;
    // Decides whether CRTC_GET_SEQUENCE succeeds. The tests that set it expect the library to open
    // with two buffers and flip between them.
    bool vblank = false;
    bool flipEvents = true;   // a flip's completion arrives as an event
    bool refuseFlips = false;
    // The errno DIRTYFB fails with, or 0 for success. The call and its clips are recorded in both
    // cases.
    int dirtyError = 0;

    // What the library did, in order: "SET_MASTER", "CREATE_DUMB 1", "ADDFB2 RG16", ...
    std::vector<std::string> calls;
    // A buffer backed by ordinary heap memory. `mapped` is set by fakeMmap and cleared by
    // fakeMunmap, and it is a plain flag, not a count of mappings.
    struct Dumb {
        uint8_t* memory;
        size_t size;
        bool mapped;
    };
    std::map<uint32_t, Dumb> dumb;         // live dumb buffers by handle
    std::map<uint32_t, uint32_t> framebuffers;  // live framebuffer id -> dumb handle
    // 0 stands for a dark screen, which cannot clash with a real id because those start at 101.
    uint32_t shown = 0;                    // framebuffer on the CRTC
    uint32_t setCrtcConnector = 0;
    drm_mode_modeinfo setCrtcMode{};
    std::vector<drm_clip_rect> dirtyClips;
    // Flip completions not read yet. PAGE_FLIP raises the number, fakeRead brings it down, and
    // while it is above zero another flip gets EBUSY.
    int pendingEvents = 0;
    bool open = false;
    bool master = false;

    static FakeCard* active;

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

    // True once the descriptor, master rights, buffers and framebuffers are all given back.
    // Closing the descriptor does not empty the two maps, so a buffer or framebuffer that was not
    // released one by one is noticed here.
    bool holdsNothing() const {
        return !open && !master && dumb.empty() && framebuffers.empty();
    }

    int ioctl(unsigned long request, void* argument);

private:
    // Handles and framebuffer ids count up and are not reused, so the first buffer of a test is
    // always 1 and its framebuffer 101, and the expected call lists can name them.
    uint32_t nextHandle_ = 1;
    uint32_t nextFramebuffer_ = 101;
    const FakeConnector* connector(uint32_t id) const {
        for (const FakeConnector& c : connectors)
            if (c.id == id) return &c;
        return nullptr;
    }
    // Sets errno and returns -1 as the system call wrapper does, so that a case can refuse in one
    // statement.
    int fail(int error) {
        errno = error;
        return -1;
    }
    // DRM structures carry user pointers as 64-bit integers. Going through uintptr_t keeps the
    // cast valid where pointers have 32 bits.
    template <class T>
    static T* at(uint64_t pointer) {
        return reinterpret_cast<T*>(uintptr_t(pointer));
    }
    // Answers in the two passes DRM callers use: the count is written every time, the formats only
    // when the caller has room for all of them. With two formats, a first call with count 0 learns
    // 2, and a second with room for 2 gets the list.
    void planeAnswer(drm_mode_get_plane& plane, const std::vector<uint32_t>& formats) {
        // A bit mask over positions in the CRTC list, not over ids: bit 0 is the single CRTC that
        // GETRESOURCES reports.
        plane.possible_crtcs = 1;
        if (plane.count_format_types >= formats.size() && !formats.empty())
            memcpy(at<uint32_t>(plane.format_type_ptr), formats.data(), formats.size() * 4);
        plane.count_format_types = uint32_t(formats.size());
    }
};

FakeCard* FakeCard::active = nullptr;

// Answers one request from the model and returns 0, or -1 with errno set. Requests that change the
// card are recorded in `calls`, mostly before they can be refused, so a refused attempt is counted
// as well. Successful queries leave no trace, which keeps the expected lists short.
int FakeCard::ioctl(unsigned long request, void* argument) {
    switch (request) {
    case DRM_IOCTL_SET_MASTER:
        calls.push_back("SET_MASTER");
        if (otherMaster) return fail(EBUSY);
        master = true;
        return 0;
    case DRM_IOCTL_DROP_MASTER:
        calls.push_back("DROP_MASTER");
        // Dropping rights that are not held is an error, so a library that gave them up twice
        // would leave a failed call in the record.
        if (!master) return fail(EINVAL);
        master = false;
        return 0;
    case DRM_IOCTL_SET_CLIENT_CAP:
        return 0;
    case DRM_IOCTL_MODE_GETRESOURCES: {
        if (failResources) return fail(EOPNOTSUPP);
        auto& res = *static_cast<drm_mode_card_res*>(argument);
        uint32_t crtc = kCrtc;
        // An id is copied only when the caller made room for it. The totals are written afterwards
        // in any case, so a first call with zero counts serves to learn the sizes.
        if (res.count_crtcs >= 1) memcpy(at<uint32_t>(res.crtc_id_ptr), &crtc, 4);
        for (uint32_t i = 0; i < connectors.size() && i < res.count_connectors; ++i)
            at<uint32_t>(res.connector_id_ptr)[i] = connectors[i].id;
        res.count_crtcs = 1;
        res.count_connectors = uint32_t(connectors.size());
        return 0;
    }
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        auto& get = *static_cast<drm_mode_get_connector*>(argument);
        const FakeConnector* c = connector(get.connector_id);
        if (c == nullptr) return fail(ENOENT);
        // Modes are copied all or none: with room for fewer than the connector has, the caller
        // gets only the count and must ask again.
        if (get.count_modes >= c->modes.size() && !c->modes.empty())
            memcpy(at<drm_mode_modeinfo>(get.modes_ptr), c->modes.data(),
                   c->modes.size() * sizeof(drm_mode_modeinfo));
        if (get.count_encoders >= 1) memcpy(at<uint32_t>(get.encoders_ptr), &c->encoder, 4);
        get.count_modes = uint32_t(c->modes.size());
        get.count_encoders = 1;
        // No encoder is attached at the moment, and GETENCODER reports no CRTC either. The library
        // therefore has to work its way from the encoder list and `possible_crtcs` to a CRTC and
        // cannot take over a running setup.
        get.encoder_id = 0;
        get.connector_type = c->type;
        get.connector_type_id = c->typeId;
        // DRM's connection states: 1 is connected, 2 is disconnected.
        get.connection = c->connected ? 1 : 2;
        return 0;
    }
    case DRM_IOCTL_MODE_GETENCODER: {
        auto& encoder = *static_cast<drm_mode_get_encoder*>(argument);
        encoder.crtc_id = 0;
        encoder.possible_crtcs = 1;
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        auto& res = *static_cast<drm_mode_get_plane_res*>(argument);
        // The overlay is listed before the primary plane on purpose for the lookup: it offers
        // RGB565 even in the case where the primary does not, so code that took the first plane
        // would miss that refusal.
        uint32_t planes[2] = {kOverlayPlane, kPrimaryPlane};
        if (res.count_planes >= 2) memcpy(at<uint32_t>(res.plane_id_ptr), planes, sizeof planes);
        res.count_planes = 2;
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        auto& plane = *static_cast<drm_mode_get_plane*>(argument);
        planeAnswer(plane, plane.plane_id == kPrimaryPlane ? primaryFormats : overlayFormats);
        return 0;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        auto& properties = *static_cast<drm_mode_obj_get_properties*>(argument);
        if (properties.count_props >= 1) {
            at<uint32_t>(properties.props_ptr)[0] = kTypeProperty;
            // The values of DRM's plane type property: 1 for a primary plane, 0 for an overlay.
            at<uint64_t>(properties.prop_values_ptr)[0] = properties.obj_id == kPrimaryPlane ? 1 : 0;
        }
        properties.count_props = 1;
        return 0;
    }
    case DRM_IOCTL_MODE_GETPROPERTY: {
        auto& property = *static_cast<drm_mode_get_property*>(argument);
        // The card has a single property, so every id gets the same name and the library must
        // match planes by that name and the value above.
        snprintf(property.name, sizeof property.name, "type");
        return 0;
    }
    case DRM_IOCTL_MODE_CREATE_DUMB: {
        auto& create = *static_cast<drm_mode_create_dumb*>(argument);
        create.handle = nextHandle_++;
        // Rows padded to 64 bytes, as many drivers align them.
        create.pitch = (create.width * create.bpp / 8 + 63) / 64 * 64;
        // Widened before multiplying so that a large mode cannot overflow 32 bits. For 64x48 at 16
        // bpp the pitch is 128 and the size 128 * 48 = 6144; for 32x16 it is 64 and 1024.
        create.size = uint64_t(create.pitch) * create.height;
        // The memory starts zeroed, so a new buffer matches an all-black frame.
        dumb[create.handle] = {static_cast<uint8_t*>(calloc(size_t(create.size), 1)), size_t(create.size), false};
        calls.push_back("CREATE_DUMB " + std::to_string(create.handle));
        return 0;
    }
    case DRM_IOCTL_MODE_MAP_DUMB: {
        // Above 4 GiB, as a 64-bit kernel hands them out, also to a 32-bit program.
        auto& map = *static_cast<drm_mode_map_dumb*>(argument);
        // The offset is a token for the handle, not a place in memory: handle 1 gives 4 GiB +
        // 4096. fakeMmap reverses the shift to find the buffer.
        map.offset = kMapOffsets + (uint64_t(map.handle) << 12);
        return 0;
    }
    case DRM_IOCTL_MODE_DESTROY_DUMB: {
        auto& destroy = *static_cast<drm_mode_destroy_dumb*>(argument);
        calls.push_back("DESTROY_DUMB " + std::to_string(destroy.handle));
        auto buffer = dumb.find(destroy.handle);
        if (buffer == dumb.end()) return fail(ENOENT);
        // Unmapping has to come before the destroy, because the memory is freed here and a
        // remaining mapping would point at freed memory.
        EXPECT_FALSE(buffer->second.mapped) << "a dumb buffer destroyed while mapped";
        free(buffer->second.memory);
        dumb.erase(buffer);
        return 0;
    }
    case DRM_IOCTL_MODE_ADDFB2: {
        auto& add = *static_cast<drm_mode_fb_cmd2*>(argument);
        char format[5] = {};
        // The format code holds four letters in its four bytes, read here in little-endian order,
        // so RGB565 is recorded as "RG16". The fifth byte stays zero and ends the string.
        memcpy(format, &add.pixel_format, 4);
        calls.push_back(std::string("ADDFB2 ") + format);
        if (failAddFramebuffer) return fail(EINVAL);
        add.fb_id = nextFramebuffer_++;
        // Only the first plane's handle is kept, which is enough for packed formats such as
        // RGB565.
        framebuffers[add.fb_id] = add.handles[0];
        return 0;
    }
    case DRM_IOCTL_MODE_RMFB: {
        // RMFB takes a bare pointer to the id, not a structure.
        uint32_t id = *static_cast<uint32_t*>(argument);
        calls.push_back("RMFB " + std::to_string(id));
        if (framebuffers.erase(id) == 0) return fail(ENOENT);
        // Removing the framebuffer on screen turns the screen dark, after which shownMemory gives
        // null.
        if (shown == id) shown = 0;
        return 0;
    }
    case DRM_IOCTL_MODE_SETCRTC: {
        auto& crtc = *static_cast<drm_mode_crtc*>(argument);
        calls.push_back("SETCRTC " + std::to_string(crtc.fb_id));
        // A refusal leaves the screen, the connector and the mode as they were.
        if (failSetCrtc) return fail(EINVAL);
        shown = crtc.fb_id;
        setCrtcConnector = at<uint32_t>(crtc.set_connectors_ptr)[0];
        // A call without a mode keeps the one set before, which GETCRTC then goes on reporting.
        if (crtc.mode_valid) setCrtcMode = crtc.mode;
        return 0;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        auto& crtc = *static_cast<drm_mode_crtc*>(argument);
        crtc.mode = setCrtcMode;
        crtc.mode_valid = 1;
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
        // A flip is refused while the completion of the last one is unread, as a real driver does.
        // A library that skipped the wait for the event would run into this.
        if (refuseFlips || pendingEvents > 0) return fail(EBUSY);
        // The new buffer is on screen at once, without waiting for a blank, so tests can look at
        // it straight after the call. With `flipEvents` off nothing becomes pending and the next
        // flip is accepted too.
        shown = flip.fb_id;
        if (flipEvents) ++pendingEvents;
        return 0;
    }
    case DRM_IOCTL_MODE_DIRTYFB: {
        auto& dirty = *static_cast<drm_mode_fb_dirty_cmd*>(argument);
        calls.push_back("DIRTYFB " + std::to_string(dirty.fb_id));
        for (uint32_t i = 0; i < dirty.num_clips; ++i) dirtyClips.push_back(at<drm_clip_rect>(dirty.clips_ptr)[i]);
        if (dirtyError != 0) return fail(dirtyError);
        return 0;
    }
    }
    // Recording the number shows which request the model does not know; the library sees ENOTTY,
    // the usual answer of a device without that ioctl.
    calls.push_back("unknown ioctl " + std::to_string(request));
    return fail(ENOTTY);
}

// Records the path as it was passed, so a test can check that a connector suffix was cut off
// before opening.
int fakeOpen(const char* path, int) {
    FakeCard& card = *FakeCard::active;
    card.calls.push_back(std::string("open ") + path);
    card.open = true;
    // The first opener of a card without a master becomes its master.
    card.master = !card.otherMaster;
    return FakeCard::kFd;
}

// Ends master rights together with the descriptor but leaves buffers and framebuffers alone, so
// that holdsNothing can still find them.
int fakeClose(int fd) {
    EXPECT_EQ(fd, FakeCard::kFd);
    FakeCard& card = *FakeCard::active;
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

// Does not wait: with no event pending it reports a timeout at once, so the case with lost events
// runs without real delays.
int fakePoll(pollfd* fds, nfds_t, int) {
    FakeCard& card = *FakeCard::active;
    card.calls.push_back("poll");
    fds[0].revents = card.pendingEvents > 0 ? POLLIN : 0;
    return card.pendingEvents > 0 ? 1 : 0;
}

ssize_t fakeRead(int, void* buffer, size_t length) {
    FakeCard& card = *FakeCard::active;
    card.calls.push_back("read");
    size_t used = 0;
    // Hands over as many whole events as fit in the buffer and takes each off the pending count.
    // With none pending the result is 0 bytes.
    for (; card.pendingEvents > 0 && used + sizeof(drm_event_vblank) <= length; --card.pendingEvents) {
        drm_event_vblank event{};
        event.base.type = DRM_EVENT_FLIP_COMPLETE;
        event.base.length = sizeof event;
        memcpy(static_cast<char*>(buffer) + used, &event, sizeof event);
        used += sizeof event;
    }
    return ssize_t(used);
}

// The functions are matched by position, so their order must follow the members of fb::CardCalls.
constexpr fb::CardCalls kFakeCalls{fakeOpen, fakeClose, fakeIoctl, fakeMmap, fakeMunmap, fakePoll, fakeRead};

// A record as openDevice makes it for a card name: cleared, with its own copy of the name.
struct CardRecord {
    DeviceRecord record{};
    // The name is a heap copy because it is released with `free`, either here or in closeRecord.
    explicit CardRecord(const char* name) { record.deviceName = strdup(name); }
    ~CardRecord() {
        free(record.deviceName);
        free(record.lastFrame);
    }
};

struct Opened {
    fb::OpenError error;
    std::string output;
};

// Opens through the fake calls and keeps what was printed. The error is taken before the capture
// ends, so the messages of a failed open are included.
Opened openCapturing(DeviceRecord& record) {
    testing::internal::CaptureStdout();
    fb::OpenError error = fb::openCard(record, kFakeCalls);
    return {error, testing::internal::GetCapturedStdout()};
}

// Closes as closeDevice does: the card, then the last frame and the name.
void closeRecord(CardRecord& card) {
    fb::closeCard(card.record, kFakeCalls);
    free(card.record.lastFrame);
    free(card.record.deviceName);
    // Cleared so that the destructor of CardRecord, which frees the same two pointers, does not
    // free them again.
    card.record.lastFrame = nullptr;
    card.record.deviceName = nullptr;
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
    // 64 pixels of 2 bytes make 128, already a multiple of 64, so the driver adds no padding.
    EXPECT_EQ(record.rowStride, 128u);
    EXPECT_EQ(record.cardBuffers, 1u);
    // With one buffer the library draws straight into the memory on screen.
    EXPECT_EQ(record.mapping, card.shownMemory());
    EXPECT_EQ(card.setCrtcConnector, 11u);
    EXPECT_EQ(card.setCrtcMode.hdisplay, 64);
    EXPECT_EQ(card.count("ADDFB2 RG16"), 1u);
    EXPECT_EQ(card.count("PAGE_FLIP"), 0u);

    // Empties the record so that the comparison below covers the close alone.
    card.calls.clear();
    fb::closeCard(record, kFakeCalls);
    EXPECT_EQ(record.fd, 0);
    EXPECT_EQ(record.mapping, nullptr);
    EXPECT_EQ(record.card, 0);
    EXPECT_EQ(record.cardMapping[0], nullptr);
    EXPECT_TRUE(card.holdsNothing());
    // The exact order matters: the framebuffer goes before the buffer it refers to, the mapping
    // before the destroy, and master rights before the descriptor they belong to.
    EXPECT_EQ(card.calls, (std::vector<std::string>{"RMFB 101", "munmap 1", "DESTROY_DUMB 1",
                                                    "DROP_MASTER", "close"}));
    // A second close touches nothing.
    card.calls.clear();
    closeRecord(opened);
    EXPECT_TRUE(card.calls.empty());
}

TEST(DrmCard, AConnectorNamedAfterThePathIsTheOneDriven) {
    FakeCard card;
    // Its mode differs from both modes of the VGA connector, so the size in the record also tells
    // which connector was chosen.
    card.connectors.push_back({12, DRM_MODE_CONNECTOR_HDMIA, 2, true, {mode(32, 16, true)}, FakeCard::kEncoder});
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
    // The message must name the device as the caller wrote it, with the connector suffix if there
    // was one.
    EXPECT_NE(result.output.find(refusal.deviceName), std::string::npos) << result.output;
    EXPECT_TRUE(card.holdsNothing());
    // Has entries to look at only when the check before it failed, and then tells whether a leaked
    // buffer was still mapped as well.
    for (auto& buffer : card.dumb) EXPECT_FALSE(buffer.second.mapped);
    EXPECT_EQ(opened.record.fd, 0);
    EXPECT_EQ(opened.record.mapping, nullptr);
    EXPECT_EQ(opened.record.card, 0);
}

// The cases fail at different stages of the open, from gaining master rights to showing the
// buffer. The later the failure, the more has to be undone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrmRefusals,
    testing::Values(
        Refusal{"anotherMaster", "/dev/dri/card0", [](FakeCard& c) { c.otherMaster = true; },
                fb::kCannotOpen, "DRM master"},
        Refusal{"noModeSetting", "/dev/dri/card0", [](FakeCard& c) { c.failResources = true; },
                fb::kNoFixedInfo, "display resources"},
        Refusal{"nothingConnected", "/dev/dri/card0", [](FakeCard& c) { c.connectors[0].connected = false; },
                fb::kNoVariableInfo, "VGA-1 not connected"},
        Refusal{"unknownConnector", "/dev/dri/card0:HDMI-A-1", [](FakeCard&) {}, fb::kNoVariableInfo,
                "no connector named HDMI-A-1 (its connectors: VGA-1 connected)"},
        Refusal{"primaryPlaneWithoutRgb565", "/dev/dri/card0",
                [](FakeCard& c) { c.primaryFormats = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888}; },
                fb::kCannotMap, "offers XRGB8888, ARGB8888"},
        Refusal{"noMapping", "/dev/dri/card0", [](FakeCard& c) { c.failMmap = true; }, fb::kCannotMap,
                "Failed to mmap."},
        Refusal{"framebufferRefused", "/dev/dri/card0", [](FakeCard& c) { c.failAddFramebuffer = true; },
                fb::kCannotMap, "refuses an RGB565 framebuffer"},
        Refusal{"crtcRefused", "/dev/dri/card0", [](FakeCard& c) { c.failSetCrtc = true; }, fb::kCannotMap,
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
bool pushFrame(DeviceRecord& record, const std::vector<uint32_t>& frame) {
    fb::prepareCardFrame(record, kFakeCalls);
    bool changed = fb::updateCardFrame(record, frame.data(), frame.size(), fb::updateFrame);
    // An unchanged frame is not shown at all, so it costs neither a dirty call nor a flip.
    if (changed) fb::showCardFrame(record, kFakeCalls);
    return changed;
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
};

void PrintTo(const FlipCase& c, std::ostream* out) { *out << c.name; }

class DrmPageFlips : public testing::TestWithParam<FlipCase> {};

// Random changes on a flipping card: whatever buffer is on screen after each changed frame shows
// that frame exactly, though each buffer was drawn only every other frame.
TEST_P(DrmPageFlips, TheBufferFlippedToShowsEveryFrameExactly) {
    const FlipCase& c = GetParam();
    FakeCard card;
    card.vblank = c.vblank;
    card.flipEvents = c.flipEvents;
    std::unique_ptr<EnvironmentVariable> forced;
    // Must be set before the card is opened, since the number of buffers is checked right after
    // the open. The object lives until the test ends.
    if (c.forced) forced.reset(new EnvironmentVariable(fb::kForcePageFlipVariable, "1"));
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    ASSERT_EQ(record.cardBuffers, 2u);
    EXPECT_NE(record.mapping, card.shownMemory()) << "updates draw into the buffer on screen";

    // A fixed seed makes a failing step repeatable.
    std::mt19937 random(23);
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    for (int step = 0; step < 60; ++step) {
        // Every seventh step, starting with step 0, repeats the frame unchanged; the others
        // overwrite between 1 and 40 pixels. This mixes updates that must flip with ones that must
        // not.
        frame = randomFrame(random, frame, step % 7 == 0 ? 0 : 1 + int(random() % 40));
        uint32_t shownBefore = card.shown;
        bool changed = pushFrame(record, frame);
        if (!changed) {
            EXPECT_EQ(card.shown, shownBefore);
            continue;
        }
        EXPECT_NE(card.shown, shownBefore) << "frame " << step << " was not flipped to";
        expectShows(card.shownMemory(), record, frame, step);
        // Stops at the first wrong frame, because later ones would mostly repeat the same failure.
        if (HasFailure()) break;
    }
    EXPECT_EQ(card.count("DIRTYFB"), 0u);
    if (!c.flipEvents) {
        // Each wait for a lost event is bounded: the card then goes on with the buffer it drew.
        EXPECT_EQ(record.cardBuffers, 2u);
    }
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

// In the second case the CRTC counts no blanks, so the two buffers can only come from the
// environment variable. In the third, flips succeed but no completion is ever readable.
INSTANTIATE_TEST_SUITE_P(Cases, DrmPageFlips,
                         testing::Values(FlipCase{"vblank", true, false, true},
                                         FlipCase{"forcedWithoutVblank", false, true, true},
                                         FlipCase{"eventsLost", true, false, false}),
                         [](const testing::TestParamInfo<FlipCase>& param) { return std::string(param.param.name); });

TEST(DrmCard, ARefusedFlipShowsTheFrameDrawnAndGoesOnWithOneBuffer) {
    FakeCard card;
    card.vblank = true;
    CardRecord opened("/dev/dri/card0");
    ASSERT_EQ(openCapturing(opened.record).error, fb::kOpenOk);
    DeviceRecord& record = opened.record;
    // Set after the open, so the card starts with two buffers and meets the refusal at its first
    // flip.
    card.refuseFlips = true;
    std::mt19937 random(5);
    std::vector<uint32_t> frame(size_t(record.width) * record.height, 0);
    for (int step = 0; step < 6; ++step) {
        frame = randomFrame(random, frame, 30);
        ASSERT_TRUE(pushFrame(record, frame));
        expectShows(card.shownMemory(), record, frame, step);
    }
    EXPECT_EQ(record.cardBuffers, 1u);
    // Only the first frame tries to flip. From then on the single buffer is used, and all six
    // frames must still appear on screen.
    EXPECT_EQ(card.count("PAGE_FLIP"), 1u);
    closeRecord(opened);
    EXPECT_TRUE(card.holdsNothing());
}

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
