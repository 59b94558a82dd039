// The system calls of a touch controller's event device.

#include "touch_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace touch {

namespace {

// decodeBuffered cuts the buffer into events at multiples of kNativeEventSize, so a kernel struct
// of another size would put every event after the first at a wrong offset; the build stops
// instead.
static_assert(sizeof(struct input_event) == kNativeEventSize,
              "struct input_event is two longs of time, then 8 bytes");

// The order is part of the description's layout: entry i fills the five numbers from i *
// kAxisFields, so ABS_PRESSURE, entry 2, lands at 10 to 14.
constexpr int kDescribedCodes[kDescribedAxes] = {ABS_X, ABS_Y, ABS_PRESSURE,
                                                 ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_PRESSURE};

// Bit n sits in byte n / 8, counted from the low end: ABS_MT_SLOT is 47, so byte 5, bit 7. The
// index is not checked against the array.
bool bitSet(const uint8_t* bits, int bit) { return (bits[bit >> 3] >> (bit & 7)) & 1; }

// The + 1 makes room for the highest code itself: with ABS_MAX at 63, 63 / 8 + 1 gives 8 bytes.
struct Bits {
    uint8_t abs[ABS_MAX / 8 + 1];
    uint8_t key[KEY_MAX / 8 + 1];
    uint8_t props[INPUT_PROP_MAX / 8 + 1];
};

void readBits(int fd, Bits* bits) {
    // The ioctl results are not looked at; clearing first makes a query that fails read as a
    // device without those features.
    memset(bits, 0, sizeof *bits);
    ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits->abs), bits->abs);
    ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits->key), bits->key);
    ioctl(fd, EVIOCGPROP(sizeof bits->props), bits->props);
}

Capabilities capabilitiesOf(const Bits& bits) {
    Capabilities caps{};
    // Both bits are needed: a device with slots but no tracking ids is read as single touch.
    caps.multiTouch = bitSet(bits.abs, ABS_MT_SLOT) && bitSet(bits.abs, ABS_MT_TRACKING_ID);
    caps.touchKey = bitSet(bits.key, BTN_TOUCH);
    caps.pressure = bitSet(bits.abs, ABS_PRESSURE) || bitSet(bits.abs, ABS_MT_PRESSURE);
    return caps;
}

// A failed query gives 0, which the caller cannot tell from an axis that stands at 0.
int32_t axisValue(int fd, int code) {
    struct input_absinfo info{};
    return ioctl(fd, EVIOCGABS(code), &info) == 0 ? info.value : 0;
}

// EVIOCGMTSLOTS fills one code's values for the first slots.
bool readSlotValues(int fd, uint32_t code, int32_t* values) {
    // EVIOCGMTSLOTS expects the code first and the values right behind it, and takes the room for
    // values from the size encoded in the request, here ten.
    struct {
        uint32_t code;
        int32_t values[kMaxSlots];
    } request{};
    request.code = code;
    if (ioctl(fd, EVIOCGMTSLOTS(sizeof request), &request) != 0) return false;
    memcpy(values, request.values, sizeof request.values);
    return true;
}

// The device's own number of slots, at most ours: EVIOCGMTSLOTS fills only that many values.
int slotCount(int fd) {
    struct input_absinfo info{};
    if (ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &info) != 0 || info.maximum < 0) return 0;
    // Slots count from 0, so a maximum of 4 means five slots; 9 and anything above give ten.
    return info.maximum < kMaxSlots ? info.maximum + 1 : kMaxSlots;
}

bool readSlots(int fd, Snapshot* snapshot) {
    int32_t ids[kMaxSlots], xs[kMaxSlots], ys[kMaxSlots], pressures[kMaxSlots] = {};
    if (!readSlotValues(fd, ABS_MT_TRACKING_ID, ids) || !readSlotValues(fd, ABS_MT_POSITION_X, xs) ||
        !readSlotValues(fd, ABS_MT_POSITION_Y, ys)) {
        return false;
    }
    // On failure nothing is copied, so the pressures keep the zeros they were initialised with.
    readSlotValues(fd, ABS_MT_PRESSURE, pressures);  // not every controller has it
    int slots = slotCount(fd);
    // Slots past the device's own count keep the kNoContact that readSnapshot put there. Copying
    // their zeros would turn them into contacts, since 0 is a valid tracking id.
    for (int i = 0; i < slots; i++) snapshot->slots[i] = Contact{ids[i], xs[i], ys[i], pressures[i]};
    // The kernel sends ABS_MT_SLOT only when the slot changes, so the events that follow can refer
    // to this one without naming it.
    snapshot->slot = axisValue(fd, ABS_MT_SLOT);
    return true;
}

// The read buffer's events up to a frame: true with the frame in the decoder.
bool decodeBuffered(TouchRecord& record) {
    while (record.consumed + kNativeEventSize <= record.filled) {
        RawEvent event = eventFromBytes(record.buffer + record.consumed, kNativeEventSize);
        // Consumed moves on before the event is handled, so after a frame is returned the next
        // call resumes at the event behind it.
        record.consumed += kNativeEventSize;
        Step step = feedEvent(record.decoder, event);
        if (step == Step::kFrame) {
            record.resynced = false;
            return true;
        }
        if (step == Step::kNeedsState) {
            Snapshot snapshot{};
            // A device that no longer answers fails its next read too; its last state stands.
            if (readSnapshot(record.fd, record.decoder.caps, &snapshot)) applySnapshot(record.decoder, snapshot);
            record.resynced = true;
            return true;
        }
    }
    return false;
}

void copyFrame(const TouchRecord& record, int32_t* out) {
    const Decoder& decoder = record.decoder;
    int slots = frameSlots(decoder);
    // Only the low 32 bits of the seconds go out: 4294967297 would arrive as 1.
    out[0] = int32_t(uint32_t(uint64_t(decoder.frameSeconds)));
    out[1] = int32_t(decoder.frameMicroseconds);
    out[2] = record.resynced ? 1 : 0;
    out[3] = slots;
    for (int i = 0; i < slots; i++) {
        const Contact& contact = decoder.frame[i];
        // Slot 2 starts at 4 + 4 * 2 = 12. Entries past the last slot are not written, so the
        // reader must go by the count in out[3].
        int32_t* to = out + kFrameHeader + 4 * i;
        to[0] = contact.id;
        to[1] = contact.x;
        to[2] = contact.y;
        to[3] = contact.pressure;
    }
}

// One wait and one read: -errno when the device failed, else 0.
int readMore(TouchRecord& record, int timeoutMillis) {
    struct pollfd wanted = {record.fd, POLLIN, 0};
    int ready = poll(&wanted, 1, timeoutMillis);
    // A signal counts as a wait without data, not as a failure of the device.
    if (ready < 0) return errno == EINTR ? 0 : -errno;
    if (ready == 0) return 0;
    // POLLIN is tested rather than the error bits, so data still queued is read even if a hang-up
    // is reported with it.
    if ((wanted.revents & POLLIN) == 0) return -ENODEV;  // POLLERR or POLLHUP: unplugged
    ssize_t got = read(record.fd, record.buffer, sizeof record.buffer);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    if (got == 0) return -ENODEV;
    // The new data replaces the old from the start of the buffer, so this may run only after
    // decodeBuffered has returned false and used up the whole events.
    record.filled = size_t(got);
    record.consumed = 0;
    return 0;
}

}  // namespace

bool readSnapshot(int fd, const Capabilities& caps, Snapshot* snapshot) {
    memset(snapshot, 0, sizeof *snapshot);
    // Zero is a valid tracking id, so clearing the memory alone would not mark the slots empty.
    for (int i = 0; i < kMaxSlots; i++) snapshot->slots[i].id = kNoContact;
    if (caps.multiTouch) return readSlots(fd, snapshot);
    snapshot->x = axisValue(fd, ABS_X);
    snapshot->y = axisValue(fd, ABS_Y);
    snapshot->pressure = axisValue(fd, ABS_PRESSURE);
    uint8_t keys[KEY_MAX / 8 + 1] = {};
    // EVIOCGKEY gives the keys held down now, unlike the capability bits of EVIOCGBIT. It returns
    // a byte count on success, hence the test for below zero.
    if (ioctl(fd, EVIOCGKEY(sizeof keys), keys) < 0) return false;
    snapshot->touching = bitSet(keys, BTN_TOUCH);
    return true;
}

TouchRecord* openTouch(const char* path, bool grab, int* error) {
    *error = 0;
    if (path == nullptr) {
        *error = ENOENT;
        return nullptr;
    }
    // With O_NONBLOCK a read that finds nothing after poll returns EAGAIN, which readMore takes as
    // no data, instead of hanging past the timeout.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // The version number itself is not used; the query only tells an event device from other
    // nodes, and any failure is reported as ENOTTY.
    int version = 0;
    if (ioctl(fd, EVIOCGVERSION, &version) != 0) {
        *error = ENOTTY;
        close(fd);
        return nullptr;
    }
    if (grab && ioctl(fd, EVIOCGRAB, 1) != 0) {
        *error = errno;
        close(fd);
        return nullptr;
    }
    // The zeroed memory sets filled and consumed to 0, so the first pollTouch finds no buffered
    // events and goes on to wait.
    TouchRecord* record = static_cast<TouchRecord*>(calloc(1, sizeof(TouchRecord)));
    if (record == nullptr) {
        *error = ENOMEM;
        close(fd);  // releases the grab too
        return nullptr;
    }
    record->fd = fd;
    record->grabbed = grab;
    Bits bits;
    readBits(fd, &bits);
    // This has to come before the snapshot, which chooses between slots and single axes by
    // decoder.caps.
    startDecoder(record->decoder, capabilitiesOf(bits));
    // A finger already down at open is a press in the first frame.
    Snapshot snapshot;
    if (readSnapshot(fd, record->decoder.caps, &snapshot)) applySnapshot(record->decoder, snapshot);
    return record;
}

void closeTouch(TouchRecord* record) {
    if (record == nullptr) return;
    if (record->grabbed) ioctl(record->fd, EVIOCGRAB, 0);
    close(record->fd);
    free(record);
}

void describeTouch(const TouchRecord& record, int32_t* description) {
    Bits bits;
    readBits(record.fd, &bits);
    for (int i = 0; i < kDescribedAxes; i++) {
        int32_t* axis = description + i * kAxisFields;
        struct input_absinfo info{};
        // An absent axis is not queried, so info stays zero and all five of its numbers go out as
        // 0.
        bool present = bitSet(bits.abs, kDescribedCodes[i]) &&
                       ioctl(record.fd, EVIOCGABS(kDescribedCodes[i]), &info) == 0;
        axis[0] = present ? 1 : 0;
        axis[1] = info.minimum;
        axis[2] = info.maximum;
        axis[3] = info.fuzz;
        axis[4] = info.resolution;
    }
    // The flags follow the six axes, from index 30 on, so the caller's array needs
    // kDescriptionLength, 34 numbers.
    int32_t* flags = description + kDescribedAxes * kAxisFields;
    flags[0] = record.decoder.caps.multiTouch ? 1 : 0;
    flags[1] = record.decoder.caps.touchKey ? 1 : 0;
    flags[2] = bitSet(bits.props, INPUT_PROP_DIRECT) ? 1 : 0;
    flags[3] = record.grabbed ? 1 : 0;
}

// The size must be at least 1: the ioctl gets size - 1 bytes, which leaves the last zero in place
// as the terminator.
void nameOfTouch(const TouchRecord& record, char* name, size_t size) {
    memset(name, 0, size);
    if (ioctl(record.fd, EVIOCGNAME(size - 1), name) < 0) name[0] = '\0';
}

// Events left from an earlier read are decoded first, so a frame already buffered is returned
// without waiting. Each call delivers at most one frame, and the events behind it stay for the
// next call.
int pollTouch(TouchRecord& record, int timeoutMillis, int32_t* out) {
    for (int waits = 0; waits < 2; waits++) {
        if (decodeBuffered(record)) {
            copyFrame(record, out);
            return 1;
        }
        // The first wait takes the caller's time; once data came, what is already there only.
        int failed = readMore(record, waits == 0 ? timeoutMillis : 0);
        if (failed != 0) return failed;
    }
    // The loop decodes before each read, so what the second read brought is still to be decoded
    // here.
    if (decodeBuffered(record)) {
        copyFrame(record, out);
        return 1;
    }
    return 0;
}

}  // namespace touch
