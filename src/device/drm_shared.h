#pragma once

// What the units of a DRM card share (drm_device.h says what the card does): the helpers every
// call into the kernel takes, and the steps one unit takes for another. drm_output.cpp: what to
// drive (resources, connectors, CRTC, plane formats, mode); drm_names.cpp: names and paths;
// drm_card.cpp: the card's open and close (dumb buffers, SETCRTC, the console's CRTC);
// drm_device.cpp: its frames (page flips, DIRTYFB and the thread that sends it).

#include <cstddef>
#include <cstdint>

// The kernel's UAPI headers (drm/ of linux-libc-dev or of libdrm-dev, headers only).
#include "drm.h"
#include "drm_mode.h"

#include "device/drm_device.h"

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

// More CRTCs, encoders, connectors or planes than any card has; the kernel fills what fits.
constexpr uint32_t kMaxObjects = 32;
static_assert(sizeof SavedCrtc::connectors == kMaxObjects * sizeof(uint32_t), "a saved CRTC holds every connector");
constexpr size_t kMaxPath = 4096;

template <class T>
uint64_t userPointer(T* pointer) {
    return uint64_t(uintptr_t(pointer));
}

inline bool ask(const CardCalls& calls, int fd, unsigned long request, void* argument) {
    return calls.ioctl(fd, request, argument) == 0;
}

// The path part of NAME: everything before a ":CONNECTOR" that follows its last "/".
const char* connectorSuffix(const char* name);
bool copyPath(const char* name, char* path, size_t size);

// Chooses the connector, CRTC and mode the console would drive (or the connector the name
// gives), keeps them and the CRTC as it is now in the record's card state, and checks that the
// CRTC's primary plane takes RGB565. Prints why a step fails and returns its error.
OpenError chooseCardOutput(DeviceRecord& record, const CardCalls& calls, drm_mode_modeinfo& mode);

// Shows the buffer of SLOT on the card's CRTC, in MODE or, when null, in the mode it runs.
bool setCrtc(DeviceRecord& record, const CardCalls& calls, uint32_t slot, const drm_mode_modeinfo* mode);

// Reads the card's events until the pending flip's own completion comes, for BUDGET ms at
// most; a signal does not end the wait. Returns whether the flip is done; a flip whose event is
// late stays pending.
bool waitForFlip(DeviceRecord& record, const CardCalls& calls, int budgetMs);

}  // namespace fb
