// Other Java threads keep running while an update has the frame's array pinned, and a program's
// render thread may be drawing into that very array. Whatever it does, each pixel the pass
// keeps in the last frame must be the one whose 5-6-5 word it stores: a word converted from a
// second read of the array would leave the screen showing another colour than the last frame,
// and since every later identical frame compares as unchanged, the pixel would never heal.
//
// Each case runs one writer thread that keeps redrawing some pixels of the array between two
// colours while the test thread pushes the array over and over; after every update the device
// words must equal the 5-6-5 form of the last frame, everywhere. The layout (61 pixels a row,
// rows padded to 64) sends every row through three blocks and a 13-pixel scalar tail.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "fake_framebuffer.h"
#include "frame.h"
#include "hex_text.h"

namespace {

constexpr uint32_t kWidth = 61, kHeight = 40, kLineLength = 64 * 2;
constexpr int kUpdates = 1500;

// The two colours the writer alternates: every channel's kept bits differ.
constexpr uint32_t kColourA = 0x00F81CE0, kColourB = 0x000CE01C;

using Pass = bool (*)(DeviceRecord&, const uint32_t*, size_t);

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
    const char* passName;
    Pass pass;
    Pattern pattern;
};

void PrintTo(const StressCase& c, std::ostream* out) { *out << c.passName << "/" << c.pattern.name; }

uint16_t deviceWord(const FakeFramebuffer& fake, size_t x, size_t y) {
    uint16_t word;
    memcpy(&word, fake.memory.data() + y * kLineLength + 2 * x, sizeof word);
    return word;
}

// The first pixel whose device word is not the 5-6-5 form of reference[i], as text; "" if none.
std::string firstMismatch(const FakeFramebuffer& fake, const uint32_t* reference) {
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x) {
            uint32_t pixel = reference[y * kWidth + x];
            uint16_t word = deviceWord(fake, x, y);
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
    Writer(std::vector<uint32_t>& frame, const Pattern& pattern) {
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

TEST_P(FrameUnderConcurrentWriter, ScreenAlwaysEqualsTheLastFrame) {
    const StressCase& c = GetParam();
    if (c.pass == nullptr) GTEST_SKIP() << "skipped: no AVX-512";
    FakeFramebuffer fake(kWidth, kHeight, 16);
    fake.setLineLength(kLineLength);
    testing::internal::CaptureStdout();
    fb::OpenResult result = fb::openDevice(FakeFramebuffer::kPath);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(result.record, nullptr);
    DeviceRecord& record = *result.record;

    std::vector<uint32_t> frame(kWidth * kHeight, 0x00204060);
    std::string broken;
    int brokenAt = -1;
    {
        Writer writer(frame, c.pattern);
        for (int update = 0; update < kUpdates && brokenAt < 0; ++update) {
            c.pass(record, frame.data(), frame.size());
            broken = firstMismatch(fake, record.lastFrame);
            if (!broken.empty()) brokenAt = update;
        }
    }
    EXPECT_EQ(broken, "") << "after update " << brokenAt << " the screen differs from the last frame";

    // The writer has stopped: one more push of what it left must leave the screen showing it.
    c.pass(record, frame.data(), frame.size());
    EXPECT_EQ(firstMismatch(fake, record.lastFrame), "") << "after the last push, against the last frame";
    EXPECT_EQ(firstMismatch(fake, frame.data()), "") << "after the last push, against the final frame";
    EXPECT_EQ(memcmp(record.lastFrame, frame.data(), frame.size() * 4), 0);
    fb::closeDevice(record);
    free(&record);
}

std::vector<StressCase> stressCases() {
    std::vector<StressCase> cases;
    for (const Pattern& pattern : kPatterns) {
        cases.push_back({"bound", fb::updateFrame, pattern});
        cases.push_back({"baseline", fb::updateFrameBaseline, pattern});
        cases.push_back({"avx512", fb::avx512FrameUpdate(), pattern});
    }
    return cases;
}

// "bound" is the build this processor runs (AVX2, NEON, ...); "baseline" the one every
// processor of the architecture runs (SSE2 on x86-64, core registers on 32-bit ARM); "avx512"
// the AVX-512 build, where the processor has AVX-512 (skipped elsewhere).
INSTANTIATE_TEST_SUITE_P(FrameBuilds, FrameUnderConcurrentWriter, testing::ValuesIn(stressCases()),
                         [](const testing::TestParamInfo<StressCase>& param) {
                             return std::string(param.param.passName) + "_" + param.param.pattern.name;
                         });

}  // namespace
