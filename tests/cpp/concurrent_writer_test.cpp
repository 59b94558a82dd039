// Other Java threads keep running while an update has the frame's array pinned, and a program's
// render thread may be drawing into that very array. Whatever it does, each pixel the pass
// keeps in the last frame must be the one whose 5-6-5 word it stores: a word converted from a
// second read of the array would leave the screen showing another colour than the last frame,
// and since every later identical frame compares as unchanged, the pixel would never heal.
//
// Each case runs one writer thread that keeps redrawing some pixels of the array between two
// colours while the test thread pushes the array over and over; after every update the device
// words must equal the 5-6-5 form of the last frame, everywhere. The layout (61 pixels a row,
// rows padded to 64) sends every row through three blocks and a 13-pixel tail. The array, the
// last frame and the device mapping lie on the heap, or one of them against an unmapped page
// (ending right at one, or starting right after one), where a lane read past either end faults.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "hex_text.h"
#include "test_buffer.h"
#include "tested_builds.h"

namespace {

constexpr uint32_t kWidth = 61, kHeight = 40, kLineLength = 64 * 2;
constexpr size_t kPixels = kWidth * kHeight;
// The mapping ends with the last row's last word: the padding after it lies outside.
constexpr uint32_t kMapLength = (kHeight - 1) * kLineLength + 2 * kWidth;
constexpr int kUpdates = 1500;
// What the screen shows at open, in every byte of device memory.
constexpr uint8_t kScreenByte = 0xA5;

// The two colours the writer alternates: every channel's kept bits differ.
constexpr uint32_t kColourA = 0x00F81CE0, kColourB = 0x000CE01C;

struct Pattern {
    const char* name;
    bool (*drawn)(uint32_t x, uint32_t y);  // which pixels the writer redraws
};

const Pattern kPatterns[] = {
    // One or two pixels of a block: the words are stored one by one.
    {"onePixelPerBlock", [](uint32_t x, uint32_t) { return x % 16 == 5; }},
    {"twoPixelsPerBlock", [](uint32_t x, uint32_t) { return x % 16 == 3 || x % 16 == 12; }},
    // The same lanes in block after block: the lane-by-lane stores.
    {"everyOtherPixel", [](uint32_t x, uint32_t) { return x % 2 == 0; }},
    // Lanes without a pattern: the branch-free stores.
    {"lanesAtRandom",
     [](uint32_t x, uint32_t y) { return ((x * 2654435761u ^ y * 40503u) >> 7) % 3 != 0; }},
    // Every pixel: runs of fully changed blocks, and the scalar tail.
    {"wholeFrame", [](uint32_t, uint32_t) { return true; }},
};

struct StressCase {
    FrameBuild build;
    Pattern pattern;
    Layout layout;
};

void PrintTo(const StressCase& c, std::ostream* out) {
    *out << c.build.name << "/" << c.pattern.name << "/" << c.layout.name;
}

uint16_t deviceWord(const uint8_t* mapping, size_t x, size_t y) {
    uint16_t word;
    memcpy(&word, mapping + y * kLineLength + 2 * x, sizeof word);
    return word;
}

// The first pixel whose device word is not the 5-6-5 form of reference[i], as text; "" if none.
std::string firstMismatch(const uint8_t* mapping, const uint32_t* reference) {
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x) {
            uint32_t pixel = reference[y * kWidth + x];
            uint16_t word = deviceWord(mapping, x, y);
            if (word != fb::toRgb565(pixel)) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): word " +
                       hexText(word) + ", 5-6-5 of " + hexText(pixel) + " is " +
                       hexText(fb::toRgb565(pixel));
            }
        }
    }
    return "";
}

// Redraws its pixels, one store each, until told to stop.
class Writer {
public:
    Writer(uint32_t* frame, const Pattern& pattern) {
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                if (pattern.drawn(x, y)) targets_.push_back(&frame[y * kWidth + x]);
        thread_ = std::thread([this] { run(); });
        while (!started_.load()) std::this_thread::yield();
    }
    ~Writer() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        started_.store(true);
        for (uint32_t round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
            for (size_t k = 0; k < targets_.size(); ++k) {
                uint32_t colour = ((round + k) & 1) ? kColourA : kColourB;
                __atomic_store_n(targets_[k], colour, __ATOMIC_RELAXED);
            }
        }
    }

    std::vector<uint32_t*> targets_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class FrameUnderConcurrentWriter : public testing::TestWithParam<StressCase> {};

// A 16 bpp device over the case's buffers, its last frame taken from the screen as at open.
DeviceRecord recordOver(uint8_t* mapping, uint32_t* last) {
    DeviceRecord record;
    memset(&record, 0, sizeof record);
    record.width = kWidth;
    record.height = kHeight;
    record.bitsPerPixel = 16;
    record.rowStride = kLineLength;
    record.mapping = mapping;
    record.mapLength = kMapLength;
    record.lastFrame = last;
    fb::takeScreenAsLastFrame(record);
    return record;
}

TEST_P(FrameUnderConcurrentWriter, ScreenAlwaysEqualsTheLastFrame) {
    const StressCase& c = GetParam();
    TestBuffer device(kMapLength, c.layout.mapping);
    memset(device.bytes(), kScreenByte, device.size());
    TestBuffer last(kPixels * sizeof(uint32_t), c.layout.lastFrame);
    memset(last.bytes(), 0, last.size());
    TestBuffer array(kPixels * sizeof(uint32_t), c.layout.array);
    uint32_t* frame = array.pixels();
    for (size_t i = 0; i < kPixels; ++i) frame[i] = 0x00204060;
    DeviceRecord record = recordOver(device.bytes(), last.pixels());
    auto update = [&c](DeviceRecord& r, const uint32_t* pixels, size_t count) {
        return c.build.update(r, pixels, count);
    };

    std::string broken;
    int brokenAt = -1;
    {
        Writer writer(frame, c.pattern);
        for (int n = 0; n < kUpdates && brokenAt < 0; ++n) {
            update(record, frame, kPixels);
            broken = firstMismatch(device.bytes(), record.lastFrame);
            if (!broken.empty()) brokenAt = n;
        }
    }
    EXPECT_EQ(broken, "") << "after update " << brokenAt << " the screen differs from the last frame";

    // The writer has stopped: one more push of what it left must leave the screen showing it.
    update(record, frame, kPixels);
    EXPECT_EQ(firstMismatch(device.bytes(), record.lastFrame), "") << "after the last push, against the last frame";
    EXPECT_EQ(firstMismatch(device.bytes(), frame), "") << "after the last push, against the final frame";
    EXPECT_EQ(memcmp(record.lastFrame, frame, kPixels * 4), 0);
}

std::vector<StressCase> stressCases() {
    std::vector<StressCase> cases;
    for (const Pattern& pattern : kPatterns)
        for (const FrameBuild& build : frameBuilds())
            for (const Layout& layout : kLayouts) cases.push_back({build, pattern, layout});
    return cases;
}

// "bound" is the build the loader chose for this processor, as updateFrame reaches it; the
// others are every build this processor runs, by name (AVX_512, AVX2, SSE2; NEON,
// core_registers; ...), the baseline one last.
INSTANTIATE_TEST_SUITE_P(FrameBuilds, FrameUnderConcurrentWriter, testing::ValuesIn(stressCases()),
                         [](const testing::TestParamInfo<StressCase>& param) {
                             return param.param.build.name + "_" + param.param.pattern.name +
                                    "_" + param.param.layout.name;
                         });

}  // namespace
