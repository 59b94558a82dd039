// A 16 bpp device starts with what its screen shows as the last frame, so the first frame writes
// exactly the pixels whose colour differs from the screen's: a black first frame clears the
// console's text, and a frame equal to the screen writes nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "fake_framebuffer.h"
#include "frame/frame.h"
#include "hex_text.h"

namespace {

TEST(FrameFromScreen, WordsBecomeThePixelsWhoseFormTheyAre) {
    for (uint32_t w = 0; w <= 0xFFFF; ++w) {
        uint32_t pixel = fb::fromRgb565(uint16_t(w));
        ASSERT_EQ(fb::toRgb565(pixel), w) << hexText(w);
        ASSERT_EQ(pixel >> 24, 0u) << hexText(w);
    }
    // Full scale stays full scale: white and black pushed by a program count as unchanged.
    const std::pair<uint16_t, uint32_t> cases[] = {
        {0x0000, 0x00000000}, {0xFFFF, 0x00FFFFFF}, {0xF800, 0x00FF0000}, {0x07E0, 0x0000FF00},
        {0x001F, 0x000000FF}, {0x8410, 0x00848284}, {0x0821, 0x00080408}, {0x11AA, 0x00103452},
    };
    for (const auto& [word, pixel] : cases) EXPECT_EQ(fb::fromRgb565(word), pixel) << hexText(word);
}

// 20 pixels a row (one block and a 4-pixel tail), rows padded to 24 words, as cirrusfb pads.
constexpr uint32_t kWidth = 20, kHeight = 4, kLineWords = 24;
constexpr uint16_t kMarker = 0xA5A5;  // no frame below has a pixel of this 5-6-5 form

uint16_t patternWord(size_t i) { return uint16_t((i * 2654435761u) >> 13) | 0x0821; }

struct FirstFrameCase {
    const char* what;
    uint16_t (*screen)(size_t x, size_t y);     // the word the screen shows at open
    uint32_t (*frame)(size_t x, size_t y);      // the first frame's pixel
    bool changed;
    std::vector<std::pair<size_t, uint16_t>> written;  // (pixel index, word), or all of them:
    bool writesEveryPixel;                              // every pixel, with its frame's word
};

void PrintTo(const FirstFrameCase& c, std::ostream* out) { *out << c.what; }

bool isText(size_t x, size_t y) { return (x == 3 || x == 17) && y == 1; }

class FrameFromScreenFirstFrames : public testing::TestWithParam<FirstFrameCase> {};

TEST_P(FrameFromScreenFirstFrames, WriteWhereThePixelDiffersFromTheScreen) {
    const FirstFrameCase& c = GetParam();
    FakeFramebuffer fake(kWidth, kHeight, 16);
    fake.setLineLength(kLineWords * 2);
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kLineWords; ++x) {
            uint16_t word = x < kWidth ? c.screen(x, y) : uint16_t(0x1234);  // padding
            memcpy(fake.memory.data() + (y * kLineWords + x) * 2, &word, 2);
        }
    }
    testing::internal::CaptureStdout();
    fb::OpenResult result = fb::openDevice(FakeFramebuffer::kPath);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(result.record, nullptr);
    DeviceRecord& record = *result.record;

    // What the update writes shows against a marker put in the words after the open.
    std::vector<uint16_t> words(kLineWords * kHeight, kMarker);
    memcpy(fake.memory.data(), words.data(), fake.memory.size());
    std::vector<uint32_t> frame(kWidth * kHeight);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = c.frame(i % kWidth, i / kWidth);
    EXPECT_EQ(fb::updateFrame(record, frame.data(), frame.size()), c.changed);

    memcpy(words.data(), fake.memory.data(), fake.memory.size());
    std::vector<std::pair<size_t, uint16_t>> written;
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kLineWords; ++x) {
            uint16_t word = words[y * kLineWords + x];
            if (word == kMarker) continue;
            EXPECT_LT(x, kWidth) << "padding written in row " << y;
            written.emplace_back(y * kWidth + x, word);
        }
    }
    if (c.writesEveryPixel) {
        ASSERT_EQ(written.size(), frame.size());
        for (const auto& [i, word] : written) EXPECT_EQ(word, fb::toRgb565(frame[i])) << i;
    } else {
        EXPECT_EQ(written, c.written);
    }
    fb::closeDevice(record);
    free(&record);
}

INSTANTIATE_TEST_SUITE_P(FrameScreens, FrameFromScreenFirstFrames, testing::Values(
    FirstFrameCase{"black frame clears console text",
                   [](size_t x, size_t y) { return isText(x, y) ? uint16_t(0xFFFF) : uint16_t(0); },
                   [](size_t, size_t) { return 0u; }, true, {{23, 0x0000}, {37, 0x0000}}, false},
    FirstFrameCase{"black frame on a black screen", [](size_t, size_t) { return uint16_t(0); },
                   [](size_t, size_t) { return 0u; }, false, {}, false},
    FirstFrameCase{"white frame on a white screen", [](size_t, size_t) { return uint16_t(0xFFFF); },
                   [](size_t, size_t) { return 0x00FFFFFFu; }, false, {}, false},
    FirstFrameCase{"the screen's own picture",
                   [](size_t x, size_t y) { return patternWord(y * kWidth + x); },
                   [](size_t x, size_t y) { return fb::fromRgb565(patternWord(y * kWidth + x)); },
                   false, {}, false},
    FirstFrameCase{"the screen's picture but one pixel in the block, one in the tail",
                   [](size_t x, size_t y) { return patternWord(y * kWidth + x); },
                   [](size_t x, size_t y) {
                       uint32_t pixel = fb::fromRgb565(patternWord(y * kWidth + x));
                       return (y == 2 && (x == 9 || x == 18)) ? 0x00FF0000u : pixel;
                   },
                   true, {{49, 0xF800}, {58, 0xF800}}, false},
    // All 32 bits count, as between any two frames: rewritten with the word the screen shows.
    FirstFrameCase{"white with alpha on white", [](size_t, size_t) { return uint16_t(0xFFFF); },
                   [](size_t, size_t) { return 0xFF000000u | 0x00FFFFFFu; }, true, {}, true},
    FirstFrameCase{"a whiter white than the screen keeps", [](size_t, size_t) { return uint16_t(0xFFFF); },
                   [](size_t, size_t) { return 0x00F8FCF8u; }, true, {}, true},
    FirstFrameCase{"a picture over console text",
                   [](size_t x, size_t y) { return isText(x, y) ? uint16_t(0xFFFF) : uint16_t(0); },
                   [](size_t x, size_t y) { return uint32_t(x * 0x0B0000 + y * 0x0D0B + 0x10); },
                   true, {}, true}),
    [](const testing::TestParamInfo<FirstFrameCase>& param) {
        std::string name = param.param.what;
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The last frame starts as the screen inside the mapping only; beyond it, and on every other
// kind of device, it starts black.
TEST(FrameFromScreen, PixelsOutsideTheMappingAndOtherDepthsStartBlack) {
    struct Case {
        const char* what;
        uint32_t depth;
        uint32_t mapBytes;   // of the 20x4 frame's 24-word rows
        size_t fromScreen;   // leading pixels that start as the screen's
    } cases[] = {
        {"whole frame mapped", 16, kLineWords * 2 * kHeight, kWidth * kHeight},
        {"last row partly mapped, its 11th word cut in half", 16, kLineWords * 2 * 3 + 21,
         3 * kWidth + 10},
        {"32 bpp", 32, kLineWords * 4 * kHeight, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFramebuffer fake(kWidth, kHeight, c.depth);
        fake.setLineLength(kLineWords * c.depth / 8);
        fake.fix.smem_len = c.mapBytes;
        fake.memory.assign(c.mapBytes, 0x5A);
        testing::internal::CaptureStdout();
        fb::OpenResult result = fb::openDevice(FakeFramebuffer::kPath);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(result.record, nullptr);
        for (size_t i = 0; i < kWidth * kHeight; ++i) {
            uint32_t expected = i < c.fromScreen ? fb::fromRgb565(0x5A5A) : 0u;
            ASSERT_EQ(result.record->lastFrame[i], expected) << "pixel " << i;
        }
        fb::closeDevice(*result.record);
        free(result.record);
    }
}

}  // namespace
