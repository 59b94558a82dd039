#pragma once

// An open touch controller: its descriptor, the decoder of its stream and what is read of it
// but not yet decoded. Allocated with the C library, as the rest of the library's records.

#include <cstddef>
#include <cstdint>

#include "touch/touch_decoder.h"

namespace touch {

struct TouchRecord {
    int fd;
    // An eventfd that ends a wait in pollTouch: wakeTouch writes it.
    int wakeFd;
    int closing;  // set once by wakeTouch for a close, read atomically
    bool grabbed;
    bool monotonic;  // the event times are CLOCK_MONOTONIC's (EVIOCSCLOCKID was granted)
    Decoder decoder;
    size_t filled;
    size_t consumed;
    uint8_t buffer[64 * kNativeEventSize];
};

// The axes a description reports, five numbers each: present, minimum, maximum, fuzz, resolution.
constexpr int kDescribedAxes = 6;
// Where each axis stands in a description, in the order kDescribedCodes reads them.
enum DescribedAxis : int { kAxisX, kAxisY, kAxisPressure, kAxisMtX, kAxisMtY, kAxisMtPressure };
constexpr int kAxisFields = 5;
// Then the flags: protocol B, a key that says a single contact is down (BTN_TOUCH,
// BTN_TOOL_FINGER or BTN_LEFT), INPUT_PROP_DIRECT, grabbed, monotonic event times.
constexpr int kDescriptionFlags = 5;
constexpr int kDescriptionLength = kDescribedAxes * kAxisFields + kDescriptionFlags;

// Frames go out as: seconds, microseconds, place count, then id, x, y, pressure per
// place. A contact keeps its place from its press to its lift.
constexpr int kFrameHeader = 3;
constexpr int kFrameLength = kFrameHeader + 4 * kMaxContacts;

// The record, or nullptr and errno's value in error (ENOTTY for a node that is no event device).
TouchRecord* openTouch(const char* path, bool grab, int* error);
void closeTouch(TouchRecord* record);
void describeTouch(const TouchRecord& record, int32_t* description);
// The device's name as the driver gives it, into name (always terminated).
void nameOfTouch(const TouchRecord& record, char* name, size_t size);
// Waits up to timeoutMillis for data and decodes what it reads: 1 with a frame in out, 0
// with none complete yet (Java waits on for the rest of its time) or when woken, or minus
// errno when the device failed (ENODEV when it went away).
int pollTouch(TouchRecord& record, int timeoutMillis, int32_t* out);
// Ends the wait of a pollTouch in another thread at once. For a close, every later wait too;
// else (an interrupted thread) only the one in progress, or the next if none is.
void wakeTouch(TouchRecord& record, bool closing);
// The state as the ioctls give it; false if the device did not answer.
bool readSnapshot(int fd, const Capabilities& caps, Snapshot* snapshot);

}  // namespace touch
