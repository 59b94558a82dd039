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

// The contacts a frame carries at once; the panels in question report five at most. A contact
// beyond them comes once one of them lifts.
constexpr int kMaxContacts = 10;
// The device's slots followed, whichever of them the contacts are in: hid-multitouch counts its
// contacts in a byte. Events of slots above are ignored.
constexpr int kMaxDeviceSlots = 256;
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
    bool multiTouch;      // ABS_MT_SLOT and ABS_MT_TRACKING_ID: protocol B
    uint16_t contactKey;  // the key that is down while a single contact is: 0 for none
};

// The key that says a single contact is down, from the device's keys: BTN_TOUCH, else
// BTN_TOOL_FINGER (a controller that reports only the tool), else BTN_LEFT (an absolute
// pointer, as a touch monitor in mouse mode); 0 for none of them.
uint16_t contactKeyOf(bool touch, bool toolFinger, bool left);

// The device's whole state as the ioctls give it after an overflow (and at open).
struct Snapshot {
    int32_t slot;                      // ABS_MT_SLOT's value
    Contact slots[kMaxDeviceSlots];    // tracking ids and positions of protocol B devices
    int32_t x, y, pressure;            // ABS_X, ABS_Y, ABS_PRESSURE
    bool touching;                     // the contact key
};

struct Decoder {
    Capabilities caps;
    // The device's slots as the events since the last frame left them (a single-touch device's
    // axes in slot 0): the kernel sends only the values that changed.
    Contact slots[kMaxDeviceSlots];
    int32_t slot;
    bool touching;
    // The frame as of the last SYN_REPORT: each contact in the place it took at its press,
    // following the device slot it is in (contactSlot; -1 for a free place).
    Contact frame[kMaxContacts];
    int16_t contactSlot[kMaxContacts];
    int8_t slotContact[kMaxDeviceSlots];  // the other way round: a place, or -1
    // From SYN_DROPPED until applySnapshot: every event is stale.
    bool dropping;
    // Single-touch devices have no tracking id: each press gets the next of these.
    int32_t nextStrokeId;
    int64_t frameSeconds;
    int64_t frameMicroseconds;
};

enum class Step {
    kPending,     // nothing to deliver yet
    kFrame,       // a SYN_REPORT completed a frame: decoder.frame holds it
    kNeedsState,  // the kernel's buffer overflowed: drain what it still holds, then read the
                  // state (readSnapshot) and apply it
};

void startDecoder(Decoder& decoder, const Capabilities& caps);
// Events fed between kNeedsState and applySnapshot are ignored but for their time.
Step feedEvent(Decoder& decoder, const RawEvent& event);
// The state read after an overflow (or at open) becomes the frame; it counts as one.
void applySnapshot(Decoder& decoder, const Snapshot& snapshot);

// The number of places a frame has: one for single touch.
int frameSlots(const Decoder& decoder);

}  // namespace touch
