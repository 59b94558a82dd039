// The event stream of a touch controller, decoded frame by frame as the kernel's
// Documentation/input/multi-touch-protocol.rst and event-codes.rst describe it.

#include "touch.h"

#include <linux/input.h>

#include <cstring>

namespace touch {

namespace {

// Single-touch devices report one contact, in slot 0.
constexpr int kSingleSlot = 0;

bool slotInRange(int32_t slot) { return slot >= 0 && slot < kMaxSlots; }

void clearContacts(Contact* contacts) {
    for (int i = 0; i < kMaxSlots; i++) contacts[i] = Contact{kNoContact, 0, 0, 0};
}

// A single-touch contact lasts from the key's press to its release; its id is ours.
void settleSingleContact(Decoder& decoder) {
    Contact& contact = decoder.next[kSingleSlot];
    if (!decoder.touching) {
        contact.id = kNoContact;
    } else if (decoder.frame[kSingleSlot].id != kNoContact) {
        contact.id = decoder.frame[kSingleSlot].id;
    } else {
        contact.id = decoder.nextStrokeId;
        decoder.nextStrokeId = decoder.nextStrokeId == INT32_MAX ? 0 : decoder.nextStrokeId + 1;
    }
}

// The values the events since the last frame left become the frame. Axis values are kept
// across frames, as the kernel sends only the ones that changed.
void commitFrame(Decoder& decoder) {
    if (!decoder.caps.multiTouch) settleSingleContact(decoder);
    memcpy(decoder.frame, decoder.next, sizeof decoder.frame);
}

void takeMultiTouchAxis(Decoder& decoder, uint16_t code, int32_t value) {
    if (code == ABS_MT_SLOT) {
        decoder.slot = value;
        return;
    }
    if (!slotInRange(decoder.slot)) return;
    Contact& contact = decoder.next[decoder.slot];
    switch (code) {
        case ABS_MT_TRACKING_ID: contact.id = value < 0 ? kNoContact : value; break;
        case ABS_MT_POSITION_X: contact.x = value; break;
        case ABS_MT_POSITION_Y: contact.y = value; break;
        case ABS_MT_PRESSURE: contact.pressure = value; break;
        default: break;
    }
}

void takeSingleTouchAxis(Decoder& decoder, uint16_t code, int32_t value) {
    Contact& contact = decoder.next[kSingleSlot];
    switch (code) {
        case ABS_X: contact.x = value; break;
        case ABS_Y: contact.y = value; break;
        case ABS_PRESSURE:
            contact.pressure = value;
            // Without BTN_TOUCH, a contact is what presses.
            if (!decoder.caps.touchKey) decoder.touching = value > 0;
            break;
        default: break;
    }
}

void noteTime(Decoder& decoder, const RawEvent& event) {
    decoder.frameSeconds = event.seconds;
    decoder.frameMicroseconds = event.microseconds;
}

}  // namespace

RawEvent eventFromBytes(const uint8_t* bytes, size_t eventSize) {
    RawEvent event{};
    size_t timeEnd;
    if (eventSize == kEventSize32) {
        uint32_t seconds, microseconds;
        memcpy(&seconds, bytes, 4);
        memcpy(&microseconds, bytes + 4, 4);
        event.seconds = seconds;
        event.microseconds = microseconds;
        timeEnd = 8;
    } else {
        memcpy(&event.seconds, bytes, 8);
        memcpy(&event.microseconds, bytes + 8, 8);
        timeEnd = 16;
    }
    memcpy(&event.type, bytes + timeEnd, 2);
    memcpy(&event.code, bytes + timeEnd + 2, 2);
    memcpy(&event.value, bytes + timeEnd + 4, 4);
    return event;
}

void startDecoder(Decoder& decoder, const Capabilities& caps) {
    memset(&decoder, 0, sizeof decoder);
    decoder.caps = caps;
    clearContacts(decoder.frame);
    clearContacts(decoder.next);
}

Step feedEvent(Decoder& decoder, const RawEvent& event) {
    if (decoder.dropping) {
        if (event.type != EV_SYN || event.code != SYN_REPORT) return Step::kPending;
        decoder.dropping = false;
        noteTime(decoder, event);
        return Step::kNeedsState;
    }
    switch (event.type) {
        case EV_SYN:
            if (event.code == SYN_REPORT) {
                commitFrame(decoder);
                noteTime(decoder, event);
                return Step::kFrame;
            }
            // The events of the frame in hand are incomplete too: they go with the overflow.
            if (event.code == SYN_DROPPED) decoder.dropping = true;
            return Step::kPending;
        case EV_KEY:
            if (event.code == BTN_TOUCH && !decoder.caps.multiTouch) decoder.touching = event.value != 0;
            return Step::kPending;
        case EV_ABS:
            // A protocol B device also sends the single-touch axes for its first contact: the
            // slots say the same and more.
            if (decoder.caps.multiTouch) {
                takeMultiTouchAxis(decoder, event.code, event.value);
            } else {
                takeSingleTouchAxis(decoder, event.code, event.value);
            }
            return Step::kPending;
        default:
            return Step::kPending;
    }
}

void applySnapshot(Decoder& decoder, const Snapshot& snapshot) {
    if (decoder.caps.multiTouch) {
        memcpy(decoder.next, snapshot.slots, sizeof decoder.next);
        for (int i = 0; i < kMaxSlots; i++) {
            if (decoder.next[i].id < 0) decoder.next[i].id = kNoContact;
        }
        decoder.slot = snapshot.slot;
    } else {
        Contact& contact = decoder.next[kSingleSlot];
        contact.x = snapshot.x;
        contact.y = snapshot.y;
        contact.pressure = snapshot.pressure;
        decoder.touching = decoder.caps.touchKey ? snapshot.touching : snapshot.pressure > 0;
    }
    commitFrame(decoder);
}

int frameSlots(const Decoder& decoder) { return decoder.caps.multiTouch ? kMaxSlots : 1; }

}  // namespace touch
