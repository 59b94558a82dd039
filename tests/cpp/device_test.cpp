/*
 * Opens dummy and real framebuffer devices by name, then checks the record, the error code and the
 * exact text printed on standard output. Real paths exercise the kernel's own answers, while a
 * FakeFramebuffer plays the node /fake/fb0 and logs the system calls, so their order and arguments
 * can be compared as a list of strings. The later tests push frames or flushes through an opened
 * record and look at the fake's memory or its count of syncs. A record is used in a fixed order:
 * open, update or flush, closeDevice, and then free by the test, because closing clears the record
 * without releasing it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "device/device.h"
#include "device/sender.h"
#include "fake_framebuffer.h"
#include "frame/frame.h"

#include <unistd.h>

namespace {

using Calls = std::vector<std::string>;

// Compares raw bytes, padding between fields included. The zero record is therefore filled with
// memset, since an initializer need not set the padding. A field that closeDevice left behind,
// such as a stale mapping pointer, makes the result false.
bool isCleared(const DeviceRecord& record) {
    DeviceRecord zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&record, &zero, sizeof zero) == 0;
}

// Opens and returns what was printed on standard output; the record, if any, goes to result.
std::string openCapturingOutput(const char* name, fb::OpenResult& result) {
    // Capture has to start before the open and end right after it. GoogleTest allows one stdout
    // capture at a time, so a caller must not already be capturing.
    testing::internal::CaptureStdout();
    result = fb::openDevice(name);
    return testing::internal::GetCapturedStdout();
}

// The size is what the record must hold after opening, which can differ from the digits in the
// name: "dummy_640" expects 640 by 0.
struct DummyCase {
    const char* name;
    int32_t width;
    int32_t height;
};

void PrintTo(const DummyCase& c, std::ostream* out) { *out << '"' << c.name << '"'; }

class DummyNames : public testing::TestWithParam<DummyCase> {};

// A dummy is told apart from a node by its record: depth 0, descriptor 0 and no mapping.
TEST_P(DummyNames, OpenWithTheSizeTheNameGivesAndPrintNothing) {
    const DummyCase& c = GetParam();
    fb::OpenResult result{};
    std::string output = openCapturingOutput(c.name, result);
    ASSERT_NE(result.record, nullptr) << c.name;
    DeviceRecord& record = *result.record;
    EXPECT_EQ(output, "");
    EXPECT_STREQ(record.deviceName, c.name);
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    EXPECT_EQ(record.bitsPerPixel, 0);
    EXPECT_EQ(record.fd, 0);
    EXPECT_EQ(record.mapping, nullptr);
    // Must hold for a size of zero pixels too: "dummy_640" gives 640 x 0 = 0 pixels and still
    // needs a pointer that is not null.
    ASSERT_NE(record.lastFrame, nullptr);
    // The product is computed in 32 bits, so a new case needs a pixel count that fits int32_t. The
    // widest one here has height 0 and gives 0.
    for (int32_t i = 0; i < c.width * c.height; ++i) ASSERT_EQ(record.lastFrame[i], 0u);
    fb::closeDevice(record);
    // The record is still read here, so free must come after this check.
    EXPECT_TRUE(isCleared(record));
    free(&record);
}

// None of these names starts with a slash, and each one opens as a dummy, "fb0" and "dev/fb1"
// included. The prefix and the separator are case-sensitive: "Dummy_3x3" gives 0 by 0, and the
// capital X in "dummy_320X240" ends the width and leaves height 0. Leading white space and a sign
// are accepted before a number, and trailing letters are ignored. Without width digits the height
// is not taken either, so "dummy_x5" is 0 by 0.
INSTANTIATE_TEST_SUITE_P(Sizes, DummyNames, testing::Values(
    DummyCase{"dummy_320x240", 320, 240},
    DummyCase{"dummy_640", 640, 0},
    DummyCase{"dummy_320X240", 320, 0},
    DummyCase{"dummy_320x240abc", 320, 240},
    DummyCase{"dummy_ +3x\t-0", 3, 0},
    DummyCase{"dummy_2147483647x0", 2147483647, 0},
    DummyCase{"dummy_x5", 0, 0},
    DummyCase{"Dummy_3x3", 0, 0},
    DummyCase{"", 0, 0},
    DummyCase{"fb0", 0, 0},
    DummyCase{"dev/fb1", 0, 0}));

// Sizes that would make the last frame negative or larger than 32 bits can count are refused
// with code 1, before any allocation is tried.
class RefusedDummyNames : public testing::TestWithParam<const char*> {};

// The message repeats the name as given, and the code is the same kCannotOpen that a missing node
// returns.
TEST_P(RefusedDummyNames, ReturnCodeOneWithAMessage) {
    fb::OpenResult result{};
    std::string output = openCapturingOutput(GetParam(), result);
    EXPECT_EQ(result.record, nullptr);
    EXPECT_EQ(result.error, fb::kCannotOpen);
    EXPECT_EQ(output, std::string("Error: invalid dummy device size. ") + GetParam() + "\n");
}

// The limit is on bytes, at 4 per pixel. 65536 x 16384 is 2^30 pixels, which makes 2^32 bytes, one
// more than 32 bits can hold. 2147483647 x 2 still fits as a pixel count but not as bytes.
// 2147483648 does not fit a signed 32-bit width, whatever the height.
INSTANTIATE_TEST_SUITE_P(Sizes, RefusedDummyNames, testing::Values(
    "dummy_-1x10", "dummy_10x-1", "dummy_-5", "dummy_2147483648x1", "dummy_1x99999999999999999999",
    "dummy_65536x16384", "dummy_2147483647x2"));

// The cases sit on both sides of the limit of 4294967295 bytes: 1073741823 x 1 pixels take
// 4294967292 bytes and fit, one pixel more takes 4294967296 and does not. A negative side is
// refused on its own, even when the other side is 0 and the product would be 0.
TEST(FrameSize, ByteCountMustFitThirtyTwoBits) {
    struct Case {
        int32_t width, height;
        bool fits;
    } cases[] = {{0, 0, true},          {65535, 16384, true}, {65536, 16384, false},
                 {1073741823, 1, true}, {1073741824, 1, false}, {2147483647, 2, false},
                 {-1, 0, false},        {0, -1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(fb::frameSizeFits(c.width, c.height), c.fits) << c.width << "x" << c.height;
    }
}

// The leading slash decides: "/dummy_320x240" is opened as a path and gets the node's error
// message, not a dummy of that size.
TEST(RealNodes, MissingPathAndPathsThatLookLikeDummiesCannotBeOpened) {
    for (const char* path : {"/no/such/fb0", "/dummy_320x240"}) {
        fb::OpenResult result{};
        std::string output = openCapturingOutput(path, result);
        EXPECT_EQ(result.record, nullptr);
        EXPECT_EQ(result.error, fb::kCannotOpen);
        EXPECT_EQ(output, std::string("Error: cannot open framebuffer device. ") + path + "\n");
    }
}

// No fake is active here, so the kernel answers. The open succeeds and the query for fixed
// information is what fails, hence the success line printed before the error.
TEST(RealNodes, DevNullOpensButIsNoFramebuffer) {
    fb::OpenResult result{};
    std::string output = openCapturingOutput("/dev/null", result);
    EXPECT_EQ(result.record, nullptr);
    EXPECT_EQ(result.error, fb::kNoFixedInfo);
    EXPECT_EQ(output,
              "The framebuffer device /dev/null was opened successfully.\n"
              "Error reading fixed information.\n");
}

// Pins the code and the fact that something is printed, but leaves the wording open.
TEST(RealNodes, NullNameIsRefused) {
    fb::OpenResult result{};
    std::string output = openCapturingOutput(nullptr, result);
    EXPECT_EQ(result.record, nullptr);
    EXPECT_EQ(result.error, fb::kCannotOpen);
    EXPECT_NE(output, "");
}

// The fake must exist before openDevice runs, as its log and its memory are what the record is
// compared with. The length is 800 x 600 pixels x 2 bytes = 960000, and a row takes 1600 bytes.
TEST(FakeNode, OpensReadsGeometryMapsAndClosesInOrder) {
    FakeFramebuffer fake(800, 600, 16);
    fb::OpenResult result{};
    std::string output = openCapturingOutput(FakeFramebuffer::kPath, result);
    ASSERT_NE(result.record, nullptr);
    DeviceRecord& record = *result.record;
    EXPECT_EQ(output,
              "The framebuffer device /fake/fb0 was opened successfully.\n"
              "800x600, 16 bpp  960000 bytes\n");
    // Both queries come before mmap because the geometry they return determines the length to map.
    EXPECT_EQ(fake.calls, (Calls{"open", "FBIOGET_FSCREENINFO", "FBIOGET_VSCREENINFO", "mmap 960000"}));
    EXPECT_EQ(record.fd, FakeFramebuffer::kFd);
    EXPECT_EQ(record.width, 800);
    EXPECT_EQ(record.height, 600);
    EXPECT_EQ(record.bitsPerPixel, 16);
    EXPECT_EQ(record.mapLength, 960000u);
    EXPECT_EQ(record.mapping, fake.memory.data());
    EXPECT_EQ(record.rowStride, 1600u);

    // The log is emptied so that the next comparison sees just the calls made by closing.
    fake.calls.clear();
    fb::closeDevice(record);
    // The length unmapped must equal the length mapped, and the descriptor is closed last.
    EXPECT_EQ(fake.calls, (Calls{"munmap 960000", "close 77"}));
    EXPECT_TRUE(isCleared(record));

    fake.calls.clear();
    testing::internal::CaptureStdout();
    // Closing a second time must do nothing. The cleared record has descriptor 0 and no mapping,
    // the same state as a dummy's, so there is nothing left to release.
    fb::closeDevice(record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fake.calls, Calls{});
    EXPECT_TRUE(isCleared(record));
    free(&record);
}

// The fake is present just to log stray calls. A dummy's descriptor field is 0, which is standard
// input in an ordinary process, so closing it would hit an unrelated file.
TEST(FakeNode, ClosingADummyTouchesNoDevice) {
    FakeFramebuffer fake(8, 8, 16);
    fb::OpenResult result = fb::openDevice("dummy_8x8");
    ASSERT_NE(result.record, nullptr);
    fb::closeDevice(*result.record);
    EXPECT_EQ(fake.calls, Calls{});
    free(result.record);
}

// A depth of 32 is accepted at open and doubles the bytes per pixel: 640 x 480 x 4 = 1228800.
TEST(FakeNode, ThirtyTwoBitDeviceOpensAndReportsItsDepth) {
    FakeFramebuffer fake(640, 480, 32);
    fb::OpenResult result{};
    std::string output = openCapturingOutput(FakeFramebuffer::kPath, result);
    ASSERT_NE(result.record, nullptr);
    EXPECT_EQ(result.record->bitsPerPixel, 32);
    EXPECT_EQ(output,
              "The framebuffer device /fake/fb0 was opened successfully.\n"
              "640x480, 32 bpp  1228800 bytes\n");
    fb::closeDevice(*result.record);
    free(result.record);
}

struct OpenFailure {
    const char* what;
    // Sets the fault flags on the fake; a lambda passed here cannot capture anything, since it
    // must convert to a plain function pointer.
    void (*provoke)(FakeFramebuffer&);
    fb::OpenError error;
    const char* output;
    Calls calls;  // every descriptor that was opened is closed again
};

void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.what; }

class FakeNodeFailures : public testing::TestWithParam<OpenFailure> {};

TEST_P(FakeNodeFailures, PrintInOrderReturnTheCodeAndReleaseEverything) {
    const OpenFailure& c = GetParam();
    FakeFramebuffer fake(320, 240, 16);
    // The fault has to be set between building the fake and opening the node.
    c.provoke(fake);
    fb::OpenResult result{};
    std::string output = openCapturingOutput(FakeFramebuffer::kPath, result);
    EXPECT_EQ(result.record, nullptr);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(output, c.output);
    // The whole log is compared, so an extra call fails as well, such as a munmap after a failed
    // mmap.
    EXPECT_EQ(fake.calls, c.calls);
}

constexpr const char* kOpened = "The framebuffer device /fake/fb0 was opened successfully.\n";

// The faults follow the order of the steps in openDevice, and the expected text grows with the
// step reached. Descriptor 0 counts as a failed open because a record uses 0 for "no node", yet it
// was really opened and so must be closed. When mmap fails, the geometry line is already out: 320
// x 240 x 2 = 153600 bytes.
INSTANTIATE_TEST_SUITE_P(Faults, FakeNodeFailures, testing::Values(
    OpenFailure{"open fails", [](FakeFramebuffer& f) { f.failOpen = true; }, fb::kCannotOpen,
                "Error: cannot open framebuffer device. /fake/fb0\n", {"open"}},
    OpenFailure{"node opened as descriptor 0", [](FakeFramebuffer& f) { f.openAsDescriptorZero = true; },
                fb::kCannotOpen, "Error: cannot open framebuffer device. /fake/fb0\n", {"open", "close 0"}},
    OpenFailure{"fixed info fails", [](FakeFramebuffer& f) { f.failFixedInfo = true; }, fb::kNoFixedInfo,
                "The framebuffer device /fake/fb0 was opened successfully.\n"
                "Error reading fixed information.\n",
                {"open", "FBIOGET_FSCREENINFO", "close 77"}},
    OpenFailure{"both infos fail: fixed is asked first",
                [](FakeFramebuffer& f) { f.failFixedInfo = f.failVariableInfo = true; }, fb::kNoFixedInfo,
                "The framebuffer device /fake/fb0 was opened successfully.\n"
                "Error reading fixed information.\n",
                {"open", "FBIOGET_FSCREENINFO", "close 77"}},
    OpenFailure{"variable info fails", [](FakeFramebuffer& f) { f.failVariableInfo = true; },
                fb::kNoVariableInfo,
                "The framebuffer device /fake/fb0 was opened successfully.\n"
                "Error reading variable information.\n",
                {"open", "FBIOGET_FSCREENINFO", "FBIOGET_VSCREENINFO", "close 77"}},
    OpenFailure{"mmap fails", [](FakeFramebuffer& f) { f.failMmap = true; }, fb::kCannotMap,
                "The framebuffer device /fake/fb0 was opened successfully.\n"
                "320x240, 16 bpp  153600 bytes\n"
                "Failed to mmap.\n",
                {"open", "FBIOGET_FSCREENINFO", "FBIOGET_VSCREENINFO", "mmap 153600", "close 77"}}),
    [](const testing::TestParamInfo<OpenFailure>& param) {
        std::string name = param.param.what;
        // GoogleTest accepts just letters, digits and underscores in a parameter name. The cast
        // matters because isalnum is undefined for a negative char.
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(FakeNode, PaddedRowsAreWrittenAtTheDriversLineLength) {
    // cirrusfb after a virtual width of 832 pixels: 1664 bytes a row for 800 visible pixels.
    FakeFramebuffer fake(800, 4, 16);
    // Must precede the open, which reads the line length and stores it as the record's stride.
    fake.setLineLength(1664);
    fb::OpenResult result{};
    openCapturingOutput(FakeFramebuffer::kPath, result);
    ASSERT_NE(result.record, nullptr);
    DeviceRecord& record = *result.record;
    EXPECT_EQ(record.rowStride, 1664u);

    // The source frame is packed, 800 pixels a row, while the device rows are 1664 bytes apart.
    // Pixel 801 therefore lands at byte 1664 + 2, not at 1602.
    std::vector<uint32_t> frame(800 * 4, 0);
    frame[0] = 0x00FF0000;        // row 0, first pixel
    frame[800 + 1] = 0x0000FF00;  // row 1, second pixel
    frame[3 * 800 + 799] = 0x000000FF;  // last pixel of the last row
    EXPECT_TRUE(fb::updateFrame(record, frame.data(), frame.size()));

    auto word = [&](size_t offset) {
        uint16_t value;
        memcpy(&value, fake.memory.data() + offset, 2);
        return value;
    };
    // Each pixel has one channel at full strength, so its word shows that channel's bits alone:
    // five for red, six for green, five for blue.
    EXPECT_EQ(word(0), 0xF800);
    EXPECT_EQ(word(1664 + 2), 0x07E0);
    EXPECT_EQ(word(3 * 1664 + 799 * 2), 0x001F);
    EXPECT_EQ(fake.memory[800 * 2], 0xA5) << "padding after a row stays untouched";
    // Byte 1602 is where the second pixel of row 1 would go if rows were packed, so it must still
    // hold the fill pattern.
    EXPECT_EQ(word(800 * 2 + 2), 0xA5A5) << "row 1 must not start right after row 0";
    fb::closeDevice(record);
    free(&record);
}

// A driver without fsync answers every sync with the same error: the node is asked once, not
// after every changed frame. A failure that may pass (a node gone, ENODEV, among them) is asked
// again each time. The same holds for the sync on the node's sending thread and inside update.
struct SyncAnswer {
    const char* what;
    int error;           // what every sync of the node fails with; 0: it succeeds
    // Syncs counted after four flushes: 1 if the first answer ends them, 4 if the node is asked
    // each time.
    size_t syncsAfterFour;
};

void PrintTo(const SyncAnswer& c, std::ostream* out) { *out << c.what; }

class SyncAnswers : public testing::TestWithParam<std::tuple<SyncAnswer, bool>> {
protected:
    // The variable belongs to the whole process and would leak into later tests. Teardown also
    // runs when an ASSERT leaves the test body early.
    void TearDown() override { unsetenv(fb::kSendInUpdateVariable); }
};

TEST_P(SyncAnswers, RefusalForGoodStopsTheSyncsOfThatNode) {
    const SyncAnswer& c = std::get<0>(GetParam());
    const bool inUpdate = std::get<1>(GetParam());
    if (inUpdate) setenv(fb::kSendInUpdateVariable, "1", 1);
    FakeFramebuffer fake(4, 2, 16);
    fake.syncError = c.error;
    fb::OpenResult result{};
    openCapturingOutput(FakeFramebuffer::kPath, result);
    ASSERT_NE(result.record, nullptr);
    DeviceRecord& record = *result.record;
    fb::flushWrites(record);
    // Checked after the first flush, while a sending thread still exists even for a node that
    // refuses: its answer is taken up by a later call, which then drops the sender.
    EXPECT_EQ(record.sender == nullptr, inUpdate);
    for (int update = 1; update < 4; ++update) fb::flushWrites(record);
    fb::prepareFrame(record);  // as the next update does: the last sync is done
    EXPECT_EQ(fake.syncs(), c.syncsAfterFour);
    EXPECT_EQ(record.syncAfterWrite, c.syncsAfterFour == 1 ? 0 : 1);
    if (record.syncAfterWrite == 0) {
        EXPECT_EQ(record.sender, nullptr) << "a thread kept for a node that is never synced again";
    }

    // Another node opened afterwards asks its own driver again.
    fb::OpenResult second{};
    openCapturingOutput(FakeFramebuffer::kPath, second);
    ASSERT_NE(second.record, nullptr);
    // Changed after prepareFrame has waited for the first node's last sync, so no sync of that
    // node can see the new answer.
    fake.syncError = 0;
    fb::flushWrites(*second.record);
    fb::prepareFrame(*second.record);
    // The fake counts the syncs of both records together, so one more than before means the second
    // node was really asked.
    EXPECT_EQ(fake.syncs(), c.syncsAfterFour + 1) << "the refusal of one open node reached another";
    fb::closeDevice(*second.record);
    free(second.record);
    fb::closeDevice(record);
    free(&record);
}

// Combine runs each answer in both modes, 7 x 2 = 14 cases. EINVAL, ENOTSUP and EROFS count as a
// refusal for good; the other errors leave syncing on.
INSTANTIATE_TEST_SUITE_P(Drivers, SyncAnswers, testing::Combine(testing::Values(
    SyncAnswer{"synced", 0, 4},
    SyncAnswer{"no fsync", EINVAL, 1},
    SyncAnswer{"not supported", ENOTSUP, 1},
    SyncAnswer{"read only", EROFS, 1},
    SyncAnswer{"input output error", EIO, 4},
    SyncAnswer{"interrupted", EINTR, 4},
    SyncAnswer{"node gone", ENODEV, 4}), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<SyncAnswer, bool>>& param) {
        std::string name = std::get<0>(param.param).what;
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        // Both modes share the same text, and the suffix keeps the test names unique, as
        // GoogleTest requires.
        return name + (std::get<1>(param.param) ? "_in_update" : "_on_its_thread");
    });

// The kernel's own answer for a file without fsync, from a real descriptor rather than the fake:
// a pipe refuses it as a driver without deferred I/O does, and the first refusal is the last
// sync asked for.
TEST(SyncRefusal, KernelRefusalOfAPipeSwitchesItsSyncsOff) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    errno = 0;
    ASSERT_NE(fsync(ends[1]), 0);
    const int refusal = errno;
    // The errno is probed first because the test means something just for the three refusals that
    // switch syncing off. Both ends are closed by hand here, since GTEST_SKIP returns at once.
    if (refusal != EINVAL && refusal != ENOTSUP && refusal != EROFS) {
        close(ends[0]);
        close(ends[1]);
        GTEST_SKIP() << "skipped: this kernel answers fsync of a pipe with errno " << refusal;
    }
    // Built by hand without a mapping or a last frame: the flush needs a descriptor, a depth and
    // syncing switched on.
    DeviceRecord record;
    memset(&record, 0, sizeof record);
    record.fd = ends[1];
    record.bitsPerPixel = 16;
    record.syncAfterWrite = 1;
    fb::flushWrites(record);
    EXPECT_EQ(record.syncAfterWrite, 0);
    close(ends[0]);
    close(ends[1]);
}

// The driver's line length counts when it is larger than the packed row of 800 x 2 = 1600 bytes.
// So 1664 is taken, while 0 and 1200 fall back to 1600, as a shorter stride would make rows
// overlap.
TEST(RowStride, FollowsTheDriverOnlyWhenItPadsRows) {
    struct Case {
        uint32_t xres, lineLength, stride;
    } cases[] = {{800, 1600, 1600}, {800, 1664, 1664}, {800, 0, 1600}, {800, 1200, 1600}};
    for (const Case& c : cases) {
        fb_var_screeninfo var{};
        fb_fix_screeninfo fix{};
        var.xres = c.xres;
        fix.line_length = c.lineLength;
        EXPECT_EQ(fb::rowStrideFor(var, fix), c.stride) << c.lineLength;
    }
}

}  // namespace
