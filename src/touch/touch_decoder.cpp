// The event stream of a touch controller, decoded frame by frame as the kernel's
// Documentation/input/multi-touch-protocol.rst and event-codes.rst describe it.

#include "touch/touch_decoder.h"

#include <linux/input.h>

#include <cstring>

namespace touch {

namespace {

// Single-touch devices report one contact, in the frame's first place, from slot 0's values.
constexpr int kSingleSlot = 0;
constexpr int kFree = -1;

bool slotInRange(int32_t slot) { return slot >= 0 && slot < kMaxDeviceSlots; }

void clearContacts(Contact* contacts, int count) {
    for (int i = 0; i < count; i++) contacts[i] = Contact{kNoContact, 0, 0, 0};
}

// A single-touch contact lasts from the key's press to its release; its id is ours.
void commitSingleContact(Decoder& decoder) {
    Contact& contact = decoder.frame[0];
    int32_t id = contact.id;
    if (!decoder.touching) {
        id = kNoContact;
    } else if (id == kNoContact) {
        id = decoder.nextStrokeId;
        decoder.nextStrokeId = decoder.nextStrokeId == INT32_MAX ? 0 : decoder.nextStrokeId + 1;
    }
    contact = decoder.slots[kSingleSlot];
    contact.id = id;
}

void freePlace(Decoder& decoder, int place) {
    decoder.slotContact[decoder.contactSlot[place]] = kFree;
    decoder.contactSlot[place] = kFree;
    decoder.frame[place].id = kNoContact;
}

// A contact keeps its place in the frame from its press to its lift, whichever slot it is in,
// so that the places compared frame by frame are the same finger: a slot whose tracking id
// changed is a lift and a press. New contacts take the first free places, by slot.
void commitMultiTouch(Decoder& decoder) {
    for (int place = 0; place < kMaxContacts; place++) {
        int slot = decoder.contactSlot[place];
        if (slot == kFree) continue;
        if (decoder.slots[slot].id != decoder.frame[place].id) {
            freePlace(decoder, place);
        } else {
            decoder.frame[place] = decoder.slots[slot];
        }
    }
    int place = 0;
    for (int slot = 0; slot < kMaxDeviceSlots; slot++) {
        if (decoder.slots[slot].id == kNoContact || decoder.slotContact[slot] != kFree) continue;
        while (place < kMaxContacts && decoder.contactSlot[place] != kFree) place++;
        if (place == kMaxContacts) return;
        decoder.contactSlot[place] = int16_t(slot);
        decoder.slotContact[slot] = int8_t(place);
        decoder.frame[place] = decoder.slots[slot];
    }
}

void commitFrame(Decoder& decoder) {
    if (decoder.caps.multiTouch) {
        commitMultiTouch(decoder);
    } else {
        commitSingleContact(decoder);
    }
}

void takeMultiTouchAxis(Decoder& decoder, uint16_t code, int32_t value) {
    if (code == ABS_MT_SLOT) {
        decoder.slot = value;
        return;
    }
    if (!slotInRange(decoder.slot)) return;
    Contact& contact = decoder.slots[decoder.slot];
    switch (code) {
        case ABS_MT_TRACKING_ID: contact.id = value < 0 ? kNoContact : value; break;
        case ABS_MT_POSITION_X: contact.x = value; break;
        case ABS_MT_POSITION_Y: contact.y = value; break;
        case ABS_MT_PRESSURE: contact.pressure = value; break;
        default: break;
    }
}

void takeSingleTouchAxis(Decoder& decoder, uint16_t code, int32_t value) {
    Contact& contact = decoder.slots[kSingleSlot];
    switch (code) {
        case ABS_X: contact.x = value; break;
        case ABS_Y: contact.y = value; break;
        case ABS_PRESSURE:
            contact.pressure = value;
            // Without a key, a contact is what presses.
            if (decoder.caps.contactKey == 0) decoder.touching = value > 0;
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

uint16_t contactKeyOf(bool touch, bool toolFinger, bool left) {
    if (touch) return BTN_TOUCH;
    if (toolFinger) return BTN_TOOL_FINGER;
    return left ? BTN_LEFT : 0;
}

void startDecoder(Decoder& decoder, const Capabilities& caps) {
    memset(&decoder, 0, sizeof decoder);
    decoder.caps = caps;
    clearContacts(decoder.slots, kMaxDeviceSlots);
    clearContacts(decoder.frame, kMaxContacts);
    for (int16_t& slot : decoder.contactSlot) slot = kFree;
    for (int8_t& place : decoder.slotContact) place = kFree;
}

Step feedEvent(Decoder& decoder, const RawEvent& event) {
    if (decoder.dropping) {
        // Queued before the state that applySnapshot brings: replayed on top of it, these would
        // move contacts back in time, and into the slot the state names as current.
        noteTime(decoder, event);
        return Step::kPending;
    }
    switch (event.type) {
        case EV_SYN:
            if (event.code == SYN_REPORT) {
                commitFrame(decoder);
                noteTime(decoder, event);
                return Step::kFrame;
            }
            if (event.code == SYN_DROPPED) {
                // The events of the frame in hand are incomplete too: the state replaces them.
                decoder.dropping = true;
                noteTime(decoder, event);
                return Step::kNeedsState;
            }
            return Step::kPending;
        case EV_KEY:
            if (!decoder.caps.multiTouch && decoder.caps.contactKey != 0 && event.code == decoder.caps.contactKey) {
                decoder.touching = event.value != 0;
            }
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
    decoder.dropping = false;
    if (decoder.caps.multiTouch) {
        memcpy(decoder.slots, snapshot.slots, sizeof decoder.slots);
        for (Contact& contact : decoder.slots) {
            if (contact.id < 0) contact.id = kNoContact;
        }
        decoder.slot = snapshot.slot;
    } else {
        Contact& contact = decoder.slots[kSingleSlot];
        contact.x = snapshot.x;
        contact.y = snapshot.y;
        contact.pressure = snapshot.pressure;
        decoder.touching = decoder.caps.contactKey != 0 ? snapshot.touching : snapshot.pressure > 0;
    }
    commitFrame(decoder);
}

int frameSlots(const Decoder& decoder) { return decoder.caps.multiTouch ? kMaxContacts : 1; }

}  // namespace touch
