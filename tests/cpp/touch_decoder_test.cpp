// The touch decoder on byte streams as read(2) gives them from an event device, in the 16-byte
// layout of 32-bit processes and the 24-byte one of 64-bit processes, and the device unit's
// reading and resynchronisation over a pipe, with the controller's ioctls answered here.

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "touch/touch_decoder.h"
#include "touch/touch_device.h"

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

constexpr Capabilities kResistive{false, BTN_TOUCH};    // ADS7846: ABS_X/Y, ABS_PRESSURE, BTN_TOUCH
constexpr Capabilities kCapacitive{true, BTN_TOUCH};  // FT5x06: protocol B, BTN_TOUCH

constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};
constexpr Ev kDropped{EV_SYN, SYN_DROPPED, 0};

// Feeds a stream and collects the frames it completes. An overflow takes the rest of the bytes
// fed with it as what the kernel still held (the device unit drains it), then the snapshot.
struct Stream {
    Decoder decoder;
    std::vector<std::vector<Contact>> frames;
    int resyncs = 0;

    explicit Stream(const Capabilities& caps) { touch::startDecoder(decoder, caps); }

    void feed(const std::vector<uint8_t>& bytes, size_t eventSize, const touch::Snapshot* snapshot = nullptr) {
        bool drained = false;
        for (size_t at = 0; at + eventSize <= bytes.size(); at += eventSize) {
            Step step = touch::feedEvent(decoder, touch::eventFromBytes(bytes.data() + at, eventSize));
            if (step == Step::kNeedsState) {
                resyncs++;
                ASSERT_NE(snapshot, nullptr) << "an overflow came where none was expected";
                drained = true;
            } else if (step == Step::kFrame) {
                frames.emplace_back(decoder.frame, decoder.frame + touch::frameSlots(decoder));
            }
        }
        if (drained) {
            touch::applySnapshot(decoder, *snapshot);
            frames.emplace_back(decoder.frame, decoder.frame + touch::frameSlots(decoder));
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

// A frame's places as expected: the ones listed, then empty ones.
void expectFrame(const std::vector<Contact>& frame, const std::vector<Contact>& places, const std::string& what) {
    SCOPED_TRACE(what);
    for (size_t place = 0; place < frame.size(); place++) {
        SCOPED_TRACE("place " + std::to_string(place));
        if (place < places.size()) {
            const Contact& c = places[place];
            expectContact(frame[place], c.id, c.x, c.y, c.pressure);
        } else {
            EXPECT_EQ(frame[place].id, touch::kNoContact);
        }
    }
}

touch::Snapshot emptyState() {
    touch::Snapshot state{};
    for (Contact& c : state.slots) c = Contact{touch::kNoContact, 0, 0, 0};
    return state;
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
    ASSERT_EQ(run.frames[0].size(), size_t(touch::kMaxContacts));
    expectContact(run.frames[0][0], 7, 100, 200, 0);
    expectContact(run.frames[0][1], touch::kNoContact, 0, 0, 0);
    expectContact(run.frames[1][0], 7, 100, 200, 0);
    expectContact(run.frames[1][1], 8, 600, 400, 0);
    expectContact(run.frames[2][0], touch::kNoContact, 0, 0, 0);
    expectContact(run.frames[2][1], 8, 600, 400, 0);
    expectContact(run.frames[3][1], 8, 610, 400, 0);
}

// A slot above the ones followed, and a slot number before any, change nothing.
TEST_P(EveryLayout, SlotsOutOfRangeAreIgnored) {
    Stream run(kCapacitive);
    run.feed(record({{EV_ABS, ABS_MT_SLOT, touch::kMaxDeviceSlots}, {EV_ABS, ABS_MT_TRACKING_ID, 3},
                     {EV_ABS, ABS_MT_POSITION_X, 9}, kSyn, {EV_ABS, ABS_MT_SLOT, -1}, {EV_ABS, ABS_MT_TRACKING_ID, 4}, kSyn},
                    GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 2u);
    for (const auto& frame : run.frames) {
        for (const Contact& c : frame) EXPECT_EQ(c.id, touch::kNoContact);
    }
}

// A 16-slot panel: contacts in any of its slots, each keeping its place in the frame from its
// press to its lift; a new one takes the first free place.
TEST_P(EveryLayout, ContactsInAnySlotKeepTheirPlaces) {
    Stream run(kCapacitive);
    run.feed(record({{EV_ABS, ABS_MT_SLOT, 12}, {EV_ABS, ABS_MT_TRACKING_ID, 40}, {EV_ABS, ABS_MT_POSITION_X, 120},
                     {EV_ABS, ABS_MT_POSITION_Y, 220}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 15}, {EV_ABS, ABS_MT_TRACKING_ID, 41}, {EV_ABS, ABS_MT_POSITION_X, 150},
                     {EV_ABS, ABS_MT_SLOT, 3}, {EV_ABS, ABS_MT_TRACKING_ID, 42}, {EV_ABS, ABS_MT_POSITION_X, 30}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 12}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_ABS, ABS_MT_SLOT, 15},
                     {EV_ABS, ABS_MT_POSITION_Y, 250}, kSyn,
                     {EV_ABS, ABS_MT_SLOT, 7}, {EV_ABS, ABS_MT_TRACKING_ID, 43}, {EV_ABS, ABS_MT_POSITION_X, 70}, kSyn},
                    GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 4u);
    expectFrame(run.frames[0], {{40, 120, 220, 0}}, "a finger in slot 12");
    expectFrame(run.frames[1], {{40, 120, 220, 0}, {42, 30, 0, 0}, {41, 150, 0, 0}}, "slots 3 and 15 land");
    expectFrame(run.frames[2], {{touch::kNoContact, 0, 0, 0}, {42, 30, 0, 0}, {41, 150, 250, 0}}, "slot 12 lifts");
    expectFrame(run.frames[3], {{43, 70, 0, 0}, {42, 30, 0, 0}, {41, 150, 250, 0}}, "slot 7 takes the free place");
}

// Eleven fingers: the eleventh waits for a free place, and comes as a press when one lifts.
TEST_P(EveryLayout, AnEleventhContactComesWhenAPlaceFrees) {
    std::vector<Ev> events;
    for (int slot = 0; slot <= touch::kMaxContacts; slot++) {
        events.insert(events.end(), {{EV_ABS, ABS_MT_SLOT, slot}, {EV_ABS, ABS_MT_TRACKING_ID, 100 + slot},
                                     {EV_ABS, ABS_MT_POSITION_X, 10 * slot}});
    }
    events.insert(events.end(), {kSyn, {EV_ABS, ABS_MT_SLOT, 4}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, kSyn});
    Stream run(kCapacitive);
    run.feed(record(events, GetParam()), GetParam());
    ASSERT_EQ(run.frames.size(), 2u);
    for (int place = 0; place < touch::kMaxContacts; place++) EXPECT_EQ(run.frames[0][place].id, 100 + place);
    expectContact(run.frames[1][4], 100 + touch::kMaxContacts, 10 * touch::kMaxContacts, 0, 0);
    EXPECT_EQ(run.frames[1][5].id, 105);
}

// Overflows: what the kernel still held behind SYN_DROPPED is older than the state read after
// it, and is not replayed on top of it; the events after the state read go on from it.
struct OverflowCase {
    const char* name;
    Capabilities caps;
    std::vector<Ev> before;  // delivered before the overflow
    std::vector<Ev> queued;  // what the kernel held from its SYN_DROPPED on
    touch::Snapshot state;
    std::vector<Ev> after;   // what came once the state was read
    std::vector<std::vector<Contact>> frames;  // from the overflow's on
};

std::vector<OverflowCase> overflowCases() {
    std::vector<OverflowCase> cases;
    touch::Snapshot two = emptyState();
    two.slots[0] = Contact{10, 100, 101, 0};
    two.slots[1] = Contact{11, 730, 400, 0};
    two.slot = 0;
    cases.push_back({"a resting finger does not follow the other's path",
                     kCapacitive,
                     {{EV_ABS, ABS_MT_TRACKING_ID, 10}, {EV_ABS, ABS_MT_POSITION_X, 100}, {EV_ABS, ABS_MT_POSITION_Y, 100},
                      {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, 11}, {EV_ABS, ABS_MT_POSITION_X, 700},
                      {EV_ABS, ABS_MT_POSITION_Y, 400}, kSyn},
                     {kDropped, {EV_ABS, ABS_MT_POSITION_X, 710}, kSyn, {EV_ABS, ABS_MT_POSITION_X, 720}, kSyn,
                      {EV_ABS, ABS_MT_POSITION_X, 730}, kSyn, {EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_POSITION_Y, 101}, kSyn},
                     two,
                     {{EV_ABS, ABS_MT_POSITION_X, 105}, kSyn},
                     {{{10, 100, 101, 0}, {11, 730, 400, 0}}, {{10, 105, 101, 0}, {11, 730, 400, 0}}}});
    touch::Snapshot landed = emptyState();
    landed.slots[0] = Contact{21, 400, 200, 0};
    cases.push_back({"a lift and a landing in one slot come once",
                     kCapacitive,
                     {{EV_ABS, ABS_MT_TRACKING_ID, 20}, {EV_ABS, ABS_MT_POSITION_X, 300}, {EV_ABS, ABS_MT_POSITION_Y, 300}, kSyn},
                     {kDropped, {EV_ABS, ABS_MT_POSITION_X, 310}, kSyn, {EV_ABS, ABS_MT_TRACKING_ID, -1}, kSyn,
                      {EV_ABS, ABS_MT_TRACKING_ID, 21}, {EV_ABS, ABS_MT_POSITION_X, 400}, {EV_ABS, ABS_MT_POSITION_Y, 200}, kSyn},
                     landed,
                     {},
                     {{{21, 400, 200, 0}}}});
    touch::Snapshot stroke = emptyState();
    stroke.x = 250;
    stroke.y = 100;
    stroke.pressure = 70;
    stroke.touching = true;
    cases.push_back({"a single-touch stroke goes on from the state, not back in time",
                     kResistive,
                     {{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, 100}, {EV_ABS, ABS_PRESSURE, 70}, kSyn},
                     {kDropped, {EV_ABS, ABS_X, 150}, kSyn, {EV_ABS, ABS_X, 200}, kSyn, {EV_ABS, ABS_X, 250}, kSyn},
                     stroke,
                     {{EV_ABS, ABS_X, 260}, kSyn},
                     {{{0, 250, 100, 70}}, {{0, 260, 100, 70}}}});
    touch::Snapshot lifted = emptyState();
    cases.push_back({"a lift lost in an overflow, then a new stroke",
                     kResistive,
                     {{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 100}, {EV_ABS, ABS_PRESSURE, 70}, kSyn},
                     {kDropped, {EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_PRESSURE, 0}, kSyn},
                     lifted,
                     {{EV_KEY, BTN_TOUCH, 1}, {EV_ABS, ABS_X, 300}, {EV_ABS, ABS_PRESSURE, 60}, kSyn},
                     {{{touch::kNoContact, 0, 0, 0}}, {{1, 300, 0, 60}}}});
    return cases;
}

TEST_P(EveryLayout, AnOverflowTakesTheStateAndNothingQueuedBehindIt) {
    for (const OverflowCase& c : overflowCases()) {
        SCOPED_TRACE(c.name);
        Stream run(c.caps);
        run.feed(record(c.before, GetParam()), GetParam());
        size_t delivered = run.frames.size();
        run.feed(record(c.queued, GetParam()), GetParam(), &c.state);
        run.feed(record(c.after, GetParam()), GetParam());
        EXPECT_EQ(run.resyncs, 1);
        ASSERT_EQ(run.frames.size() - delivered, c.frames.size());
        for (size_t i = 0; i < c.frames.size(); i++) expectFrame(run.frames[delivered + i], c.frames[i], "frame " + std::to_string(i));
    }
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
    Stream run(Capabilities{false, 0});
    run.feed(record({{EV_ABS, ABS_X, 10}, {EV_ABS, ABS_PRESSURE, 40}, kSyn, {EV_ABS, ABS_PRESSURE, 0}, kSyn}, GetParam()),
             GetParam());
    ASSERT_EQ(run.frames.size(), 2u);
    expectContact(run.frames[0][0], 0, 10, 0, 40);
    expectContact(run.frames[1][0], touch::kNoContact, 0, 0, 0);
}

// Without BTN_TOUCH and pressure, the key there is says a contact is down: BTN_TOOL_FINGER, or an
// absolute pointer's BTN_LEFT; another key does not.
TEST_P(EveryLayout, TheKeyThereIsSaysAContactIsDown) {
    EXPECT_EQ(touch::contactKeyOf(true, true, true), BTN_TOUCH);
    EXPECT_EQ(touch::contactKeyOf(false, true, true), BTN_TOOL_FINGER);
    EXPECT_EQ(touch::contactKeyOf(false, false, true), BTN_LEFT);
    EXPECT_EQ(touch::contactKeyOf(false, false, false), 0);
    for (uint16_t key : {uint16_t(BTN_TOOL_FINGER), uint16_t(BTN_LEFT)}) {
        SCOPED_TRACE(key);
        Stream run(Capabilities{false, key});
        uint16_t other = key == BTN_LEFT ? BTN_RIGHT : BTN_TOOL_PEN;
        run.feed(record({{EV_KEY, key, 1}, {EV_ABS, ABS_X, 10}, {EV_ABS, ABS_Y, 20}, kSyn, {EV_ABS, ABS_X, 11}, kSyn,
                         {EV_KEY, key, 0}, kSyn, {EV_KEY, other, 1}, {EV_ABS, ABS_X, 12}, kSyn},
                        GetParam()),
                 GetParam());
        ASSERT_EQ(run.frames.size(), 4u);
        expectContact(run.frames[0][0], 0, 10, 20, 0);
        expectContact(run.frames[1][0], 0, 11, 20, 0);
        expectContact(run.frames[2][0], touch::kNoContact, 0, 0, 0);
        expectContact(run.frames[3][0], touch::kNoContact, 0, 0, 0);
    }
}

// ---- The device unit over a pipe: its reads, its timeout, and the ioctls of a resync. ----

namespace {

// The read end of the pipe, or a FIFO opened by its path, stands for an event device; its
// ioctls are answered from here.
int g_fakeFd = -1;
ino_t g_fakeNode = 0;
touch::Snapshot g_deviceState;
int g_deviceSlots = touch::kMaxContacts;
int g_stateReads = 0;
std::vector<int> g_deviceKeys;
std::vector<int> g_deviceAxes;
int g_clockAsked = -1;

bool isFake(int fd) {
    if (fd < 0) return false;
    if (fd == g_fakeFd) return true;
    struct stat node;
    return g_fakeNode != 0 && fstat(fd, &node) == 0 && node.st_ino == g_fakeNode && S_ISFIFO(node.st_mode);
}

void setBits(void* argument, unsigned size, const std::vector<int>& bits) {
    auto* bytes = static_cast<uint8_t*>(argument);
    memset(bytes, 0, size);
    for (int bit : bits) {
        if (unsigned(bit / 8) < size) bytes[bit / 8] |= uint8_t(1 << (bit % 8));
    }
}

}  // namespace

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (!isFake(fd)) return __real_ioctl(fd, request, argument);
    unsigned type = _IOC_TYPE(request), number = _IOC_NR(request), size = _IOC_SIZE(request);
    if (type != 'E') {
        errno = ENOTTY;
        return -1;
    }
    if (request == EVIOCGVERSION) {
        *static_cast<int*>(argument) = EV_VERSION;
        return 0;
    }
    if (request == EVIOCSCLOCKID) {
        g_clockAsked = *static_cast<int*>(argument);
        return 0;
    }
    if (number == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) {
        setBits(argument, size, g_deviceKeys);
        return 0;
    }
    if (number == _IOC_NR(EVIOCGBIT(EV_ABS, 0))) {
        setBits(argument, size, g_deviceAxes);
        return 0;
    }
    if (number == _IOC_NR(EVIOCGPROP(0))) {
        setBits(argument, size, {INPUT_PROP_DIRECT});
        return 0;
    }
    if (number == _IOC_NR(EVIOCGKEY(0))) {
        setBits(argument, size, {});
        return 0;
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
        g_deviceSlots = touch::kMaxContacts;
        g_deviceState = emptyState();
        record_ = static_cast<touch::TouchRecord*>(calloc(1, sizeof(touch::TouchRecord)));
        record_->fd = ends_[0];
        record_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        touch::startDecoder(record_->decoder, kCapacitive);
    }
    void TearDown() override {
        g_fakeFd = -1;
        close(record_->wakeFd);
        free(record_);
        close(ends_[0]);
        close(ends_[1]);
    }
    void write(const std::vector<Ev>& events) {
        std::vector<uint8_t> bytes = record(events, touch::kNativeEventSize);
        ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The id, x and y of a place in the frame last polled.
    std::vector<int32_t> place(int at) const {
        const int32_t* p = out_ + touch::kFrameHeader + 4 * at;
        return {p[0], p[1], p[2]};
    }

    int ends_[2];
    touch::TouchRecord* record_;
    int32_t out_[touch::kFrameLength];
};

using Place = std::vector<int32_t>;

TEST_F(TouchDeviceOverPipe, FramesTimeoutAndTheHalfOfAFrame) {
    EXPECT_EQ(touch::pollTouch(*record_, 20, out_), 0);  // nothing came in time
    write({{EV_ABS, ABS_MT_TRACKING_ID, 3}, {EV_ABS, ABS_MT_POSITION_X, 33}, kSyn, {EV_ABS, ABS_MT_POSITION_X, 34}});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(out_[2], touch::kMaxContacts);
    EXPECT_EQ(place(0), (Place{3, 33, 0}));
    // The rest of the read is half a frame: no frame until its SYN_REPORT comes.
    EXPECT_EQ(touch::pollTouch(*record_, 0, out_), 0);
    write({kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(place(0)[1], 34);
}

// After SYN_DROPPED everything the kernel still holds is read and dropped (here more than one
// read's buffer), then the slots are read from the device; only what comes after goes on.
TEST_F(TouchDeviceOverPipe, AnOverflowDrainsWhatTheKernelHoldsThenReadsTheSlots) {
    write({{EV_ABS, ABS_MT_TRACKING_ID, 3}, kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    g_deviceState.slots[2] = Contact{9, 70, 80, 0};
    g_deviceState.slot = 2;
    std::vector<Ev> queued = {kDropped, {EV_ABS, ABS_MT_TRACKING_ID, -1}, kSyn};
    for (int i = 0; i < 100; i++) queued.insert(queued.end(), {{EV_ABS, ABS_MT_POSITION_X, 500 + i}, kSyn});
    queued.insert(queued.end(), {{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 3}, kSyn});
    write(queued);
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_GE(g_stateReads, 3);  // tracking ids, X and Y at least
    EXPECT_EQ(place(0), (Place{9, 70, 80}));  // id 3 went, 9 took its place
    EXPECT_EQ(place(1)[0], touch::kNoContact);
    EXPECT_EQ(touch::pollTouch(*record_, 0, out_), 0);  // nothing of the queue comes after it
    write({{EV_ABS, ABS_MT_POSITION_Y, 81}, kSyn});
    ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
    EXPECT_EQ(place(0), (Place{9, 70, 81}));  // in the slot the state named
}

// A 16-slot panel's slot 12, and a controller with fewer slots than ten, whose slots the
// kernel has no values for stay empty whatever the request held before.
TEST_F(TouchDeviceOverPipe, TheSlotsTheDeviceHasAndNoOthers) {
    for (int slots : {16, 2}) {
        SCOPED_TRACE(slots);
        g_deviceSlots = slots;
        g_deviceState = emptyState();
        int slot = slots == 16 ? 12 : 1;
        g_deviceState.slots[slot] = Contact{5, 10, 20, 0};
        write({kDropped, kSyn});
        ASSERT_EQ(touch::pollTouch(*record_, 1000, out_), 1);
        EXPECT_EQ(place(0), (Place{5, 10, 20}));
        for (int at = 1; at < touch::kMaxContacts; at++) EXPECT_EQ(place(at)[0], touch::kNoContact) << at;
    }
}

TEST_F(TouchDeviceOverPipe, AWriterThatGoesAwayIsADeviceGone) {
    close(ends_[1]);
    ends_[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(touch::pollTouch(*record_, 1000, out_), -ENODEV);
}

// pollTouch of ten minutes in a thread of its own (std::thread: armel's libstdc++ has no
// futures), which says when it returned.
class BackgroundPoll {
public:
    BackgroundPoll(touch::TouchRecord* record, int32_t* out) {
        EXPECT_EQ(pipe2(done_, O_CLOEXEC), 0);
        thread_ = std::thread([this, record, out] {
            result_ = touch::pollTouch(*record, 600000, out);
            char done = 1;
            EXPECT_EQ(::write(done_[1], &done, 1), 1);
        });
    }
    bool returnsWithinAMinute() {
        struct pollfd done = {done_[0], POLLIN, 0};
        return poll(&done, 1, 60000) == 1;
    }
    int result() {
        thread_.join();
        close(done_[0]);
        close(done_[1]);
        return result_;
    }

private:
    int done_[2];
    int result_ = -1;
    std::thread thread_;
};

// A wake from another thread ends a wait that would last minutes: an interrupt's once, a
// close's for every wait after it. A wait still stuck is ended by data, and fails the test.
TEST_F(TouchDeviceOverPipe, AWakeEndsTheWait) {
    enum Wake { kNone, kInterrupt, kClose };
    auto waitEnds = [this](Wake wake) {
        BackgroundPoll waiting(record_, out_);
        if (wake != kNone) touch::wakeTouch(*record_, wake == kClose);
        bool ended = waiting.returnsWithinAMinute();
        if (!ended) write({{EV_ABS, ABS_MT_TRACKING_ID, 1}, kSyn});
        EXPECT_EQ(waiting.result(), 0);
        return ended;
    };
    EXPECT_TRUE(waitEnds(kInterrupt)) << "an interrupt's wake";
    struct pollfd wake = {record_->wakeFd, POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 0) << "an interrupt's wake ends one wait";
    EXPECT_TRUE(waitEnds(kClose)) << "a close's wake";
    EXPECT_TRUE(waitEnds(kNone)) << "a close's wake ends every later wait";
}

TEST(TouchDeviceOpen, RefusesWhatIsNoEventDevice) {
    int error = 0;
    EXPECT_EQ(touch::openTouch("/dev/null", false, &error), nullptr);
    EXPECT_EQ(error, ENOTTY);
    EXPECT_EQ(touch::openTouch("/nonexistent/event0", false, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// Devices opened by their path (a FIFO whose ioctls are answered here): the clock asked for,
// and the key that says a single contact is down, from the keys each has.
class TouchDeviceOpened : public ::testing::Test {
protected:
    void SetUp() override {
        snprintf(path_, sizeof path_, "/tmp/touch-test-%d", int(getpid()));
        unlink(path_);
        ASSERT_EQ(mkfifo(path_, 0600), 0);
        struct stat node;
        ASSERT_EQ(stat(path_, &node), 0);
        g_fakeNode = node.st_ino;
        g_clockAsked = -1;
        g_deviceAxes = {ABS_X, ABS_Y};
        g_deviceState = emptyState();
    }
    void TearDown() override {
        g_fakeNode = 0;
        unlink(path_);
    }
    touch::TouchRecord* open() {
        int error = 0;
        touch::TouchRecord* record = touch::openTouch(path_, false, &error);
        EXPECT_NE(record, nullptr) << strerror(error);
        return record;
    }

    char path_[64];
};

TEST_F(TouchDeviceOpened, AsksForMonotonicTimes) {
    g_deviceKeys = {BTN_TOUCH};
    touch::TouchRecord* record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(g_clockAsked, CLOCK_MONOTONIC);
    int32_t description[touch::kDescriptionLength];
    touch::describeTouch(*record, description);
    EXPECT_EQ(description[touch::kDescribedAxes * touch::kAxisFields + 4], 1);
    touch::closeTouch(record);
}

TEST_F(TouchDeviceOpened, TheContactKeyOfEachSetOfKeys) {
    struct {
        std::vector<int> keys;
        uint16_t contactKey;
    } cases[] = {{{BTN_TOUCH, BTN_TOOL_FINGER, BTN_LEFT}, BTN_TOUCH},
                 {{BTN_TOOL_FINGER}, BTN_TOOL_FINGER},
                 {{BTN_LEFT, BTN_RIGHT}, BTN_LEFT},
                 {{BTN_RIGHT}, 0}};
    for (const auto& c : cases) {
        g_deviceKeys = c.keys;
        touch::TouchRecord* record = open();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->decoder.caps.contactKey, c.contactKey) << c.keys.size() << " keys";
        int32_t description[touch::kDescriptionLength];
        touch::describeTouch(*record, description);
        EXPECT_EQ(description[touch::kDescribedAxes * touch::kAxisFields + 1], c.contactKey != 0 ? 1 : 0);
        touch::closeTouch(record);
    }
}
