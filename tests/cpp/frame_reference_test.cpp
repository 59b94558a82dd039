// The block-wise frame pass against the plain pixel-by-pixel loop it replaces, on random frames:
// the device memory (every written word, its place, and every word that must stay untouched),
// the last frame and the changed flag must come out the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame.h"

namespace {

struct Geometry {
    const char* name;
    int32_t width;
    int32_t height;
    uint32_t rowStride;       // as the driver reports it; below width * 2 means back to back
    int64_t mapLengthDelta;   // added to the bytes the rows need
    int64_t countDelta;       // added to width * height for the array length
    size_t misalignment;      // pixels start this many 4-byte steps off, words this many 2-byte ones
};

const Geometry kGeometries[] = {
    {"one pixel", 1, 1, 0, 0, 0, 0},
    {"less than a block", 5, 3, 0, 0, 0, 0},
    {"exact blocks", 16, 4, 0, 0, 0, 0},
    {"odd size", 37, 11, 0, 0, 0, 1},
    {"blocks across rows", 13, 17, 0, 0, 0, 0},
    {"short array", 40, 9, 0, 0, -101, 0},
    {"short array ending in a block", 32, 4, 0, 0, -19, 3},
    {"longer array", 24, 5, 0, 0, 40, 0},
    {"short mapping, odd length", 33, 8, 0, -77, 0, 0},
    {"mapping ends inside a block", 64, 2, 0, -20, 0, 2},
    {"padded rows", 21, 9, 21 * 2 + 6, 0, 0, 0},
    {"padded rows, wide", 50, 6, 128, 0, 0, 1},
    {"padded rows, short mapping", 40, 7, 96, -130, 0, 0},
    {"padded rows, short array", 19, 12, 44, 0, -50, 2},
    {"stride below the row is ignored", 20, 5, 8, 0, 0, 0},
    {"misaligned buffers", 48, 7, 0, 0, 0, 1},
};

using Pattern = std::function<bool(std::mt19937&, size_t)>;

struct ChangePattern {
    const char* name;
    Pattern changes;  // whether pixel i of the next frame differs from the last one
};

const ChangePattern kPatterns[] = {
    {"nothing", [](std::mt19937&, size_t) { return false; }},
    {"everything", [](std::mt19937&, size_t) { return true; }},
    {"every other pixel", [](std::mt19937&, size_t i) { return i % 2 == 1; }},
    {"one in a hundred", [](std::mt19937& random, size_t) { return random() % 100 == 0; }},
    {"half at random", [](std::mt19937& random, size_t) { return random() % 2 == 0; }},
    {"runs", [](std::mt19937&, size_t i) { return i % 29 < 9; }},
    {"three in sixteen", [](std::mt19937&, size_t i) { return i % 16 == 2 || i % 16 == 7 || i % 16 == 15; }},
    {"all but one in sixteen", [](std::mt19937&, size_t i) { return i % 16 != 11; }},
    {"runs of whole blocks, cut anywhere", [](std::mt19937&, size_t i) { return i % 71 != 0; }},
};

// Each build of the pass: the one this processor gets and the one every processor can run.
struct Pass {
    const char* name;
    bool (*update)(DeviceRecord&, const uint32_t*, size_t);
};

const Pass kPasses[] = {
    {"chosen build", fb::updateFrame},
    {"baseline build", fb::updateFrameBaseline},
};

// What the pass must do, written the plain way: pixel i goes to byte y * stride + 2 * x while
// the array, the frame and the mapping all have room for it.
bool referenceUpdate(std::vector<uint32_t>& last, std::vector<uint8_t>& device, const Geometry& g,
                     int32_t depth, uint32_t mapLength, const uint32_t* pixels, size_t count) {
    size_t width = size_t(g.width);
    size_t stride = std::max<size_t>(g.rowStride, width * 2);
    size_t n = std::min(count, width * size_t(g.height));
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
        size_t at = (i / width) * stride + 2 * (i % width);
        if (depth == 16 && at + 2 > mapLength) break;
        if (last[i] == pixels[i]) continue;
        last[i] = pixels[i];
        changed = true;
        if (depth == 16) {
            uint16_t word = fb::toRgb565(pixels[i]);
            memcpy(device.data() + 2 * g.misalignment + at, &word, 2);
        }
    }
    return changed;
}

// Changed pixels also flip bits the device does not show (alpha, low channel bits), and the
// frame always carries a few random values: a skipped lane or a stray word shows up.
uint32_t changedPixel(std::mt19937& random, uint32_t old) {
    switch (random() % 5) {
        case 0: return old ^ 0xFF000000u;
        case 1: return old ^ (1u << (random() % 3 * 8));
        case 2: return old ^ 0x80000000u;  // only the sign bit of the lane
        default: return old ^ (uint32_t(random()) | 1u);
    }
}

void checkAgainstReference(const Pass& pass, const Geometry& g, int32_t depth,
                           const ChangePattern& pattern) {
    SCOPED_TRACE(std::string(pass.name) + ", " + g.name + ", " + pattern.name + ", depth " +
                 std::to_string(depth));
    std::mt19937 random(12345);
    size_t pixels = size_t(g.width) * size_t(g.height);
    size_t stride = std::max<size_t>(g.rowStride, size_t(g.width) * 2);
    uint32_t mapLength = uint32_t(int64_t(stride * size_t(g.height)) + g.mapLengthDelta);
    size_t count = size_t(int64_t(pixels) + g.countDelta);
    constexpr size_t kGuardBytes = 64;

    std::vector<uint8_t> device(2 * g.misalignment + mapLength + kGuardBytes);
    for (uint8_t& byte : device) byte = uint8_t(random());
    std::vector<uint8_t> expectedDevice = device;

    std::vector<uint32_t> last(pixels);
    for (uint32_t& pixel : last) pixel = uint32_t(random());
    std::vector<uint32_t> expectedLast = last;

    DeviceRecord record;
    memset(&record, 0, sizeof record);
    record.width = g.width;
    record.height = g.height;
    record.bitsPerPixel = depth;
    record.rowStride = g.rowStride;
    if (depth == 16) {
        record.mapping = device.data() + 2 * g.misalignment;
        record.mapLength = mapLength;
    }
    record.lastFrame = last.data();

    std::vector<uint32_t> buffer(g.misalignment + count);
    uint32_t* frame = buffer.data() + g.misalignment;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("frame " + std::to_string(step));
        for (size_t i = 0; i < count; ++i) {
            uint32_t old = i < pixels ? expectedLast[i] : uint32_t(random());
            frame[i] = pattern.changes(random, i) ? changedPixel(random, old) : old;
        }
        bool expectedChanged =
            referenceUpdate(expectedLast, expectedDevice, g, depth, mapLength, frame, count);
        EXPECT_EQ(pass.update(record, frame, count), expectedChanged);
        ASSERT_EQ(last, expectedLast);
        for (size_t at = 0; at < device.size(); ++at)
            ASSERT_EQ(device[at], expectedDevice[at]) << "device byte " << at;
    }
}

void checkEveryGeometry(const Pass& pass, int32_t depth) {
    for (const Geometry& g : kGeometries)
        for (const ChangePattern& pattern : kPatterns)
            checkAgainstReference(pass, g, depth, pattern);
}

// A frame of the panel sizes the library is used with, each pixel's change decided at random
// with a different density per frame, from none to all.
void checkPanelSizes(const Pass& pass) {
    const Geometry panels[] = {
        {"320x240", 320, 240, 0, 0, 0, 0},
        {"480x320 padded", 480, 320, 1024, 0, 0, 0},
    };
    for (const Geometry& g : panels) {
        for (unsigned percent : {0u, 1u, 10u, 50u, 90u, 100u}) {
            ChangePattern density{"density", [percent](std::mt19937& random, size_t) {
                                      return random() % 100 < percent;
                                  }};
            SCOPED_TRACE(std::to_string(percent) + "% changed");
            checkAgainstReference(pass, g, 16, density);
        }
    }
}

TEST(FrameReference, SixteenBitDevicesMatchThePlainLoop) {
    for (const Pass& pass : kPasses) checkEveryGeometry(pass, 16);
}

TEST(FrameReference, DummyDevicesMatchThePlainLoop) {
    for (const Pass& pass : kPasses) checkEveryGeometry(pass, 0);
}

TEST(FrameReference, PanelSizedFramesMatchThePlainLoop) {
    for (const Pass& pass : kPasses) checkPanelSizes(pass);
}

// The AVX-512 build, whichever build the loader bound (on a processor with AVX-512 that is this
// one, but the test must not depend on it): masked loads for the part block at the end, masked
// stores for the changed words, on the same frames as the others.
TEST(FrameReference, Avx512BuildMatchesThePlainLoop) {
    fb::FrameUpdate avx512 = fb::avx512FrameUpdate();
    if (avx512 == nullptr) GTEST_SKIP() << "skipped: no AVX-512";
    const Pass pass{"AVX-512 build", avx512};
    checkEveryGeometry(pass, 16);
    checkEveryGeometry(pass, 0);
    checkPanelSizes(pass);
}

}  // namespace
