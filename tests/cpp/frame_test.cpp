#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "hex_text.h"

namespace {

struct Conversion {
    uint32_t pixel;
    uint16_t word;
};

TEST(Rgb565, KeepsTheTopBitsOfEachChannel) {
    const Conversion cases[] = {
        {0x00FF0000, 0xF800}, {0x0000FF00, 0x07E0}, {0x000000FF, 0x001F}, {0xFFFFFFFF, 0xFFFF},
        {0x00123456, 0x11AA}, {0x00000000, 0x0000}, {0xFF000000, 0x0000},
        {0x00070307, 0x0000},  // bits below each channel's kept ones are dropped, not rounded
        {0x00080408, 0x0821},  // the lowest kept bit of each channel
        {0x00800000, 0x8000}, {0x00008000, 0x0400}, {0x00000080, 0x0010},
    };
    for (const Conversion& c : cases) {
        EXPECT_EQ(fb::toRgb565(c.pixel), c.word) << hexText(c.pixel);
    }
}

constexpr uint16_t kUntouched = 0xBEEF;
constexpr size_t kGuardWords = 8;

// A 16 bpp record over ordinary memory: device words start as kUntouched, with guard words
// past the end of the mapping that no update may reach.
class Frame16 : public testing::Test {
protected:
    static constexpr int32_t kWidth = 4;
    static constexpr int32_t kHeight = 3;
    static constexpr size_t kPixels = kWidth * kHeight;

    void SetUp() override {
        words.assign(kPixels + kGuardWords, kUntouched);
        last.assign(kPixels, 0);
        memset(&record, 0, sizeof record);
        record.width = kWidth;
        record.height = kHeight;
        record.bitsPerPixel = 16;
        record.mapLength = kPixels * 2;
        record.mapping = reinterpret_cast<uint8_t*>(words.data());
        record.lastFrame = last.data();
    }

    bool update(const std::vector<uint32_t>& frame) {
        return fb::updateFrame(record, frame.data(), frame.size());
    }

    // Words that differ from kUntouched, by index.
    std::vector<std::pair<size_t, uint16_t>> writtenWords() const {
        std::vector<std::pair<size_t, uint16_t>> written;
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i] != kUntouched) written.emplace_back(i, words[i]);
        return written;
    }

    void forgetWrites() { words.assign(words.size(), kUntouched); }

    DeviceRecord record;
    std::vector<uint16_t> words;
    std::vector<uint32_t> last;
};

using Written = std::vector<std::pair<size_t, uint16_t>>;

TEST_F(Frame16, WritesExactlyThePixelsThatDifferAtTheirOwnIndex) {
    last = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint32_t> frame = last;
    frame[0] = 0x00FF0000;
    frame[5] = 0x00123456;
    frame[11] = 0x000000FF;
    EXPECT_TRUE(update(frame));
    EXPECT_EQ(writtenWords(), (Written{{0, 0xF800}, {5, 0x11AA}, {11, 0x001F}}));
    EXPECT_EQ(last, frame);
}

TEST_F(Frame16, SameFrameAgainReportsNoChangeAndWritesNothing) {
    std::vector<uint32_t> frame(kPixels);
    for (size_t i = 0; i < kPixels; ++i) frame[i] = uint32_t(0x00102030 * (i + 1));
    EXPECT_TRUE(update(frame));
    forgetWrites();
    EXPECT_FALSE(update(frame));
    EXPECT_EQ(writtenWords(), Written{});
}

TEST_F(Frame16, ChangeInBitsTheDeviceDoesNotShowStillCountsAndRewritesTheWord) {
    last[3] = 0x00123456;
    std::vector<uint32_t> frame = last;
    frame[3] = 0xFF123456;
    EXPECT_TRUE(update(frame));
    EXPECT_EQ(writtenWords(), (Written{{3, 0x11AA}}));
    EXPECT_EQ(last[3], 0xFF123456u);
}

TEST_F(Frame16, ZeroPixelsOfTheFirstFrameMatchTheClearedLastFrame) {
    std::vector<uint32_t> frame(kPixels, 0);
    frame[7] = 0x00FFFFFF;
    EXPECT_TRUE(update(frame));
    EXPECT_EQ(writtenWords(), (Written{{7, 0xFFFF}}));
}

TEST_F(Frame16, ShortArrayUpdatesOnlyItsFirstPixels) {
    std::vector<uint32_t> frame(5, 0x00FFFFFF);
    EXPECT_TRUE(update(frame));
    EXPECT_EQ(writtenWords().size(), 5u);
    EXPECT_EQ(writtenWords().back().first, 4u);
    EXPECT_EQ(last[5], 0u);
}

TEST_F(Frame16, EmptyArrayReportsNoChange) {
    EXPECT_FALSE(fb::updateFrame(record, nullptr, 0));
    EXPECT_EQ(writtenWords(), Written{});
}

TEST_F(Frame16, ArrayLongerThanTheFrameStopsAtTheFrame) {
    std::vector<uint32_t> frame(kPixels + kGuardWords, 0x00FFFFFF);
    EXPECT_TRUE(update(frame));
    EXPECT_EQ(writtenWords().size(), kPixels);
    EXPECT_EQ(writtenWords().back().first, kPixels - 1);
}

TEST_F(Frame16, MappingShorterThanTheFrameStopsAtTheMapping) {
    // Five and a half words: only the five whole ones may be written.
    record.mapLength = 11;
    std::vector<uint32_t> frame(kPixels, 0x00FFFFFF);
    EXPECT_TRUE(update(frame));
    EXPECT_EQ(writtenWords().size(), 5u);
    EXPECT_EQ(writtenWords().back().first, 4u);
}

TEST_F(Frame16, PaddedRowsStartAtTheirStride) {
    // Rows of 4 pixels, 6 words apart: words 4, 5, 10, 11, ... are padding.
    constexpr size_t kStrideWords = 6;
    words.assign(kStrideWords * kHeight + kGuardWords, kUntouched);
    record.mapping = reinterpret_cast<uint8_t*>(words.data());
    record.rowStride = kStrideWords * 2;
    record.mapLength = uint32_t(kStrideWords * 2 * kHeight);
    std::vector<uint32_t> frame(kPixels);
    for (size_t i = 0; i < kPixels; ++i) frame[i] = uint32_t(i + 1) << 19;  // red 1..12
    EXPECT_TRUE(update(frame));
    Written expected;
    for (size_t y = 0; y < size_t(kHeight); ++y)
        for (size_t x = 0; x < size_t(kWidth); ++x)
            expected.emplace_back(y * kStrideWords + x, uint16_t((y * kWidth + x + 1) << 11));
    EXPECT_EQ(writtenWords(), expected);
}

TEST(FrameUpdate, ClosedRecordChangesNothing) {
    DeviceRecord closed;
    memset(&closed, 0, sizeof closed);
    std::vector<uint32_t> frame(16, 0x00FFFFFF);
    EXPECT_FALSE(fb::updateFrame(closed, frame.data(), frame.size()));
}

TEST(FrameUpdate, DummyKeepsTheFrameAndTouchesNoMemory) {
    std::vector<uint32_t> last(6, 0);
    DeviceRecord record;
    memset(&record, 0, sizeof record);
    record.width = 3;
    record.height = 2;
    record.lastFrame = last.data();
    std::vector<uint32_t> frame = {0, 0, 0, 0, 0, 0xFF000000};
    EXPECT_TRUE(fb::updateFrame(record, frame.data(), frame.size()));
    EXPECT_EQ(last, frame);
    EXPECT_FALSE(fb::updateFrame(record, frame.data(), frame.size()));
    std::vector<uint32_t> longer(100, 7);
    EXPECT_TRUE(fb::updateFrame(record, longer.data(), longer.size()));
    EXPECT_EQ(last, std::vector<uint32_t>(6, 7));
}

TEST(FrameUpdate, UnsupportedDepthsAreReportedOnEveryCallAndChangeNothing) {
    for (int32_t depth : {1, 8, 15, 24, 32}) {
        std::vector<uint32_t> last(4, 0);
        std::vector<uint16_t> words(8, kUntouched);
        DeviceRecord record;
        memset(&record, 0, sizeof record);
        record.width = 2;
        record.height = 2;
        record.bitsPerPixel = depth;
        record.mapping = reinterpret_cast<uint8_t*>(words.data());
        record.mapLength = 16;
        record.lastFrame = last.data();
        std::vector<uint32_t> frame(4, 0x00FFFFFF);
        std::string message = "FrameBuffer depth " + std::to_string(depth) + " not supported, use 16 !\n";
        for (size_t count : {size_t(4), size_t(0)}) {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(fb::updateFrame(record, frame.data(), count));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        }
        EXPECT_EQ(last, std::vector<uint32_t>(4, 0));
        EXPECT_EQ(words, std::vector<uint16_t>(8, kUntouched));
    }
}

// Which build of the pass this processor got. The cross tests name the one each CPU model must
// bind (FB_EXPECTED_FRAME_PASS: NEON on an ARMv7 model with NEON, core registers on one
// without, where the NEON build would raise SIGILL); the line shows it in every log.
TEST(FramePass, TheBuildBoundIsTheOneThisProcessorMustRun) {
    std::string bound = fb::boundFramePass().name;
    std::printf("frame pass bound: %s\n", bound.c_str());
    const char* known[] = {"AVX-512", "AVX2", "SSE2", "NEON", "core registers", "NEON (aarch64)", "baseline"};
    EXPECT_NE(std::find(std::begin(known), std::end(known), bound), std::end(known)) << bound;
    if (const char* expected = std::getenv("FB_EXPECTED_FRAME_PASS")) {
        EXPECT_EQ(bound, expected);
    }
    // Where the AVX-512 build can run, the loader must have bound it.
    if (fb::avx512FramePass() != nullptr) {
        EXPECT_EQ(bound, "AVX-512");
    }
}

// The frame tests run every build that runnableFramePasses() lists; where the processor has
// AVX-512 its build must be among them, so that it is tested whichever build the loader bound.
// Elsewhere its cases are left out, and this test says so.
TEST(FramePass, TheAvx512BuildIsAmongTheTestedOnesWhereItRuns) {
    const fb::FramePass* avx512 = fb::avx512FramePass();
    if (avx512 == nullptr) GTEST_SKIP() << "skipped: no AVX-512 (the frame tests leave its build out)";
    fb::FramePassBuilds runnable = fb::runnableFramePasses();
    bool listed = false;
    for (size_t i = 0; i < runnable.count; ++i)
        listed = listed || (std::string(runnable.build[i]->name) == "AVX-512" && runnable.build[i] == avx512);
    EXPECT_TRUE(listed) << "the AVX-512 build is missing from the runnable ones";
}

}  // namespace
