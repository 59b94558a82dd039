// A card's open and close: master, the output chosen (drm_output.cpp), the dumb buffers shown by
// SETCRTC, the second buffer where frames are flipped; at close the console's CRTC set back
// before the buffers go.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "drm_fourcc.h"

#include "device/device_kind.h"
#include "device/drm_shared.h"
#include "device/sender.h"
#include "frame/frame.h"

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
    record.card.dumbHandle[slot] = create.handle;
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
    record.card.mapping[slot] = static_cast<uint8_t*>(mapping);

    drm_mode_fb_cmd2 add{};
    add.width = create.width;
    add.height = create.height;
    add.pixel_format = Rgb565::kDrmFourcc;
    add.handles[0] = create.handle;
    add.pitches[0] = create.pitch;
    if (!ask(calls, record.fd, DRM_IOCTL_MODE_ADDFB2, &add)) return BufferStep::kCannotAdd;
    record.card.framebuffer[slot] = add.fb_id;
    return BufferStep::kDone;
}

}  // namespace

bool setCrtc(DeviceRecord& record, const CardCalls& calls, uint32_t slot, const drm_mode_modeinfo* mode) {
    drm_mode_crtc crtc{};
    crtc.crtc_id = record.card.crtc;
    crtc.fb_id = record.card.framebuffer[slot];
    crtc.set_connectors_ptr = userPointer(&record.card.connector);
    crtc.count_connectors = 1;
    if (mode != nullptr) {
        crtc.mode = *mode;
        crtc.mode_valid = 1;
    } else {
        drm_mode_crtc current{};
        current.crtc_id = record.card.crtc;
        if (!ask(calls, record.fd, DRM_IOCTL_MODE_GETCRTC, &current)) return false;
        crtc.mode = current.mode;
        crtc.mode_valid = current.mode_valid;
    }
    return ask(calls, record.fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
}

namespace {

// Whether the CRTC counts vertical blanks (vc4's do; the tiny and panel drivers have none, and
// answer EOPNOTSUPP): only then does a flip wait for one, and two buffers avoid tearing.
bool crtcHasVblank(const DeviceRecord& record, const CardCalls& calls) {
    drm_crtc_get_sequence sequence{};
    sequence.crtc_id = record.card.crtc;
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
    record.card.buffers = 2;
    record.card.drawn = 1;
    record.mapping = record.card.mapping[1];
}

// Sets the saved CRTC again: the console's framebuffer, or the CRTC off as it was.
void restoreCrtc(DeviceRecord& record, const CardCalls& calls) {
    SavedCrtc* saved = record.card.console;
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

}  // namespace

const CardCalls& systemCardCalls() { return kSystemCalls; }

OpenError openCard(DeviceRecord& record, const CardCalls& calls) {
    record.card.calls = &calls;
    char path[kMaxPath];
    int fd = copyPath(record.deviceName, path, sizeof path) ? calls.open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd <= 0) {
        // Descriptor 0 marks a record without a device, so such a card cannot be kept.
        if (fd == 0) calls.close(fd);
        printf("Error: cannot open framebuffer device. %s\n", record.deviceName);
        return kCardCannotOpen;
    }
    record.fd = fd;
    // The first opener of a card without a master is its master already; asking again tells
    // whether another program (a desktop, say) is.
    if (!ask(calls, fd, DRM_IOCTL_SET_MASTER, nullptr)) {
        printf("Error: another program drives the display as the card's DRM master (a desktop, "
               "or another program drawing on it). Stop that program, or open the display's "
               "/dev/fbN instead. %s\n",
               record.deviceName);
        return kCardMasterRefused;
    }
    printf("The framebuffer device %s was opened successfully.\n", record.deviceName);

    drm_mode_modeinfo mode{};
    OpenError chosen = chooseCardOutput(record, calls, mode);
    if (chosen != kOpenOk) return chosen;

    record.width = mode.hdisplay;
    record.height = mode.vdisplay;
    record.bitsPerPixel = 16;
    if (!frameSizeFits(record.width, record.height)) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return kCardNoMemory;
    }
    size_t pixels = size_t(record.width) * size_t(record.height);
    record.lastFrame = static_cast<uint32_t*>(calloc(pixels > 0 ? pixels : 1, sizeof(uint32_t)));
    if (record.lastFrame == nullptr) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return kCardNoMemory;
    }
    switch (createBuffer(record, calls, 0, true)) {
    case BufferStep::kDone:
        break;
    case BufferStep::kCannotCreate:
        printf("Error: the card cannot create a %dx%d buffer of 16 bpp. %s\n", record.width,
               record.height, record.deviceName);
        return kCardNoBuffer;
    case BufferStep::kCannotMap:
        puts("Failed to mmap.");
        return kCardNoBuffer;
    case BufferStep::kCannotAdd:
        printf("Error: the card refuses an RGB565 framebuffer of %dx%d (%s). %s\n", record.width,
               record.height, strerror(errno), record.deviceName);
        return kCardNoBuffer;
    }
    record.card.buffers = 1;
    record.mapping = record.card.mapping[0];
    takeScreenAsLastFrame(record);
    if (!setCrtc(record, calls, 0, &mode)) {
        printf("Error: the card cannot show the buffer on its display (%s). %s\n", strerror(errno),
               record.deviceName);
        return kCardNoBuffer;
    }
    if (record.card.console != nullptr) record.card.console->taken = true;
    if (switchedOn(kForcePageFlipVariable) || crtcHasVblank(record, calls)) addBackBuffer(record, calls);
    // Without a thread (none could be made, or the variable asks so) the card sends inside update.
    if (record.card.buffers == 1 && !sendsInUpdate()) record.sender = startSender(record);
    return kOpenOk;
}

void closeCard(DeviceRecord& record, const CardCalls& calls) {
    stopSender(record.sender);
    if (record.fd != 0) {
        if (record.card.gone == 0) {
            // The console's framebuffer goes back on the CRTC before ours are removed: removing
            // the one on screen would switch the CRTC off.
            if (record.card.flipPending != 0) waitForFlip(record, calls, kFlipWaitMs);
            restoreCrtc(record, calls);
        }
        for (uint32_t slot = 0; slot < 2; ++slot) {
            if (record.card.framebuffer[slot] != 0)
                ask(calls, record.fd, DRM_IOCTL_MODE_RMFB, &record.card.framebuffer[slot]);
            if (record.card.mapping[slot] != nullptr) calls.munmap(record.card.mapping[slot], record.mapLength);
            if (record.card.dumbHandle[slot] != 0) {
                drm_mode_destroy_dumb destroy{record.card.dumbHandle[slot]};
                ask(calls, record.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
            }
        }
        ask(calls, record.fd, DRM_IOCTL_DROP_MASTER, nullptr);
        calls.close(record.fd);
    }
    free(record.card.console);
    record.card = CardState{};
    record.fd = 0;
    record.mapping = nullptr;
    record.mapLength = 0;
    record.rowStride = 0;
    memset(record.damage, 0, sizeof record.damage);
}

namespace {

// The card's steps with the calls it was opened with; a record whose open never reached the
// card has none, and holds nothing of it.
OpenError openSystemCard(DeviceRecord& record) { return openCard(record, systemCardCalls()); }
void prepareCard(DeviceRecord& record) { prepareCardFrame(record, *record.card.calls); }
void showCard(DeviceRecord& record) { showCardFrame(record, *record.card.calls); }
void releaseCard(DeviceRecord& record) {
    if (record.card.calls != nullptr) closeCard(record, *record.card.calls);
}

constexpr DeviceKind kCard{openSystemCard, prepareCard, updateFrameNotingBox, showCard, cardFrameCost, releaseCard};

}  // namespace

const DeviceKind& cardKind() { return kCard; }

}  // namespace fb
