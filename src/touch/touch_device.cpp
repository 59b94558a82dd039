// The system calls of a touch controller's event device.

#include "touch/touch_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace touch {

namespace {

static_assert(sizeof(struct input_event) == kNativeEventSize,
              "struct input_event is two longs of time, then 8 bytes");

// The kernel's code of each described axis, at its DescribedAxis.
constexpr int kDescribedCodes[kDescribedAxes] = {ABS_X, ABS_Y, ABS_PRESSURE,
                                                 ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_PRESSURE};
static_assert(kAxisMtPressure + 1 == kDescribedAxes, "every described axis has its code");

// After an overflow, the reads of what the kernel still holds before the state is read, at most:
// its buffer is some hundred events for a panel of ten slots and a few thousand for one of 256,
// well below these reads of our buffer. The bound only keeps a device that never stops from
// holding the reader here.
constexpr int kDrainReads = 1024;

bool bitSet(const uint8_t* bits, int bit) { return (bits[bit >> 3] >> (bit & 7)) & 1; }

struct Bits {
    uint8_t abs[ABS_MAX / 8 + 1];
    uint8_t key[KEY_MAX / 8 + 1];
    uint8_t props[INPUT_PROP_MAX / 8 + 1];
};

void readBits(int fd, Bits* bits) {
    memset(bits, 0, sizeof *bits);
    ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits->abs), bits->abs);
    ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits->key), bits->key);
    ioctl(fd, EVIOCGPROP(sizeof bits->props), bits->props);
}

Capabilities capabilitiesOf(const Bits& bits) {
    Capabilities caps{};
    caps.multiTouch = bitSet(bits.abs, ABS_MT_SLOT) && bitSet(bits.abs, ABS_MT_TRACKING_ID);
    caps.contactKey = contactKeyOf(bitSet(bits.key, BTN_TOUCH), bitSet(bits.key, BTN_TOOL_FINGER),
                                   bitSet(bits.key, BTN_LEFT));
    return caps;
}

int32_t axisValue(int fd, int code) {
    struct input_absinfo info{};
    return ioctl(fd, EVIOCGABS(code), &info) == 0 ? info.value : 0;
}

// EVIOCGMTSLOTS fills one code's values for the first slots, as many as the device has.
bool readSlotValues(int fd, uint32_t code, int32_t* values) {
    struct {
        uint32_t code;
        int32_t values[kMaxDeviceSlots];
    } request{};
    request.code = code;
    if (ioctl(fd, EVIOCGMTSLOTS(sizeof request), &request) != 0) return false;
    memcpy(values, request.values, sizeof request.values);
    return true;
}

// The device's own number of slots, at most the ones followed.
int slotCount(int fd) {
    struct input_absinfo info{};
    if (ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &info) != 0 || info.maximum < 0) return 0;
    return info.maximum < kMaxDeviceSlots ? info.maximum + 1 : kMaxDeviceSlots;
}

bool readSlots(int fd, Snapshot* snapshot) {
    int32_t ids[kMaxDeviceSlots], xs[kMaxDeviceSlots], ys[kMaxDeviceSlots], pressures[kMaxDeviceSlots] = {};
    if (!readSlotValues(fd, ABS_MT_TRACKING_ID, ids) || !readSlotValues(fd, ABS_MT_POSITION_X, xs) ||
        !readSlotValues(fd, ABS_MT_POSITION_Y, ys)) {
        return false;
    }
    readSlotValues(fd, ABS_MT_PRESSURE, pressures);  // not every controller has it
    int slots = slotCount(fd);
    for (int i = 0; i < slots; i++) snapshot->slots[i] = Contact{ids[i], xs[i], ys[i], pressures[i]};
    snapshot->slot = axisValue(fd, ABS_MT_SLOT);
    return true;
}

// Everything the kernel still holds, read and left to the decoder, which takes only its times:
// -errno when the device failed, else 0.
int drain(TouchRecord& record) {
    for (; record.consumed + kNativeEventSize <= record.filled; record.consumed += kNativeEventSize) {
        feedEvent(record.decoder, eventFromBytes(record.buffer + record.consumed, kNativeEventSize));
    }
    record.filled = record.consumed = 0;
    for (int reads = 0; reads < kDrainReads; reads++) {
        ssize_t got = read(record.fd, record.buffer, sizeof record.buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN ? 0 : -errno;
        if (got == 0) return -ENODEV;
        for (size_t at = 0; at + kNativeEventSize <= size_t(got); at += kNativeEventSize) {
            feedEvent(record.decoder, eventFromBytes(record.buffer + at, kNativeEventSize));
        }
    }
    return 0;
}

// After SYN_DROPPED, as libevdev does: what the kernel queued behind the overflow is older than
// the state the ioctls give, so it is drained first, and the state read then makes the frame.
// Events the device sends between the last read and the ioctls come again after them, values
// the state mostly has already: a window of microseconds, which libevdev leaves open too.
int resynchronise(TouchRecord& record) {
    int failed = drain(record);
    if (failed != 0) return failed;
    Snapshot snapshot;
    // A device that no longer answers fails its next read too; its last state stands.
    if (readSnapshot(record.fd, record.decoder.caps, &snapshot)) {
        applySnapshot(record.decoder, snapshot);
    } else {
        record.decoder.dropping = false;
    }
    return 1;
}

// The read buffer's events up to a frame: 1 with the frame in the decoder, 0 with none, or
// -errno when the device failed.
int decodeBuffered(TouchRecord& record) {
    while (record.consumed + kNativeEventSize <= record.filled) {
        RawEvent event = eventFromBytes(record.buffer + record.consumed, kNativeEventSize);
        record.consumed += kNativeEventSize;
        Step step = feedEvent(record.decoder, event);
        if (step == Step::kFrame) return 1;
        if (step == Step::kNeedsState) return resynchronise(record);
    }
    return 0;
}

void copyFrame(const TouchRecord& record, int32_t* out) {
    const Decoder& decoder = record.decoder;
    int slots = frameSlots(decoder);
    out[0] = int32_t(uint32_t(uint64_t(decoder.frameSeconds)));
    out[1] = int32_t(decoder.frameMicroseconds);
    out[2] = slots;
    for (int i = 0; i < slots; i++) {
        const Contact& contact = decoder.frame[i];
        int32_t* to = out + kFrameHeader + 4 * i;
        to[0] = contact.id;
        to[1] = contact.x;
        to[2] = contact.y;
        to[3] = contact.pressure;
    }
}

// A wake that was no close is taken back, so that it ends one wait only. The flag needs no
// barrier of its own (on ARMv6 a CP15 operation): the eventfd's write and the poll that saw it
// order it.
void takeWake(TouchRecord& record) {
    if (__atomic_load_n(&record.closing, __ATOMIC_RELAXED)) return;
    uint64_t count;
    while (read(record.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// One wait and one read: -errno when the device failed, 1 when woken, else 0.
int readMore(TouchRecord& record, int timeoutMillis) {
    struct pollfd wanted[2] = {{record.fd, POLLIN, 0}, {record.wakeFd, POLLIN, 0}};
    int ready = poll(wanted, record.wakeFd >= 0 ? 2 : 1, timeoutMillis);
    if (ready < 0) return errno == EINTR ? 0 : -errno;
    if (ready == 0) return 0;
    if (wanted[1].revents & POLLIN) {
        takeWake(record);
        return 1;
    }
    if ((wanted[0].revents & POLLIN) == 0) return -ENODEV;  // POLLERR or POLLHUP: unplugged
    ssize_t got = read(record.fd, record.buffer, sizeof record.buffer);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    if (got == 0) return -ENODEV;
    record.filled = size_t(got);
    record.consumed = 0;
    return 0;
}

}  // namespace

bool readSnapshot(int fd, const Capabilities& caps, Snapshot* snapshot) {
    memset(snapshot, 0, sizeof *snapshot);
    for (Contact& slot : snapshot->slots) slot.id = kNoContact;
    if (caps.multiTouch) return readSlots(fd, snapshot);
    snapshot->x = axisValue(fd, ABS_X);
    snapshot->y = axisValue(fd, ABS_Y);
    snapshot->pressure = axisValue(fd, ABS_PRESSURE);
    uint8_t keys[KEY_MAX / 8 + 1] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof keys), keys) < 0) return false;
    snapshot->touching = caps.contactKey != 0 && bitSet(keys, caps.contactKey);
    return true;
}

TouchRecord* openTouch(const char* path, bool grab, int* error) {
    *error = 0;
    if (path == nullptr) {
        *error = ENOENT;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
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
    TouchRecord* record = static_cast<TouchRecord*>(calloc(1, sizeof(TouchRecord)));
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (record == nullptr || wakeFd < 0) {
        *error = record == nullptr ? ENOMEM : errno;
        free(record);
        if (wakeFd >= 0) close(wakeFd);
        close(fd);  // releases the grab too
        return nullptr;
    }
    record->fd = fd;
    record->wakeFd = wakeFd;
    record->grabbed = grab;
    // The kernel stamps events with CLOCK_REALTIME unless asked: a Pi without a clock chip
    // would see its touches jump by years when NTP sets the time.
    int clock = CLOCK_MONOTONIC;
    record->monotonic = ioctl(fd, EVIOCSCLOCKID, &clock) == 0;
    Bits bits;
    readBits(fd, &bits);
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
    close(record->wakeFd);
    free(record);
}

void wakeTouch(TouchRecord& record, bool closing) {
    if (closing) __atomic_store_n(&record.closing, 1, __ATOMIC_RELAXED);
    uint64_t one = 1;
    while (write(record.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void describeTouch(const TouchRecord& record, int32_t* description) {
    Bits bits;
    readBits(record.fd, &bits);
    for (int i = 0; i < kDescribedAxes; i++) {
        int32_t* axis = description + i * kAxisFields;
        struct input_absinfo info{};
        bool present = bitSet(bits.abs, kDescribedCodes[i]) &&
                       ioctl(record.fd, EVIOCGABS(kDescribedCodes[i]), &info) == 0;
        axis[0] = present ? 1 : 0;
        axis[1] = info.minimum;
        axis[2] = info.maximum;
        axis[3] = info.fuzz;
        axis[4] = info.resolution;
    }
    int32_t* flags = description + kDescribedAxes * kAxisFields;
    flags[0] = record.decoder.caps.multiTouch ? 1 : 0;
    flags[1] = record.decoder.caps.contactKey != 0 ? 1 : 0;
    flags[2] = bitSet(bits.props, INPUT_PROP_DIRECT) ? 1 : 0;
    flags[3] = record.grabbed ? 1 : 0;
    flags[4] = record.monotonic ? 1 : 0;
}

void nameOfTouch(const TouchRecord& record, char* name, size_t size) {
    memset(name, 0, size);
    if (ioctl(record.fd, EVIOCGNAME(size - 1), name) < 0) name[0] = '\0';
}

int pollTouch(TouchRecord& record, int timeoutMillis, int32_t* out) {
    for (int waits = 0; waits < 2; waits++) {
        int decoded = decodeBuffered(record);
        if (decoded < 0) return decoded;
        if (decoded == 1) {
            copyFrame(record, out);
            return 1;
        }
        // The first wait takes the caller's time; once data came, what is already there only.
        int waited = readMore(record, waits == 0 ? timeoutMillis : 0);
        if (waited < 0) return waited;
        if (waited == 1) return 0;
    }
    int decoded = decodeBuffered(record);
    if (decoded == 1) copyFrame(record, out);
    return decoded;
}

}  // namespace touch
