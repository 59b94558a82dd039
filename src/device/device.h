#pragma once

#include <cstdint>

#include <linux/fb.h>

#include "device/device_record.h"

namespace fb {

// openDevice reports these in place of a record; the Java side sees them in place of a handle.
enum OpenError : int32_t {
    kOpenOk = 0,
    kCannotOpen = 1,         // node cannot be opened, bad dummy size, or out of memory
    kNoFixedInfo = 2,        // FBIOGET_FSCREENINFO failed
    kNoVariableInfo = 3,     // FBIOGET_VSCREENINFO failed
    kCannotMap = 4,          // mmap of device memory failed
    // A DRM card's steps, each its own reason (drm_device.h); the Java side maps each to one of
    // the four codes above and its words.
    kCardCannotOpen = 11,     // the node cannot be opened (no permission, no driver behind it)
    kCardMasterRefused = 12,  // another program is the card's DRM master
    kCardNoModes = 13,        // the card sets no modes (render-only)
    kCardNoDisplay = 14,      // no display connected, the named connector missing, or no CRTC free
    kCardNoRgb565 = 15,       // the CRTC's primary plane takes no RGB565
    kCardNoBuffer = 16,       // the dumb buffer cannot be created, mapped, added or shown
    kCardNoMemory = 17,       // the frame is too large, or memory ran out
};
constexpr int32_t kLastOpenError = kCardNoMemory;

// The depth updates draw, in 5-6-5 words, and the one a dummy reports: it keeps its frames only.
constexpr int32_t kDrawnDepth = 16;
constexpr int32_t kDummyDepth = 0;

struct OpenResult {
    DeviceRecord* record;  // null unless error is kOpenOk
    OpenError error;
};

struct DummySize {
    int32_t width;
    int32_t height;
    bool valid;  // false for a negative size or a number that does not fit an int
};

// Opens the device an absolute path names (a DRM card, or else a framebuffer node), or a dummy
// device for any other name. On failure everything acquired on the way is released again, by
// the same steps as closeDevice.
OpenResult openDevice(const char* deviceName);

// Releases what the record holds and clears it, once a send still pending is done; the record
// itself stays allocated.
void closeDevice(DeviceRecord& record);

// Before an update pins its array and its pass writes device memory, for what may block: on a
// DRM card the wait (bounded) for its last flip or send, and the buffer about to be drawn
// brought up to date; on a node the wait for the sync handed to its thread, whose driver may
// still be sending the rows the pass would write. Nothing on a dummy.
void prepareFrame(DeviceRecord& record);

// Called after an update that changed a pixel, once the frame's array is let go: on a device
// node that asks for it, one fsync of the node, which makes a driver with deferred I/O (DRM
// panel drivers' fbdev emulation, fbtft) send the written pages now instead of at its next
// timer tick, and returns at once on any other framebuffer. On a node whose driver maps pages
// for deferred I/O (unless kSendInUpdateVariable is set at the open) the sync is handed to the
// node's sending thread (sender.h, made at the first sync) and this returns while the driver
// sends; the next prepareFrame, flushWrites or closeDevice waits for it. Its result is of no use to the
// caller: the words are in device memory either way. Dummies and other depths make no call,
// and neither does a node whose driver refused a sync for good (no fsync at all): the first
// such answer switches the record's syncs off. On a DRM card: the rectangle the update changed
// goes to the driver (DIRTYFB), or the buffer just drawn is flipped to (drm_device.h).
void flushWrites(DeviceRecord& record);

// The environment variable that, set to 1 when a device is opened, keeps that device from ever
// being synced after an update: for tests that compare the driver's behaviour with and without.
constexpr const char* kNoFlushVariable = "PIFRAMEBUFFER_NO_FLUSH";

// Whether the environment variable of that name is set to 1: the library's switches for tests
// and comparisons, each read when a device is opened.
bool switchedOn(const char* variable);

// Reads "dummy_%dx%d" the way sscanf would, without its undefined behaviour on overflow:
// a size that the name does not reach is 0.
DummySize parseDummyName(const char* name);

// Whether a last frame of width x height pixels has a non-negative byte count that fits 32 bits.
bool frameSizeFits(int32_t width, int32_t height);

// Bytes from one row of device memory to the next for a 16 bpp mode: the driver's line length
// when it pads rows, otherwise rows lie back to back.
uint32_t rowStrideFor(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

}  // namespace fb
