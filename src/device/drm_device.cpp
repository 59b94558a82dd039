// A card's frames: before the pass, the wait for the last flip and the buffer about to be drawn
// brought up to date; the pass noting the changed box; after it, the page flip or the DIRTYFB
// (sent by a thread of its own on a one-buffer card), and what the card answers said once.

#include "device/drm_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <time.h>

#include "device/drm_shared.h"
#include "frame/frame.h"
#include "device/sender.h"

namespace fb {
namespace {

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

}  // namespace

// Completions of other flips (none is queued while one is pending, but a tag keeps a late one
// from ever being taken for the next) are passed over.
bool waitForFlip(DeviceRecord& record, const CardCalls& calls, int budgetMs) {
    int64_t deadline = monotonicMs() + budgetMs;
    while (record.card.flipPending != 0) {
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
        if (walkCardEvents(events, size_t(length), record.card.flipPending).flipDone) record.card.flipPending = 0;
    }
    return true;
}

namespace {

// Says once what keeps frames from the display, for as long as the same error lasts.
void sayFailure(DeviceRecord& record, const char* step, int error) {
    if (record.card.failing == error) return;
    record.card.failing = error;
    fprintf(stderr, "Error: the card did not show a frame (%s: %s); later frames are tried again. %s\n",
            step, strerror(error), record.deviceName);
}

void sayShown(DeviceRecord& record) {
    if (record.card.failing == 0) return;
    record.card.failing = 0;
    fprintf(stderr, "The card shows frames again. %s\n", record.deviceName);
}

// ENODEV: the card's device went away (an unbound or unplugged panel); it never comes back on
// this descriptor, so no call is made on it again.
bool sayGone(DeviceRecord& record, int error) {
    if (error != ENODEV) return false;
    if (record.card.gone == 0)
        fprintf(stderr, "Error: the card is gone (%s): frames are not shown any more. %s\n", strerror(error),
                record.deviceName);
    record.card.gone = 1;
    return true;
}

// Answers that cannot change while the card is open: the driver does not do what was asked.
bool refusedForGood(int error) { return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == ENOENT; }

// How many times a refused flip is tried again after waiting for the flip before it.
constexpr int kFlipAttempts = 3;

void flipFrame(DeviceRecord& record, const CardCalls& calls) {
    uint32_t drawn = record.card.drawn;
    int error = 0;
    for (int attempt = 0; attempt < kFlipAttempts; ++attempt) {
        drm_mode_crtc_page_flip flip{};
        flip.crtc_id = record.card.crtc;
        flip.fb_id = record.card.framebuffer[drawn];
        flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
        flip.user_data = record.card.flipsQueued + 1;
        if (ask(calls, record.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip)) {
            record.card.flipPending = record.card.flipsQueued = flip.user_data;
            // The buffer drawn next was last drawn before this frame and the refused ones.
            joinBox(record.card.unshownDamage, record.damage);
            memcpy(record.card.undrawnDamage, record.card.unshownDamage, sizeof record.card.undrawnDamage);
            setBox(record.card.unshownDamage, ChangedBox{0, 0, 0, 0});
            record.card.drawn = drawn ^ 1;
            record.mapping = record.card.mapping[record.card.drawn];
            sayShown(record);
            return;
        }
        error = errno;
        // The kernel still holds the flip before (its vertical blank is late): wait for its
        // event, then queue this one.
        if (error != EBUSY || record.card.flipPending == 0) break;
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
        record.card.buffers = 1;
        if (setCrtc(record, calls, drawn, nullptr)) {
            setBox(record.card.unshownDamage, ChangedBox{0, 0, 0, 0});
        } else if (!sayGone(record, errno)) {
            joinBox(record.card.unshownDamage, record.damage);
            sayFailure(record, "SETCRTC", errno);
        }
        return;
    }
    // Not shown: the buffer drawn stays the one drawn, and the one on screen lacks this frame too.
    joinBox(record.card.unshownDamage, record.damage);
    sayFailure(record, "PAGE_FLIP", error);
}

void markDirty(DeviceRecord& record, const CardCalls& calls) {
    if (record.card.dirtyRefused != 0) return;
    int32_t box[4];
    memcpy(box, record.damage, sizeof box);
    joinBox(box, record.card.unshownDamage);
    drm_clip_rect clip{uint16_t(box[0]), uint16_t(box[1]), uint16_t(box[2]), uint16_t(box[3])};
    drm_mode_fb_dirty_cmd dirty{};
    dirty.fb_id = record.card.framebuffer[record.card.drawn];
    dirty.num_clips = 1;
    dirty.clips_ptr = userPointer(&clip);
    if (ask(calls, record.fd, DRM_IOCTL_MODE_DIRTYFB, &dirty)) {
        setBox(record.card.unshownDamage, ChangedBox{0, 0, 0, 0});
        sayShown(record);
        return;
    }
    int error = errno;
    if (sayGone(record, error)) return;
    if (refusedForGood(error)) {
        record.card.dirtyRefused = 1;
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
    memcpy(record.card.unshownDamage, box, sizeof box);
    sayFailure(record, "DIRTYFB", error);
}

// The job of a one-buffer card's sending thread: the driver's DIRTYFB returns once the clip is
// on the panel's bus (38 ms for a 320x240 frame at 32 MHz). It touches only what markDirty does
// (the failure state and the damage not shown), and every other reader of those waits for the
// send first.
int32_t sendClip(DeviceRecord& record, const void* calls) {
    markDirty(record, *static_cast<const CardCalls*>(calls));
    return 0;
}

}  // namespace

void awaitCardSent(DeviceRecord& record) { awaitSent(record.sender); }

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

void prepareCardFrame(DeviceRecord& record, const CardCalls& calls) {
    // The pass writes the buffer the driver may still be sending from.
    awaitCardSent(record);
    if (record.card.buffers < 2 || record.card.gone != 0) return;
    // A flip whose event is late stays pending: the flip of this frame then waits for it.
    if (record.card.flipPending != 0) waitForFlip(record, calls, kFlipWaitMs);
    if (boxEmpty(record.card.undrawnDamage)) return;
    // From the last frame rather than the buffer on screen: scanout memory is often
    // write-combined, slow to read.
    size_t width = size_t(record.width);
    for (int32_t y = record.card.undrawnDamage[1]; y < record.card.undrawnDamage[3]; ++y) {
        const uint32_t* from = record.lastFrame + size_t(y) * width;
        uint8_t* row = record.mapping + size_t(y) * record.rowStride;
        for (int32_t x = record.card.undrawnDamage[0]; x < record.card.undrawnDamage[2]; ++x) {
            Rgb565::Word word = Rgb565::word(from[x]);
            memcpy(row + 2 * size_t(x), &word, sizeof word);
        }
    }
    setBox(record.card.undrawnDamage, ChangedBox{0, 0, 0, 0});
}

void showCardFrame(DeviceRecord& record, const CardCalls& calls) {
    awaitCardSent(record);
    if (record.fd == 0 || record.card.gone != 0 || boxEmpty(record.damage)) return;
    if (record.card.buffers == 2) {
        flipFrame(record, calls);
    } else if (record.sender != nullptr) {
        handOver(*record.sender, sendClip, &calls);
    } else {
        markDirty(record, calls);
    }
}

}  // namespace fb
