#pragma once

// Decoding a touch controller's event stream into whole frames of contacts: plain functions
// over bytes as read(2) gives them from /dev/input/eventN, free of system calls, so the tests
// feed recorded streams of either layout.

#include <cstddef>
#include <cstdint>

namespace touch {

// struct input_event: two longs of time (8 bytes on 32-bit ARM, 16 on 64-bit processes,
// whatever the kernel's own word size), then type u16, code u16, value s32.
constexpr size_t kEventSize32 = 16;
constexpr size_t kEventSize64 = 24;
constexpr size_t kNativeEventSize = 2 * sizeof(unsigned long) + 8;

// More contacts than this are ignored; the panels in question report five at most.
constexpr int kMaxSlots = 10;
constexpr int32_t kNoContact = -1;

struct RawEvent {
    int64_t seconds;
    int64_t microseconds;
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// One event of the given layout (kEventSize32 or kEventSize64) from its bytes, in the
// process's own byte order.
RawEvent eventFromBytes(const uint8_t* bytes, size_t eventSize);

struct Contact {
    int32_t id;  // kNoContact where the slot is empty
    int32_t x;
    int32_t y;
    int32_t pressure;
};

// What the device reports, from its capability bits.
struct Capabilities {
    bool multiTouch;  // ABS_MT_SLOT and ABS_MT_TRACKING_ID: protocol B
    bool touchKey;    // BTN_TOUCH
    bool pressure;    // ABS_PRESSURE or ABS_MT_PRESSURE
};

// The device's whole state as the ioctls give it after an overflow (and at open).
struct Snapshot {
    int32_t slot;  // ABS_MT_SLOT's value
    Contact slots[kMaxSlots];  // tracking ids and positions of protocol B devices
    int32_t x, y, pressure;    // ABS_X, ABS_Y, ABS_PRESSURE
    bool touching;             // BTN_TOUCH
};

struct Decoder {
    Capabilities caps;
    // The frame as of the last SYN_REPORT, and the one the events since are building.
    Contact frame[kMaxSlots];
    Contact next[kMaxSlots];
    int32_t slot;
    bool touching;
    // After SYN_DROPPED: events are dropped up to the next SYN_REPORT, then the state is re-read.
    bool dropping;
    // Single-touch devices have no tracking id: each press gets the next of these.
    int32_t nextStrokeId;
    int64_t frameSeconds;
    int64_t frameMicroseconds;
};

enum class Step {
    kPending,     // nothing to deliver yet
    kFrame,       // a SYN_REPORT completed a frame: decoder.frame holds it
    kNeedsState,  // an overflow ended: re-read the state (readSnapshot) and apply it
};

void startDecoder(Decoder& decoder, const Capabilities& caps);
Step feedEvent(Decoder& decoder, const RawEvent& event);
// The state re-read after an overflow (or at open) becomes the frame; it counts as one.
void applySnapshot(Decoder& decoder, const Snapshot& snapshot);

// The number of slots a frame has: one for single touch.
int frameSlots(const Decoder& decoder);

}  // namespace touch
