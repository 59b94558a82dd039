#pragma once

// A DRM/KMS card (/dev/dri/cardN) as a 16 bpp device: a dumb buffer in RGB565 set on the CRTC of
// the connector the console would drive, in its mode, written by the same frame pass as an fbdev
// node's memory, and the rectangle that changed handed to the driver (DIRTYFB) or flipped to
// (PAGE_FLIP) once the frame's array is let go. Every call into the kernel goes through a
// CardCalls table, so that tests can stand in for a driver. Its units (drm_shared.h): what to
// drive (drm_output.cpp, drm_names.cpp), the open and close (drm_card.cpp), the frames
// (drm_device.cpp).

#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "device/device_record.h"
#include "device/device.h"
#include "frame/frame.h"

namespace fb {

struct CardCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    // The offset is 64 bits wide on every target: a 64-bit kernel under a 32-bit program (a
    // Raspberry Pi 4's usual setup) hands out dumb-buffer offsets above 4 GiB.
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, uint64_t offset);
    int (*munmap)(void* address, size_t length);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    ssize_t (*read)(int fd, void* buffer, size_t length);
};

// The kernel's own calls.
const CardCalls& systemCardCalls();

// Character devices of this major number are DRM nodes; minors below 64 are the cards that
// drive displays (render nodes, 128 and up, cannot set a mode).
constexpr unsigned kDrmMajor = 226;
constexpr unsigned kFirstRenderMinor = 64;

// How a name that begins with "/" is to be opened.
enum class NodeKind { kFramebuffer, kCard, kRenderNode };

// From the node's stat: a card, a render node, or anything else (opened as an fbdev node).
NodeKind nodeKindOf(mode_t mode, dev_t device);

// The kind of node a name points at: the part before a ":CONNECTOR" suffix is looked at when it
// is a DRM node, the whole name otherwise.
NodeKind nodeKindOfName(const char* deviceName);

// Set to 1 when a card is opened: two dumb buffers and page flips even where the CRTC has no
// vertical blank, so the flipping path can be tested on any driver.
constexpr const char* kForcePageFlipVariable = "PIFRAMEBUFFER_DRM_PAGE_FLIP";

// How long an update waits for the previous flip's event. A flip whose event has not come by
// then stays pending: the next flip, refused while the kernel holds it, waits for it again.
constexpr int kFlipWaitMs = 100;

// What one read of the card's descriptor gave: drm_event records back to back.
struct CardEvents {
    bool flipDone;   // the completion of the flip tagged AWAITED (its user_data) was among them
    uint32_t flips;  // page flip completions of any tag
    bool malformed;  // a record shorter than its header or running past the end: the rest is skipped
};

// Walks the records of a read: flip completions counted, the awaited one told apart by its tag,
// other events passed over.
CardEvents walkCardEvents(const void* events, size_t length, uint64_t awaited);

// The card's operations (device_kind.h), over the kernel's calls: what openDevice gives a card.
// A test that opens a card through its own calls sets it as the record's kind, so that the
// calls it opened with serve the rest.
const DeviceKind& cardKind();

// Opens the card named by record.deviceName (a path, optionally followed by ":CONNECTOR", such
// as /dev/dri/card1:HDMI-A-2) and fills the record as a 16 bpp device; the record keeps the
// calls. On failure the error names the step that failed (kCardCannotOpen ... kCardNoMemory),
// and what was taken stays in the record for closeCard to give back, as at a close.
OpenError openCard(DeviceRecord& record, const CardCalls& calls);

// Sets the CRTC back as it was before the open (the console's framebuffer and mode), then
// removes the framebuffers, destroys the dumb buffers, drops master and closes the card, of a
// card opened or half opened. Leaves the card's state, descriptor and mapping cleared.
void closeCard(DeviceRecord& record, const CardCalls& calls);

// Before an update pins its array: waits (bounded) for the previous page flip and brings the
// buffer about to be drawn up to date with the frame shown. Nothing to do with one buffer.
// Failures to show a frame (here and in showCardFrame) are said on standard error, once while
// the same error lasts; a card that answered ENODEV is gone and is not called again.
void prepareCardFrame(DeviceRecord& record, const CardCalls& calls);

// After a changed update, once the array is let go: one DIRTYFB with the changed rectangle, or
// a page flip to the buffer just drawn. A card of one buffer hands its DIRTYFB to a thread of
// its own (sender.h; kSendInUpdateVariable keeps it inside the call) and returns: the panel
// driver sends the clip over its bus while the program draws its next frame. The next
// prepareCardFrame, showCardFrame and closeCard wait for that send first, so no pass writes
// into the buffer while the driver may still be reading it.
void showCardFrame(DeviceRecord& record, const CardCalls& calls);

// Waits until the DIRTYFB handed to the card's sending thread is done (at once without one).
void awaitCardSent(DeviceRecord& record);


// The connector's name as the kernel gives it (HDMI-A-1, DSI-1, SPI-1, Virtual-1, ...).
void connectorName(uint32_t type, uint32_t typeId, char* name, size_t size);

// A fourcc as the kernel's format names it (RGB565, XRGB8888, ...), or its four characters.
void formatName(uint32_t fourcc, char* name, size_t size);

}  // namespace fb
