// What an update reports it cost: the box it changed on each kind of device, and the bytes a
// panel is sent for it, as the panel drivers send them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "device/drm_device.h"
#include "device/frame_cost.h"

namespace {

std::string boxText(const int32_t* box) {
    return std::to_string(box[0]) + "," + std::to_string(box[1]) + " to " + std::to_string(box[2]) + "," +
           std::to_string(box[3]);
}

// Deferred I/O sends whole rows from the first touched page's row to the row the last touched
// page ends in: worked by hand for a 320x240 panel in landscape (640-byte rows, 4 KiB pages)
// and in portrait (240x320, 480-byte rows), and a Pi 5 kernel's 16 KiB pages.
TEST(FrameCost, DeferredIoSendsTheRowsOfTheTouchedPages) {
    struct Case {
        int32_t box[4];
        int32_t height;
        size_t stride, page;
        uint64_t bytes;
    } const kCases[] = {
        // A 64x64 sprite at 100,50: bytes 32,200 to 72,647, pages 28,672 to 73,728: rows 44 to 116.
        {{100, 50, 164, 114}, 240, 640, 4096, (116 - 44) * 640ull},
        // The same sprite in portrait: bytes 24,200 to 54,567, pages 20,480 to 57,344: rows 42 to 120.
        {{100, 50, 164, 114}, 320, 480, 4096, (120 - 42) * 480ull},
        // One pixel in the first page: the page's rows, 4,096 / 640 rounded up.
        {{0, 0, 1, 1}, 240, 640, 4096, 7 * 640ull},
        // The last pixel: from the last page's start (rows 236.8 on) to the frame's end.
        {{319, 239, 320, 240}, 240, 640, 4096, (240 - 236) * 640ull},
        {{0, 0, 320, 240}, 240, 640, 4096, 153600},
        {{100, 50, 164, 114}, 240, 640, 16384, (128 - 25) * 640ull},
        {{0, 0, 0, 0}, 240, 640, 4096, 0},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(fb::deferredIoBytes(c.box, c.height, c.stride, c.page), c.bytes)
            << boxText(c.box) << ", " << c.stride << "-byte rows, " << c.page << "-byte pages";
    }
}

// The box an update changed, on an fbdev node's record (the pass notes it) and on a dummy's (its
// rows compared), equals the one a plain loop finds, and the cost says how it went.
TEST(FrameCost, EveryDeviceKeepsTheBoxItsUpdateChanged) {
    const int32_t width = 37, height = 23;
    const size_t pixels = size_t(width) * size_t(height);
    std::mt19937 random(3);
    for (int32_t depth : {16, 0}) {
        std::vector<uint32_t> last(pixels, 0), frame(pixels, 0);
        std::vector<uint8_t> memory(pixels * 2, 0);
        DeviceRecord record{};
        record.width = width;
        record.height = height;
        record.bitsPerPixel = depth;
        record.lastFrame = last.data();
        if (depth == 16) {
            record.mapping = memory.data();
            record.mapLength = uint32_t(memory.size());
            record.rowStride = uint32_t(width * 2);
            record.syncAfterWrite = 1;  // deferred I/O: the node takes a sync
        }
        for (int round = 0; round < 60; ++round) {
            std::vector<uint32_t> before = frame;
            int32_t left = int32_t(random() % width), top = int32_t(random() % height);
            int32_t right = left + 1 + int32_t(random() % uint32_t(width - left));
            int32_t bottom = top + 1 + int32_t(random() % uint32_t(height - top));
            bool change = round % 4 != 3;
            if (change) {
                // The box's corners differ; pixels inside it at random.
                frame[size_t(top) * width + left] ^= 0x10101;
                frame[size_t(bottom - 1) * width + right - 1] ^= 0x20202;
                for (int32_t y = top; y < bottom; ++y)
                    for (int32_t x = left; x < right; ++x)
                        if (random() % 3 == 0) frame[size_t(y) * width + x] ^= 0x40404;
            }
            std::vector<uint32_t> expectedBox(4, 0);
            bool differs = before != frame;
            if (differs) {
                int32_t l = width, t = height, r = 0, b = 0;
                for (int32_t y = 0; y < height; ++y)
                    for (int32_t x = 0; x < width; ++x)
                        if (before[size_t(y) * width + x] != frame[size_t(y) * width + x]) {
                            l = std::min(l, x), t = std::min(t, y), r = std::max(r, x + 1), b = std::max(b, y + 1);
                        }
                expectedBox = {uint32_t(l), uint32_t(t), uint32_t(r), uint32_t(b)};
            }
            std::string where = "depth " + std::to_string(depth) + ", round " + std::to_string(round);
            ASSERT_EQ(fb::updateNotingBox(record, frame.data(), pixels, fb::boundFramePass()), differs) << where;
            ASSERT_EQ(last, frame) << where;
            fb::FrameCost cost = fb::lastFrameCost(record, 4096);
            int32_t expected[4] = {int32_t(expectedBox[0]), int32_t(expectedBox[1]), int32_t(expectedBox[2]),
                                   int32_t(expectedBox[3])};
            ASSERT_EQ(boxText(cost.box), boxText(expected)) << where;
            ASSERT_EQ(cost.delivery, differs ? fb::kDeliveredMemory : fb::kDeliveredNothing) << where;
            uint64_t boxBytes = uint64_t(expected[2] - expected[0]) * uint64_t(expected[3] - expected[1]) * 2;
            // The whole frame is one page: deferred I/O sends all of it for any change.
            uint64_t bytes = !differs ? 0 : depth == 16 ? pixels * 2 : boxBytes;
            ASSERT_EQ(cost.panelBytes, bytes) << where;
        }
    }
}

// A node the display scans out of memory (it takes no sync) runs the plain pass: a change
// counts as the whole frame, and no byte goes over a bus.
TEST(FrameCost, AScannedOutNodeSendsNothing) {
    const int32_t width = 64, height = 8;
    std::vector<uint32_t> last(size_t(width * height), 0), frame(last.size(), 0);
    std::vector<uint8_t> memory(last.size() * 2, 0);
    DeviceRecord record{};
    record.width = width;
    record.height = height;
    record.bitsPerPixel = 16;
    record.lastFrame = last.data();
    record.mapping = memory.data();
    record.mapLength = uint32_t(memory.size());
    frame[70] = 0xffffff;
    ASSERT_TRUE(fb::updateNotingBox(record, frame.data(), frame.size(), fb::boundFramePass()));
    fb::FrameCost cost = fb::lastFrameCost(record, 4096);
    int32_t whole[4] = {0, 0, width, height};
    EXPECT_EQ(boxText(cost.box), boxText(whole));
    EXPECT_EQ(cost.panelBytes, 0u);
    EXPECT_EQ(cost.delivery, fb::kDeliveredMemory);
    EXPECT_FALSE(fb::updateNotingBox(record, frame.data(), frame.size(), fb::boundFramePass()));
    EXPECT_EQ(fb::lastFrameCost(record, 4096).delivery, fb::kDeliveredNothing);
}

// A card sends the box's own bytes, by a clip with one buffer and a flip with two.
TEST(FrameCost, ACardSendsTheBoxByClipOrFlip) {
    DeviceRecord record{};
    record.kind = &fb::cardKind();
    record.width = 320;
    record.height = 240;
    record.bitsPerPixel = 16;
    int32_t box[4] = {100, 50, 167, 116};
    memcpy(record.damage, box, sizeof box);
    for (uint32_t buffers : {1u, 2u}) {
        record.card.buffers = buffers;
        fb::FrameCost cost = fb::lastFrameCost(record, 4096);
        EXPECT_EQ(cost.panelBytes, 67u * 66u * 2u);
        EXPECT_EQ(cost.delivery, buffers == 1 ? fb::kDeliveredClip : fb::kDeliveredFlip);
    }
    memset(record.damage, 0, sizeof record.damage);
    EXPECT_EQ(fb::lastFrameCost(record, 4096).panelBytes, 0u);
    EXPECT_EQ(fb::lastFrameCost(record, 4096).delivery, fb::kDeliveredNothing);
}

}  // namespace
