// Drives the touch decoder with arbitrary event streams from a device of arbitrary capabilities,
// overflows and their state reads among them, and checks every frame against what the device
// itself holds as the stream leaves it (the kernel's slots, or a single-touch device's axes and
// key): a frame shows every contact the device holds and no other, each in the place it took at
// its press, with the values last reported; events queued behind an overflow change nothing the
// state read after it does not; and whatever came before, the decoder goes on decoding.
//
// An input is a header of 8 bytes, then events of 8 bytes each: type u16, code u16, value s32,
// little-endian, as the end of a struct input_event; the target adds their times and hands each
// to the decoder in the layout the header names.
//   byte 0   bit 0: protocol B (multi-touch); bit 1: the 24-byte layout, else the 16-byte one;
//            bits 2-4: the keys the device has (BTN_TOUCH, BTN_TOOL_FINGER, BTN_LEFT), from
//            which its contact key is chosen; bit 5: the contact key is bytes 2-3 instead;
//            bit 6: times past 2^32 s (24-byte layout)
//   byte 1   how many of the first events came before the device was opened: the state read
//            at open holds them
//   2-3      a contact key of any code
//   4-7      the first event's seconds
// A SYN_DROPPED's value, 0 from the kernel and unread by the decoder, says here what its
// overflow held: the low byte, how many events the kernel still queued behind it (read and
// dropped before the state); bit 8, empty slots read back with a tracking id below -1; bit 9,
// the touch key a device without one reads as down.

#include <linux/input.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "touch/touch_decoder.h"

namespace {

using touch::Contact;
using touch::kMaxContacts;
using touch::kMaxDeviceSlots;
using touch::kNoContact;

constexpr size_t kHeaderBytes = 8;
constexpr size_t kEventBytes = 8;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "touch_decoder_fuzzer: %s\n", what);
    abort();
}

void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

template <typename T>
T littleEndian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); i++) value |= uint64_t(bytes[i]) << (8 * i);
    return T(value);
}

struct Config {
    touch::Capabilities caps;
    size_t eventSize;
    size_t eventsBeforeOpen;
    uint32_t firstSecond;
    bool timesPast32Bits;
};

Config configOf(const uint8_t* header) {
    Config config{};
    uint8_t flags = header[0];
    config.caps.multiTouch = flags & 1;
    config.eventSize = flags & 2 ? touch::kEventSize64 : touch::kEventSize32;
    config.caps.contactKey = flags & 0x20 ? littleEndian<uint16_t>(header + 2)
                                          : touch::contactKeyOf(flags & 4, flags & 8, flags & 0x10);
    config.timesPast32Bits = (flags & 0x40) && config.eventSize == touch::kEventSize64;
    config.eventsBeforeOpen = header[1];
    config.firstSecond = littleEndian<uint32_t>(header + 4);
    return config;
}

// The event as read(2) gives it in the device's layout, and back through the decoder's reading,
// which must give every field as written.
touch::RawEvent throughLayout(const Config& config, const Event& event, size_t index) {
    int64_t seconds = int64_t(config.firstSecond) + int64_t(index);
    if (config.timesPast32Bits) seconds += int64_t(1) << 32;
    int64_t microseconds = int64_t(index * 7919 % 1000000);
    uint8_t bytes[touch::kEventSize64];
    size_t timeEnd;
    if (config.eventSize == touch::kEventSize32) {
        seconds = uint32_t(seconds);
        uint32_t words[2] = {uint32_t(seconds), uint32_t(microseconds)};
        memcpy(bytes, words, sizeof words);
        timeEnd = 8;
    } else {
        int64_t words[2] = {seconds, microseconds};
        memcpy(bytes, words, sizeof words);
        timeEnd = 16;
    }
    memcpy(bytes + timeEnd, &event.type, 2);
    memcpy(bytes + timeEnd + 2, &event.code, 2);
    memcpy(bytes + timeEnd + 4, &event.value, 4);
    touch::RawEvent raw = touch::eventFromBytes(bytes, config.eventSize);
    check(raw.seconds == seconds && raw.microseconds == microseconds && raw.type == event.type &&
              raw.code == event.code && raw.value == event.value,
          "an event read back differs from its bytes");
    return raw;
}

bool inRange(int32_t slot) { return slot >= 0 && slot < kMaxDeviceSlots; }

// What the device holds as the events leave it, as the kernel keeps it for the state ioctls.
struct DeviceState {
    Contact slots[kMaxDeviceSlots];  // a single-touch device's axes in slot 0
    int32_t slot = 0;
    bool touching = false;

    DeviceState() {
        for (Contact& contact : slots) contact = Contact{kNoContact, 0, 0, 0};
    }

    void take(const touch::Capabilities& caps, const Event& event) {
        bool contactKey = !caps.multiTouch && caps.contactKey != 0 && event.code == caps.contactKey;
        if (event.type == EV_KEY && contactKey) {
            touching = event.value != 0;
        }
        if (event.type != EV_ABS) return;
        if (caps.multiTouch) {
            if (event.code == ABS_MT_SLOT) slot = event.value;
            if (!inRange(slot)) return;
            Contact& contact = slots[slot];
            if (event.code == ABS_MT_TRACKING_ID) contact.id = event.value < 0 ? kNoContact : event.value;
            if (event.code == ABS_MT_POSITION_X) contact.x = event.value;
            if (event.code == ABS_MT_POSITION_Y) contact.y = event.value;
            if (event.code == ABS_MT_PRESSURE) contact.pressure = event.value;
            return;
        }
        if (event.code == ABS_X) slots[0].x = event.value;
        if (event.code == ABS_Y) slots[0].y = event.value;
        if (event.code == ABS_PRESSURE) {
            slots[0].pressure = event.value;
            if (caps.contactKey == 0) touching = event.value > 0;
        }
    }

    // The state ioctls' answer; how empty slots and a missing key read comes from the overflow.
    touch::Snapshot read(const touch::Capabilities& caps, int32_t overflow) const {
        touch::Snapshot snapshot{};
        int32_t emptyId = overflow & 0x100 ? INT32_MIN + (overflow >> 16 & 0xFF) : kNoContact;
        for (int s = 0; s < kMaxDeviceSlots; s++) {
            snapshot.slots[s] = slots[s];
            if (slots[s].id == kNoContact) snapshot.slots[s].id = emptyId;
        }
        snapshot.slot = slot;
        snapshot.x = slots[0].x;
        snapshot.y = slots[0].y;
        snapshot.pressure = slots[0].pressure;
        snapshot.touching = caps.contactKey != 0 ? touching : (overflow & 0x200) != 0;
        return snapshot;
    }
};

// What the frames have shown: the device slot each place follows, and a single-touch stroke.
struct Shown {
    int32_t placeSlot[kMaxContacts];
    int32_t placeId[kMaxContacts];
    int32_t strokeId = kNoContact;
    int32_t nextStrokeId = 0;
    bool dropping = false;
    int64_t seconds = 0;
    int64_t microseconds = 0;

    Shown() {
        for (int p = 0; p < kMaxContacts; p++) placeSlot[p] = placeId[p] = kNoContact;
    }
};

bool sameContact(const Contact& a, const Contact& b) {
    return a.id == b.id && a.x == b.x && a.y == b.y && a.pressure == b.pressure;
}

// A contact keeps its place from its press to its lift (a slot whose tracking id changed is a
// lift and a press); new ones take the first free places, by slot, while there are any.
void expectMultiTouchFrame(const touch::Decoder& decoder, const DeviceState& device, Shown& shown) {
    bool placed[kMaxDeviceSlots] = {};
    for (int p = 0; p < kMaxContacts; p++) {
        int32_t slot = shown.placeSlot[p];
        if (slot == kNoContact) continue;
        if (device.slots[slot].id == shown.placeId[p]) {
            placed[slot] = true;
        } else {
            shown.placeSlot[p] = shown.placeId[p] = kNoContact;
        }
    }
    int place = 0;
    for (int slot = 0; slot < kMaxDeviceSlots; slot++) {
        if (device.slots[slot].id == kNoContact || placed[slot]) continue;
        while (place < kMaxContacts && shown.placeSlot[place] != kNoContact) place++;
        if (place == kMaxContacts) break;
        shown.placeSlot[place] = slot;
        shown.placeId[place] = device.slots[slot].id;
    }
    for (int p = 0; p < kMaxContacts; p++) {
        int32_t slot = shown.placeSlot[p];
        if (slot == kNoContact) {
            check(decoder.frame[p].id == kNoContact,
                  "a ghost: a place shows a contact the device does not hold");
            check(decoder.contactSlot[p] == -1, "a free place follows a slot");
            continue;
        }
        check(decoder.frame[p].id != kNoContact, "a contact the device holds is missing from the frame");
        check(decoder.contactSlot[p] == slot && decoder.slotContact[slot] == p,
              "a contact moved to another place while it lasted");
        check(sameContact(decoder.frame[p], device.slots[slot]),
              "a contact differs from the values its slot last reported");
    }
    for (int slot = 0; slot < kMaxDeviceSlots; slot++) {
        int8_t p = decoder.slotContact[slot];
        check(p == -1 || (p >= 0 && p < kMaxContacts && decoder.contactSlot[p] == slot),
              "the slots' places and the places' slots disagree");
    }
}

// A single contact lasts while the device is touched; each new one takes the next id.
void expectSingleTouchFrame(const touch::Decoder& decoder, const DeviceState& device, Shown& shown) {
    if (!device.touching) {
        shown.strokeId = kNoContact;
        check(decoder.frame[0].id == kNoContact, "a contact without a touch");
        return;
    }
    if (shown.strokeId == kNoContact) {
        shown.strokeId = shown.nextStrokeId;
        shown.nextStrokeId = shown.nextStrokeId == INT32_MAX ? 0 : shown.nextStrokeId + 1;
    }
    Contact expected = device.slots[0];
    expected.id = shown.strokeId;
    check(sameContact(decoder.frame[0], expected), "the touch differs from its stroke or its axes");
}

void expectFrame(const touch::Decoder& decoder, const DeviceState& device, Shown& shown) {
    check(touch::frameSlots(decoder) == (decoder.caps.multiTouch ? kMaxContacts : 1), "wrong frame size");
    check(decoder.frameSeconds == shown.seconds && decoder.frameMicroseconds == shown.microseconds,
          "the frame's time is not its last event's");
    if (decoder.caps.multiTouch) {
        expectMultiTouchFrame(decoder, device, shown);
    } else {
        expectSingleTouchFrame(decoder, device, shown);
    }
}

// The state read after an overflow (or at open): it is the frame, whatever was queued before it.
void readState(touch::Decoder& decoder, const DeviceState& device, Shown& shown, int32_t overflow) {
    touch::applySnapshot(decoder, device.read(decoder.caps, overflow));
    shown.dropping = false;
    check(!decoder.dropping, "the state read leaves the decoder dropping");
    expectFrame(decoder, device, shown);
}

struct Run {
    Config config;
    touch::Decoder decoder;
    DeviceState device;
    Shown shown;
    size_t fed = 0;
    size_t queuedLeft = 0;  // events the kernel still holds behind an overflow
    int32_t overflow = 0;

    // One event from the device, and the state read once the queue behind an overflow is drained.
    void feed(const Event& event) {
        device.take(config.caps, event);
        touch::RawEvent raw = throughLayout(config, event, fed++);
        touch::Contact before[kMaxContacts];
        memcpy(before, decoder.frame, sizeof before);
        bool dropping = shown.dropping;
        touch::Step step = touch::feedEvent(decoder, raw);
        bool report = !dropping && event.type == EV_SYN && event.code == SYN_REPORT;
        bool dropped = !dropping && event.type == EV_SYN && event.code == SYN_DROPPED;
        if (report || dropping || dropped) {
            shown.seconds = raw.seconds;
            shown.microseconds = raw.microseconds;
        }
        if (report) {
            check(step == touch::Step::kFrame, "a SYN_REPORT gave no frame");
            expectFrame(decoder, device, shown);
            return;
        }
        check(step == (dropped ? touch::Step::kNeedsState : touch::Step::kPending),
              dropped ? "an overflow asked for no state" : "only a SYN_REPORT completes a frame");
        check(memcmp(before, decoder.frame, sizeof before) == 0, "the frame changed between its SYN_REPORTs");
        if (dropped) {
            shown.dropping = true;
            overflow = event.value;
            queuedLeft = size_t(event.value & 0xFF);
        } else if (dropping) {
            queuedLeft--;
        }
        check(decoder.dropping == shown.dropping,
              "the decoder drops events when it should not, or keeps them");
        if (shown.dropping && queuedLeft == 0) readState(decoder, device, shown, overflow);
    }

    void finishOverflow() {
        if (shown.dropping) readState(decoder, device, shown, overflow);
    }

    // The frame's first place holds this contact (or none: kNoContact), the others none.
    void lastFrameIs(const Contact& only, const char* what) {
        bool first = only.id == kNoContact ? decoder.frame[0].id == kNoContact
                                           : sameContact(decoder.frame[0], only);
        check(first, what);
        for (int p = 1; p < touch::frameSlots(decoder); p++) check(decoder.frame[p].id == kNoContact, what);
    }
};

// Whatever the stream left behind: every contact lifts, and the next press comes as on a new
// device's first, in the first place, with its values.
void checkItGoesOn(Run& run) {
    const touch::Capabilities& caps = run.config.caps;
    constexpr Event kReport{EV_SYN, SYN_REPORT, 0};
    if (caps.multiTouch) {
        for (int slot = 0; slot < kMaxDeviceSlots; slot++) {
            if (run.device.slots[slot].id == kNoContact) continue;
            run.feed({EV_ABS, ABS_MT_SLOT, slot});
            run.feed({EV_ABS, ABS_MT_TRACKING_ID, -1});
        }
        run.feed(kReport);
        run.lastFrameIs(Contact{kNoContact, 0, 0, 0},
                    "a contact stayed after every slot lifted");
        for (Event event : {Event{EV_ABS, ABS_MT_SLOT, 0}, Event{EV_ABS, ABS_MT_TRACKING_ID, 1},
                            Event{EV_ABS, ABS_MT_POSITION_X, 11}, Event{EV_ABS, ABS_MT_POSITION_Y, 22},
                            Event{EV_ABS, ABS_MT_PRESSURE, 33}, kReport}) {
            run.feed(event);
        }
        run.lastFrameIs(Contact{1, 11, 22, 33}, "a press after the stream is not the frame's only contact");
        return;
    }
    if (caps.contactKey != 0) run.feed({EV_KEY, caps.contactKey, 0});
    run.feed({EV_ABS, ABS_PRESSURE, 0});
    run.feed(kReport);
    run.lastFrameIs(Contact{kNoContact, 0, 0, 0},
                    "a touch stayed after its release");
    int32_t id = run.shown.nextStrokeId;
    if (caps.contactKey != 0) run.feed({EV_KEY, caps.contactKey, 1});
    for (Event event :
         {Event{EV_ABS, ABS_X, 11}, Event{EV_ABS, ABS_Y, 22}, Event{EV_ABS, ABS_PRESSURE, 33}, kReport}) {
        run.feed(event);
    }
    run.lastFrameIs(Contact{id, 11, 22, 33}, "a press after the stream is not a new stroke with its values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < kHeaderBytes) return 0;
    Run run;
    run.config = configOf(bytes);
    touch::startDecoder(run.decoder, run.config.caps);
    std::vector<Event> events;
    for (size_t at = kHeaderBytes; at + kEventBytes <= size; at += kEventBytes) {
        events.push_back({littleEndian<uint16_t>(bytes + at), littleEndian<uint16_t>(bytes + at + 2),
                          littleEndian<int32_t>(bytes + at + 4)});
    }
    size_t beforeOpen = std::min(run.config.eventsBeforeOpen, events.size());
    for (size_t i = 0; i < beforeOpen; i++) run.device.take(run.config.caps, events[i]);
    // A finger already down at open is a press in the first frame.
    readState(run.decoder, run.device, run.shown, 0);
    for (size_t i = beforeOpen; i < events.size(); i++) run.feed(events[i]);
    run.finishOverflow();
    checkItGoesOn(run);
    return 0;
}
