// The touch decoder on byte streams as read(2) gives them from an event device, in the 16-byte
// layout of 32-bit processes and the 24-byte one of 64-bit processes, and the device unit's
// reading and resynchronisation over a pipe, with the controller's ioctls answered here.

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "touch.h"
#include "touch_device.h"

using touch::Capabilities;
using touch::Contact;
using touch::Decoder;
using touch::RawEvent;
using touch::Step;

namespace {

struct Ev {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// The bytes a device gives for the events, in the layout of the given size, little-endian as
// every processor the library ships for; times count up a millisecond per event.
std::vector<uint8_t> record(const std::vector<Ev>& events, size_t eventSize, uint32_t seconds = 1700000000) {
    std::vector<uint8_t> bytes;
    uint32_t micro = 999000;
    for (const Ev& e : events) {
        size_t half = (eventSize - 8) / 2;
        std::vector<uint8_t> one(eventSize, 0);
        for (int i = 0; i < 4; i++) one[i] = uint8_t(seconds >> (8 * i));
        for (int i = 0; i < 4; i++) one[half + i] = uint8_t(micro >> (8 * i));
        uint8_t* tail = one.data() + 2 * half;
        tail[0] = uint8_t(e.type);
        tail[1] = uint8_t(e.type >> 8);
        tail[2] = uint8_t(e.code);
        tail[3] = uint8_t(e.code >> 8);
        for (int i = 0; i < 4; i++) tail[4 + i] = uint8_t(uint32_t(e.value) >> (8 * i));
        bytes.insert(bytes.end(), one.begin(), one.end());
        micro += 1000;
        if (micro >= 1000000) {
            micro -= 1000000;
            seconds++;
        }
    }
    return bytes;
}

constexpr Capabilities kResistive{false, true, true};   // ADS7846: ABS_X/Y, ABS_PRESSURE, BTN_TOUCH
constexpr Capabilities kCapacitive{true, true, false};  // FT5x06: protocol B, BTN_TOUCH

constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};
constexpr Ev kDropped{EV_SYN, SYN_DROPPED, 0};

// Feeds a stream and collects the frames it completes; a resync request gets the snapshot.
struct Stream {
    Decoder decoder;
    std::vector<std::vector<Contact>> frames;
    int resyncs = 0;

    explicit Stream(const Capabilities& caps) { touch::startDecoder(decoder, caps); }

    void feed(const std::vector<uint8_t>& bytes, size_t eventSize, const touch::Snapshot* snapshot = nullptr) {
        for (size_t at = 0; at + eventSize <= bytes.size(); at += eventSize) {
            Step step = touch::feedEvent(decoder, touch::eventFromBytes(bytes.data() + at, eventSize));
            if (step == Step::kNeedsState) {
                resyncs++;
                ASSERT_NE(snapshot, nullptr) << "an overflow ended where none was expected";
                touch::applySnapshot(decoder, *snapshot);
                step = Step::kFrame;
            }
            if (step == Step::kFrame) {
                frames.emplace_back(decoder.frame, decoder.frame + touch::frameSlots(decoder));
            }
        }
    }
};

void expectContact(const Contact& c, int32_t id, int32_t x, int32_t y, int32_t pressure) {
    EXPECT_EQ(c.id, id);
    if (id == touch::kNoContact) return;
    EXPECT_EQ(c.x, x);
    EXPECT_EQ(c.y, y);
    EXPECT_EQ(c.pressure, pressure);
}

class EveryLayout : public ::testing::TestWithParam<size_t> {};

INSTANTIATE_TEST_SUITE_P(Touch, EveryLayout, ::testing::Values(touch::kEventSize32, touch::kEventSize64),
                         [](const auto& layout) { return layout.param == 16 ? "layout16" : "layout24"; });

}  // namespace

// One event of each layout written out byte by byte, as a 32-bit and a 64-bit process read
// ABS_X = 1234 at 1700000000.123456 s.
TEST(TouchLayout, EventBytesOfBothLayouts) {
    const uint8_t bytes32[16] = {0x00, 0xF1, 0x53, 0x65, 0x40, 0xE2, 0x01, 0x00,
                                 0x03, 0x00, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00};
    const uint8_t bytes64[24] = {0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, 0x40, 0xE2, 0x01, 0x00, 0, 0, 0, 0,
                                 0x03, 0x00, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00};
    for (auto [data, size] : {std::pair<const uint8_t*, size_t>{bytes32, 16}, {bytes64, 24}}) {
        RawEvent e = touch::eventFromBytes(data, size);
        EXPECT_EQ(e.seconds, 1700000000) << size;
        EXPECT_EQ(e.microseconds, 123456) << size;
        EXPECT_EQ(e.type, EV_ABS) << size;
        EXPECT_EQ(e.code, ABS_X) << size;
        EXPECT_EQ(e.value, 1234) << size;
    }
    // A negative value (a lift's tracking id) keeps its sign.
    const uint8_t lift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0x39, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(touch::eventFromBytes(lift, 16).value, -1);
}

// The layout this very build reads: 16 bytes on 32-bit ARM (armel, armhf), 24 on aarch64 and
// x86-64, which the library's own read(2) must agree with.
TEST(TouchLayout, NativeLayoutIsTheProcesssOwn) {
    EXPECT_EQ(touch::kNativeEventSize, sizeof(void*) == 4 ? touch::kEventSize32 : touch::kEventSize64);
    EXPECT_EQ(touch::kNativeEventSize, sizeof(struct input_event));
}

// An ADS7846 stroke: press with its first position, moves, release; the next stroke a new id.
TEST_P(EveryLayout, SingleTouchStrokes) {
    Stream run(kResistive);
    run.feed(record({{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 1000}, {EV_ABS, ABS_Y, 3000}, {EV_ABS, ABS_PRESSURE, 180}, kSyn,
                     {EV_ABS, ABS_X, 1010}, kSyn,  // Y and pressure unchanged: the kernel leaves them out
                     {EV_ABS, ABS_Y, 2990}, {EV_ABS, ABS_PRESSURE, 200}, kSyn,
                     {EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_PRESSURE, 0}, kSyn,
                     {EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 50}, {EV_ABS, ABS_PRESSURE, 90}, kSyn},
                    GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 5u);
    expectContact(run.frames[0][0], 0, 1000, 3000, 180);
    expectContact(run.frames[1][0], 0, 1010, 3000, 180);
    expectContact(run.frames[2][0], 0, 1010, 2990, 200);
    expectContact(run.frames[3][0], touch::kNoContact, 0, 0, 0);
    expectContact(run.frames[4][0], 1, 50, 2990, 90);
    // The frame's time is its SYN_REPORT's: the 17th event, 16 ms after the first's .999 s.
    EXPECT_EQ(run.decoder.frameSeconds, 1700000001);
    EXPECT_EQ(run.decoder.frameMicroseconds, 15000);
}

// Two fingers on an FT5x06: the second lands, the first lifts, the second moves; the
// single-touch axes it also sends are left to the slots.
TEST_P(EveryLayout, MultiTouchSlots) {
    Stream run(kCapacitive);
    run.feed(record({{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 7}, {EV_ABS, ABS_MT_POSITION_X, 100},
                     {EV_ABS, ABS_MT_POSITION_Y, 200}, {EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 100}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, 8}, {EV_ABS, ABS_MT_POSITION_X, 600},
                     {EV_ABS, ABS_MT_POSITION_Y, 400}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_ABS, ABS_X, 600}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_POSITION_X, 610}, kSyn},
                    GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 4u);
    ASSERT_EQ(run.frames[0].size(), size_t(touch::kMaxSlots));
    expectContact(run.frames[0][0], 7, 100, 200, 0);
    expectContact(run.frames[0][1], touch::kNoContact, 0, 0, 0);
    expectContact(run.frames[1][0], 7, 100, 200, 0);
    expectContact(run.frames[1][1], 8, 600, 400, 0);
    expectContact(run.frames[2][0], touch::kNoContact, 0, 0, 0);
    expectContact(run.frames[2][1], 8, 600, 400, 0);
    expectContact(run.frames[3][1], 8, 610, 400, 0);
}

// A slot the decoder has no room for, and a slot number before any, change nothing.
TEST_P(EveryLayout, SlotsOutOfRangeAreIgnored) {
    Stream run(kCapacitive);
    run.feed(record({{EV_ABS, ABS_MT_SLOT, touch::kMaxSlots}, {EV_ABS, ABS_MT_TRACKING_ID, 3},
                     {EV_ABS, ABS_MT_POSITION_X, 9}, kSyn, {EV_ABS, ABS_MT_SLOT, -1}, {EV_ABS, ABS_MT_TRACKING_ID, 4}, kSyn},
                    GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 2u);
    for (const auto& frame : run.frames) {
        for (const Contact& c : frame) EXPECT_EQ(c.id, touch::kNoContact);
    }
}

// An overflow: what follows SYN_DROPPED up to the next SYN_REPORT is dropped (here a move and
// a lift that the kernel's buffer lost half of), then the state re-read makes the frame.
TEST_P(EveryLayout, DroppedEventsAreReplacedByTheDevicesState) {
    touch::Snapshot lifted{};
    for (Contact& c : lifted.slots) c = Contact{touch::kNoContact, 0, 0, 0};
    lifted.slots[1] = Contact{8, 640, 410, 0};
    lifted.slot = 1;
    Stream run(kCapacitive);
    run.feed(record({{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 7}, {EV_ABS, ABS_MT_POSITION_X, 100}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, 8}, kDropped,
                     {EV_ABS, ABS_MT_POSITION_X, 999}, {EV_ABS, ABS_MT_SLOT, 0}, kSyn,
                     {EV_ABS, ABS_MT_POSITION_X, 650}, kSyn},
                    GetParam(), 1700000000),
             GetParam(), &lifted);
    EXPECT_EQ(run.resyncs, 1);
    ASSERT_EQ(run.frames.size(), 3u);
    expectContact(run.frames[0][0], 7, 100, 0, 0);
    expectContact(run.frames[1][0], touch::kNoContact, 0, 0, 0);  // its lift was lost: the state says it
    expectContact(run.frames[1][1], 8, 640, 410, 0);
    // The slot the state gave is the one later events without ABS_MT_SLOT go to.
    expectContact(run.frames[2][1], 8, 650, 410, 0);
}

// A single-touch overflow: the key's state decides; a contact still down keeps its id.
TEST_P(EveryLayout, SingleTouchResyncKeepsAStrokeThatGoesOn) {
    touch::Snapshot down{};
    down.x = 2000;
    down.y = 2100;
    down.pressure = 150;
    down.touching = true;
    touch::Snapshot up = down;
    up.touching = false;
    Stream run(kResistive);
    std::vector<Ev> stroke = {{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 1000}, kSyn, kDropped, {EV_ABS, ABS_X, 5}, kSyn};
    run.feed(record(stroke, GetParam()), GetParam(), &down);
    ASSERT_EQ(run.frames.size(), 2u);
    expectContact(run.frames[1][0], 0, 2000, 2100, 150);
    run.feed(record({kDropped, kSyn}, GetParam()), GetParam(), &up);
    ASSERT_EQ(run.frames.size(), 3u);
    expectContact(run.frames[2][0], touch::kNoContact, 0, 0, 0);
}

// A controller without BTN_TOUCH: pressure decides what touches.
TEST_P(EveryLayout, PressureAloneWithoutATouchKey) {
    Stream run(Capabilities{false, false, true});
    run.feed(record({{EV_ABS, ABS_X, 10}, {EV_ABS, ABS_PRESSURE, 40}, kSyn, {EV_ABS, ABS_PRESSURE, 0}, kSyn}, GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 2u);
    expectContact(run.frames[0][0], 0, 10, 0, 40);
    expectContact(run.frames[1][0], touch::kNoContact, 0, 0, 0);
}

// ---- The device unit over a pipe: its reads, its timeout, and the ioctls of a resync. ----

namespace {

// The read end of the pipe stands for an event device; its ioctls are answered from here.
int g_fakeFd = -1;
touch::Snapshot g_deviceState;
int g_deviceSlots = touch::kMaxSlots;
int g_stateReads = 0;

}  // namespace

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (fd != g_fakeFd) return __real_ioctl(fd, request, argument);
    unsigned type = _IOC_TYPE(request), number = _IOC_NR(request), size = _IOC_SIZE(request);
    if (type != 'E') {
        errno = ENOTTY;
        return -1;
    }
    if (number == _IOC_NR(EVIOCGMTSLOTS(0))) {
        g_stateReads++;
        auto* values = static_cast<int32_t*>(argument);
        int count = int(size / 4) - 1;
        // As the kernel: the device's slots are filled, the rest of the request is left alone.
        for (int i = 0; i < count && i < g_deviceSlots; i++) {
            const Contact& c = g_deviceState.slots[i];
            switch (uint32_t(values[0])) {
                case ABS_MT_TRACKING_ID: values[1 + i] = c.id; break;
                case ABS_MT_POSITION_X: values[1 + i] = c.x; break;
                case ABS_MT_POSITION_Y: values[1 + i] = c.y; break;
                default: values[1 + i] = 0; break;
            }
        }
        return 0;
    }
    if (number >= _IOC_NR(EVIOCGABS(0)) && number < _IOC_NR(EVIOCGABS(0)) + ABS_CNT) {
        auto* info = static_cast<struct input_absinfo*>(argument);
        memset(info, 0, sizeof *info);
        if (number - _IOC_NR(EVIOCGABS(0)) == ABS_MT_SLOT) {
            info->value = g_deviceState.slot;
            info->maximum = g_deviceSlots - 1;
        }
        return 0;
    }
    errno = EINVAL;
    return -1;
}
}  // extern "C"

class TouchDeviceOverPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(ends_, O_NONBLOCK | O_CLOEXEC), 0);
        g_fakeFd = ends_[0];
        g_stateReads = 0;
        g_deviceSlots = touch::kMaxSlots;
        memset(&g_deviceState, 0, sizeof g_deviceState);
        for (Contact& c : g_deviceState.slots) c.id = touch::kNoContact;
        record_ = static_cast<touch::TouchRecord*>(calloc(1, sizeof(touch::TouchRecord)));
        record_->fd = ends_[0];
        touch::startDecoder(record_->decoder, kCapacitive);
    }
    void TearDown() override {
        g_fakeFd = -1;
        free(record_);
        close(ends_[0]);
        close(ends_[1]);
    }
    void write(const std::vector<Ev>& events) {
        std::vector<uint8_t> bytes = record(events, touch::kNativeEventSize);
        ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    int ends_[2];
    touch::TouchRecord* record_;
    int32_t out_[touch::kFrameLength];
};

TEST_F(TouchDeviceOverPipe, FramesTimeoutAndTheHalfOfAFrame) {
    EXPECT_EQ(touch::pollTouch(*record_, 20, out_), 0);  // nothing came in time
    write({{EV_ABS, ABS_MT_TRACKING_ID, 3}, {EV_ABS, ABS_MT_POSITION_X, 33}, kSyn, {EV_ABS, ABS_MT_POSITION_X, 34}});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(out_[2], 0);  // no resync
    EXPECT_EQ(out_[3], touch::kMaxSlots);
    EXPECT_EQ(out_[4], 3);
    EXPECT_EQ(out_[5], 33);
    // The rest of the read is half a frame: no frame until its SYN_REPORT comes.
    EXPECT_EQ(touch::pollTouch(*record_, 0, out_), 0);
    write({kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(out_[5], 34);
}

TEST_F(TouchDeviceOverPipe, AnOverflowReadsTheSlotsFromTheDevice) {
    write({{EV_ABS, ABS_MT_TRACKING_ID, 3}, kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    g_deviceState.slots[2] = Contact{9, 70, 80, 0};
    g_deviceState.slot = 2;
    write({kDropped, {EV_ABS, ABS_MT_TRACKING_ID, -1}, kSyn, {EV_ABS, ABS_MT_POSITION_Y, 81}, kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_GE(g_stateReads, 3);  // tracking ids, X and Y at least
    EXPECT_EQ(out_[2], 1);       // said to be a resync
    EXPECT_EQ(out_[4], touch::kNoContact);
    EXPECT_EQ(out_[4 + 4 * 2], 9);
    EXPECT_EQ(out_[4 + 4 * 2 + 1], 70);
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(out_[2], 0);
    EXPECT_EQ(out_[4 + 4 * 2 + 2], 81);
}

// A controller with fewer slots than the decoder: the slots it has no values for are empty,
// whatever the request held before.
TEST_F(TouchDeviceOverPipe, SlotsBeyondTheDevicesOwnAreEmpty) {
    g_deviceSlots = 2;
    g_deviceState.slots[1] = Contact{5, 10, 20, 0};
    write({kDropped, kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(out_[4 + 4 * 1], 5);
    for (int slot = 2; slot < touch::kMaxSlots; slot++) EXPECT_EQ(out_[4 + 4 * slot], touch::kNoContact) << slot;
}

TEST_F(TouchDeviceOverPipe, AWriterThatGoesAwayIsADeviceGone) {
    close(ends_[1]);
    ends_[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(touch::pollTouch(*record_, 1000, out_), -ENODEV);
}

TEST(TouchDeviceOpen, RefusesWhatIsNoEventDevice) {
    int error = 0;
    EXPECT_EQ(touch::openTouch("/dev/null", false, &error), nullptr);
    EXPECT_EQ(error, ENOTTY);
    EXPECT_EQ(touch::openTouch("/nonexistent/event0", false, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}
