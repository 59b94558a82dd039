// The changed box of a card's update, noted by the pass from the blocks it writes, for every
// build of the pass this processor runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/drm_device.h"
#include "device/frame_cost.h"
#include "frame/frame.h"
#include "tested_builds.h"

namespace {

struct Box {
    int32_t left, top, right, bottom;
};

// The box as a plain loop over every pixel finds it.
Box plainBox(const std::vector<uint32_t>& before, const std::vector<uint32_t>& now, size_t width,
                        size_t count) {
    Box box{0, 0, 0, 0};
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (before[i] == now[i]) continue;
        int32_t x = int32_t(i % width), y = int32_t(i / width);
        if (!any) {
            box = {x, y, x + 1, y + 1};
            any = true;
        }
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x + 1);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y + 1);
    }
    return box;
}

std::string text(const Box& box) {
    return std::to_string(box.left) + "," + std::to_string(box.top) + " to " + std::to_string(box.right) + "," +
           std::to_string(box.bottom);
}

// Frames as a program changes them: nothing, one pixel, a moving sprite, scattered pixels, a
// whole frame; at sizes that end in a part row too (a shorter array).
std::vector<uint32_t> changedFrame(std::mt19937& random, const std::vector<uint32_t>& from, size_t width,
                                   int kind) {
    std::vector<uint32_t> frame = from;
    size_t height = frame.size() / width;
    auto at = [&](size_t limit) { return size_t(random() % limit); };
    switch (kind) {
    case 0:
        break;
    case 1:
        frame[at(frame.size())] ^= 1u << at(32);
        break;
    case 2: {
        size_t left = at(width), top = at(height), w = 1 + at(24), h = 1 + at(24);
        for (size_t y = top; y < std::min(height, top + h); ++y)
            for (size_t x = left; x < std::min(width, left + w); ++x) frame[y * width + x] = uint32_t(random());
        break;
    }
    case 3:
        for (int i = 0; i < 12; ++i) frame[at(frame.size())] = uint32_t(random());
        break;
    default:
        for (uint32_t& pixel : frame) pixel = uint32_t(random());
    }
    return frame;
}

class DrmDamageBuilds : public testing::TestWithParam<FrameBuild> {};

// On a card whose rows are packed or padded, the pass run on the changed parts of rows leaves
// the buffer and the last frame exactly as the pass over the whole frame leaves them, reports a
// change exactly when there was one, and keeps the box a plain loop finds; also for an array
// shorter than the frame, which ends in a part row.
TEST_P(DrmDamageBuilds, ThePassOnTheBoxWritesWhatTheWholePassWrites) {
    const FrameBuild& build = GetParam();
    std::mt19937 random(7);
    for (size_t width : {13u, 100u, 640u}) {
        const size_t height = 37;
        for (uint32_t padding : {0u, 24u}) {
            uint32_t pitch = uint32_t(width * 2 + padding);
            std::vector<uint8_t> memory(pitch * height, 0), reference(pitch * height, 0);
            std::vector<uint32_t> last(width * height, 0), referenceLast(width * height, 0);
            DeviceRecord card{}, whole{};
            for (DeviceRecord* r : {&card, &whole}) {
                r->width = int32_t(width);
                r->height = int32_t(height);
                r->bitsPerPixel = 16;
                r->rowStride = pitch;
                r->mapLength = uint32_t(pitch * height);
            }
            card.mapping = memory.data();
            card.lastFrame = last.data();
            whole.mapping = reference.data();
            whole.lastFrame = referenceLast.data();
            std::vector<uint32_t> frame(width * height, 0);
            for (int round = 0; round < 40; ++round) {
                std::vector<uint32_t> before = frame;
                frame = changedFrame(random, frame, width, round % 5);
                size_t count = round % 3 == 0 ? frame.size() - random() % frame.size() : frame.size();
                bool changed = fb::updateFrameNotingBox(card, frame.data(), count, *build.pass);
                bool expected = fb::updateFrameBaseline(whole, frame.data(), count);
                ASSERT_EQ(changed, expected) << "round " << round;
                ASSERT_EQ(memory, reference) << width << " wide, pitch " << pitch << ", round " << round;
                ASSERT_EQ(last, referenceLast);
                Box box{card.damage[0], card.damage[1], card.damage[2], card.damage[3]};
                ASSERT_EQ(text(box), text(plainBox(before, frame, width, count))) << "round " << round;
                // What a shorter array left alone stays as it was, as the whole pass leaves it.
                std::copy(last.begin() + long(count), last.end(), frame.begin() + long(count));
            }
        }
    }
}

// Changed stretches of a packed frame, as pixel ranges: within a row, ending where a row ends,
// over one row's end or several, and whole rows; every pixel of a stretch changed, so that
// blocks changed in every lane meet part blocks at each end. The array starts at each pixel of a
// cache line, so that block edges fall everywhere in the stretch. The box is exactly the plain
// loop's, and the buffer what the whole pass writes.
TEST_P(DrmDamageBuilds, TheBoxOfStretchesOverRowEndsIsExact) {
    const FrameBuild& build = GetParam();
    struct Stretch {
        size_t width, begin, end;
    };
    const Stretch kStretches[] = {
        {640, 640 * 3 + 17, 640 * 3 + 300}, {640, 640 * 3 + 16, 640 * 3 + 64}, {640, 640 * 4 - 70, 640 * 4},
        {640, 640 * 4 - 70, 640 * 4 + 5},   {640, 640 * 2 + 600, 640 * 4 + 30}, {640, 640 * 5, 640 * 7},
        {100, 150, 250},                    {100, 199, 201},                    {100, 305, 395},
        {13, 20, 100},                      {13, 26, 39},                       {13, 12, 14},
    };
    const size_t height = 9;
    for (const Stretch& stretch : kStretches) {
        size_t count = stretch.width * height;
        for (size_t shift = 0; shift < 16; ++shift) {
            std::vector<uint32_t> storage(count + 16, 0x123456), before(count, 0x123456);
            uint32_t* frame = storage.data() + shift;
            std::vector<uint8_t> memory(count * 2, 0), reference(count * 2, 0);
            std::vector<uint32_t> last(before), referenceLast(before);
            DeviceRecord card{}, whole{};
            for (DeviceRecord* r : {&card, &whole}) {
                r->width = int32_t(stretch.width);
                r->height = int32_t(height);
                r->bitsPerPixel = 16;
                r->rowStride = uint32_t(stretch.width * 2);
                r->mapLength = uint32_t(count * 2);
            }
            card.mapping = memory.data();
            card.lastFrame = last.data();
            whole.mapping = reference.data();
            whole.lastFrame = referenceLast.data();
            for (size_t i = stretch.begin; i < stretch.end; ++i) frame[i] = uint32_t(0xFF00FF ^ i);
            std::vector<uint32_t> now(frame, frame + count);
            ASSERT_TRUE(fb::updateFrameNotingBox(card, frame, count, *build.pass));
            fb::updateFrameBaseline(whole, frame, count);
            std::string where = std::to_string(stretch.width) + " wide, pixels " + std::to_string(stretch.begin) +
                                " to " + std::to_string(stretch.end) + ", array at +" + std::to_string(shift);
            ASSERT_EQ(memory, reference) << where;
            Box box{card.damage[0], card.damage[1], card.damage[2], card.damage[3]};
            ASSERT_EQ(text(box), text(plainBox(before, now, stretch.width, count))) << where;
        }
    }
}

// Every build, and a copy of the baseline's FramePass at an address of its own, which the library
// never handed out: the box a card notes comes from the pass's own functions, whatever pass a
// caller gives it.
std::vector<FrameBuild> cardBuilds() {
    std::vector<FrameBuild> builds = frameBuilds();
    static const fb::FramePass copied = fb::baselineFramePass();
    builds.push_back({"copy_of_baseline", &copied});
    return builds;
}

INSTANTIATE_TEST_SUITE_P(Builds, DrmDamageBuilds, testing::ValuesIn(cardBuilds()),
                         [](const testing::TestParamInfo<FrameBuild>& param) { return param.param.name; });

}  // namespace
