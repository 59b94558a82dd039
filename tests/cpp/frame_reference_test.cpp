// The block-wise frame pass against the plain pixel-by-pixel loop it replaces, on random frames:
// the device memory (every written word, its place, and every word that must stay untouched),
// the last frame and the changed flag must come out the same. Every build of the pass runs each
// case in every layout: its buffers on the heap, then the Java array, the last frame and the
// device mapping in turn ending right at an unmapped page, and starting right after one, so that
// a load or store of one lane too many at either end faults instead of passing unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "tested_builds.h"
#include "test_buffer.h"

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

// What the pass must do, written the plain way: pixel i goes to byte y * stride + 2 * x while
// the array, the frame and the mapping all have room for it.
bool referenceUpdate(std::vector<uint32_t>& last, std::vector<uint8_t>& device, size_t mappingAt,
                     const Geometry& g, int32_t depth, uint32_t mapLength, const uint32_t* pixels,
                     size_t count) {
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
            memcpy(device.data() + mappingAt + at, &word, 2);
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

// The three buffers of a case. On the heap the geometry's misalignment shifts the array and the
// mapping, and bytes around the mapping must stay as they were; against an unmapped page a
// buffer is exactly as long as it claims, so the page itself is the guard.
class CaseMemory {
public:
    static constexpr size_t kGuardBytes = 64;

    CaseMemory(const Geometry& g, size_t pixels, uint32_t mapLength, size_t count, const Layout& layout)
        : mappingAt_(layout.mapping == Placement::kHeap ? 2 * g.misalignment : 0),
          frameAt_(layout.array == Placement::kHeap ? g.misalignment : 0),
          device_(mappingAt_ + mapLength + (layout.mapping == Placement::kHeap ? kGuardBytes : 0),
                  layout.mapping),
          last_(pixels * sizeof(uint32_t), layout.lastFrame),
          array_((frameAt_ + count) * sizeof(uint32_t), layout.array) {}

    uint8_t* device() const { return device_.bytes(); }
    size_t deviceBytes() const { return device_.size(); }
    size_t mappingAt() const { return mappingAt_; }
    uint32_t* last() const { return last_.pixels(); }
    uint32_t* frame() const { return array_.pixels() + frameAt_; }

private:
    size_t mappingAt_;
    size_t frameAt_;
    TestBuffer device_;
    TestBuffer last_;
    TestBuffer array_;
};

void checkAgainstReference(const FrameBuild& build, const Layout& layout, const Geometry& g,
                           int32_t depth, const ChangePattern& pattern) {
    SCOPED_TRACE(std::string(build.name) + ", " + layout.name + ", " + g.name + ", " +
                 pattern.name + ", depth " + std::to_string(depth));
    std::mt19937 random(12345);
    size_t pixels = size_t(g.width) * size_t(g.height);
    size_t stride = std::max<size_t>(g.rowStride, size_t(g.width) * 2);
    uint32_t mapLength = uint32_t(int64_t(stride * size_t(g.height)) + g.mapLengthDelta);
    size_t count = size_t(int64_t(pixels) + g.countDelta);
    CaseMemory memory(g, pixels, mapLength, count, layout);

    uint8_t* device = memory.device();
    for (size_t at = 0; at < memory.deviceBytes(); ++at) device[at] = uint8_t(random());
    std::vector<uint8_t> expectedDevice(device, device + memory.deviceBytes());

    uint32_t* last = memory.last();
    for (size_t i = 0; i < pixels; ++i) last[i] = uint32_t(random());
    std::vector<uint32_t> expectedLast(last, last + pixels);

    DeviceRecord record;
    memset(&record, 0, sizeof record);
    record.width = g.width;
    record.height = g.height;
    record.bitsPerPixel = depth;
    record.rowStride = g.rowStride;
    if (depth == 16) {
        record.mapping = device + memory.mappingAt();
        record.mapLength = mapLength;
    }
    record.lastFrame = last;

    uint32_t* frame = memory.frame();
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("frame " + std::to_string(step));
        for (size_t i = 0; i < count; ++i) {
            uint32_t old = i < pixels ? expectedLast[i] : uint32_t(random());
            frame[i] = pattern.changes(random, i) ? changedPixel(random, old) : old;
        }
        bool expectedChanged = referenceUpdate(expectedLast, expectedDevice, memory.mappingAt(), g,
                                               depth, mapLength, frame, count);
        EXPECT_EQ(build.update(record, frame, count), expectedChanged);
        for (size_t i = 0; i < pixels; ++i)
            ASSERT_EQ(last[i], expectedLast[i]) << "last frame pixel " << i;
        for (size_t at = 0; at < expectedDevice.size(); ++at)
            ASSERT_EQ(device[at], expectedDevice[at]) << "device byte " << at;
    }
}

void checkEveryGeometry(const FrameBuild& build, const Layout& layout, int32_t depth) {
    for (const Geometry& g : kGeometries)
        for (const ChangePattern& pattern : kPatterns)
            checkAgainstReference(build, layout, g, depth, pattern);
}

// A frame of the panel sizes the library is used with, each pixel's change decided at random
// with a different density per frame, from none to all.
void checkPanelSizes(const FrameBuild& build, const Layout& layout) {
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
            checkAgainstReference(build, layout, g, 16, density);
        }
    }
}

// A geometry drawn at random: any width up to a few blocks per row, rows padded by any number
// of bytes (odd ones too) or back to back, a mapping and an array that may end anywhere short of
// the frame or past it, and the heap's misalignment.
Geometry randomGeometry(std::mt19937& random) {
    Geometry g{"random", 0, 0, 0, 0, 0, 0};
    g.width = int32_t(1 + random() % 150);
    g.height = int32_t(1 + random() % 6);
    int64_t rowBytes = int64_t(g.width) * 2;
    if (random() % 2 == 0) g.rowStride = uint32_t(rowBytes + int64_t(random() % 40));
    int64_t stride = std::max<int64_t>(g.rowStride, rowBytes);
    int64_t pixels = int64_t(g.width) * g.height;
    if (random() % 3 == 0) g.mapLengthDelta = -int64_t(random() % uint32_t(stride * g.height));
    switch (random() % 3) {
        case 0: g.countDelta = -int64_t(random() % uint32_t(pixels)); break;
        case 1: g.countDelta = int64_t(random() % 40); break;
        default: break;
    }
    g.misalignment = random() % 16;
    return g;
}

void checkRandomGeometries(const FrameBuild& build, const Layout& layout) {
    std::mt19937 random(2024);
    for (int n = 0; n < 2000; ++n) {
        Geometry g = randomGeometry(random);
        const ChangePattern& pattern = kPatterns[random() % std::size(kPatterns)];
        SCOPED_TRACE("geometry " + std::to_string(n) + ": " + std::to_string(g.width) + "x" +
                     std::to_string(g.height) + ", stride " + std::to_string(g.rowStride) +
                     ", mapping " + std::to_string(g.mapLengthDelta) + ", array " +
                     std::to_string(g.countDelta) + ", misalignment " +
                     std::to_string(g.misalignment));
        checkAgainstReference(build, layout, g, random() % 4 == 0 ? 0 : 16, pattern);
        if (testing::Test::HasFatalFailure()) return;
    }
}

struct ReferenceCase {
    FrameBuild build;
    Layout layout;
};

void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.build.name << "/" << c.layout.name; }

class FrameReference : public testing::TestWithParam<ReferenceCase> {
protected:
    const FrameBuild& build() const { return GetParam().build; }
    const Layout& layout() const { return GetParam().layout; }
};

TEST_P(FrameReference, SixteenBitDevicesMatchThePlainLoop) {
    checkEveryGeometry(build(), layout(), 16);
}

TEST_P(FrameReference, DummyDevicesMatchThePlainLoop) {
    checkEveryGeometry(build(), layout(), 0);
}

TEST_P(FrameReference, PanelSizedFramesMatchThePlainLoop) {
    checkPanelSizes(build(), layout());
}

TEST_P(FrameReference, RandomGeometriesMatchThePlainLoop) {
    checkRandomGeometries(build(), layout());
}

std::vector<ReferenceCase> referenceCases() {
    std::vector<ReferenceCase> cases;
    for (const FrameBuild& build : frameBuilds())
        for (const Layout& layout : kLayouts) cases.push_back({build, layout});
    return cases;
}

// "bound" is the build the loader chose for this processor, as updateFrame reaches it; the
// others are every build this processor runs, by name (the AVX-512 one masks its loads for the
// part block at the end and its stores for the changed words; the last is the baseline).
INSTANTIATE_TEST_SUITE_P(Builds, FrameReference, testing::ValuesIn(referenceCases()),
                         [](const testing::TestParamInfo<ReferenceCase>& param) {
                             return param.param.build.name + "_" + param.param.layout.name;
                         });

}  // namespace
