#include "device/frame_cost.h"

#include <algorithm>
#include <cstring>

#include "device/device_kind.h"

namespace fb {
namespace {

bool emptyBox(const int32_t* box) { return box[2] <= box[0] || box[3] <= box[1]; }

uint64_t boxPixels(const int32_t* box) {
    return emptyBox(box) ? 0 : uint64_t(box[2] - box[0]) * uint64_t(box[3] - box[1]);
}

void setBox(int32_t* box, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    box[0] = left;
    box[1] = top;
    box[2] = right;
    box[3] = bottom;
}

// A dummy keeps 32-bit pixels and has no pass that notes: its rows are compared with memcmp and
// copied whole where they differ, their first and last differing pixel taken into the box.
bool updateDummyNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    size_t width = size_t(record.width);
    size_t frame = width * size_t(record.height);
    count = std::min(count, frame);
    int32_t left = record.width, top = -1, right = 0, bottom = 0;
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        size_t n = std::min(width, count - first);
        uint32_t* last = record.lastFrame + first;
        const uint32_t* now = pixels + first;
        if (memcmp(last, now, n * sizeof(uint32_t)) == 0) continue;
        size_t begin = 0, end = n;
        while (last[begin] == now[begin]) ++begin;
        while (last[end - 1] == now[end - 1]) --end;
        memcpy(last + begin, now + begin, (end - begin) * sizeof(uint32_t));
        if (top < 0) top = int32_t(y);
        bottom = int32_t(y) + 1;
        left = std::min(left, int32_t(begin));
        right = std::max(right, int32_t(end));
    }
    if (top < 0) return false;
    setBox(record.damage, left, top, right, bottom);
    return true;
}

}  // namespace

bool updateFrameNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass) {
    setBox(record.damage, 0, 0, 0, 0);
    if (record.lastFrame == nullptr || record.mapping == nullptr || pixels == nullptr || record.width <= 0)
        return false;
    if (record.bitsPerPixel != Rgb565::kBitsPerPixel) {
        bool changed = updateFrameWith(record, pixels, count, pass);
        if (changed) setBox(record.damage, 0, 0, record.width, record.height);
        return changed;
    }
    // The pass notes the box from the lane masks of the blocks it writes: one pass over the
    // frame, whose unchanged blocks cost what they cost a plain update.
    ChangedArea area{};
    bool changed = updateFrameNotingArea(record, pixels, count, pass, area);
    if (area.right > area.left)
        setBox(record.damage, int32_t(area.left), int32_t(area.top), int32_t(area.right), int32_t(area.bottom));
    return changed;
}

bool updateNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass) {
    memset(record.damage, 0, sizeof record.damage);
    return kindOf(record).update(record, pixels, count, pass);
}

bool updateMemoryNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass) {
    // Noting costs dense random changes up to 2.5x the plain pass: paid where a bus carries the
    // box (an fbdev node with deferred I/O: one that takes a sync), not on a node the display
    // scans out of memory, whose changes cost no bytes and take the whole frame as box.
    if (record.bitsPerPixel == kDrawnDepth && record.syncAfterWrite == 1)
        return updateFrameNotingBox(record, pixels, count, pass);
    if (record.bitsPerPixel == kDrawnDepth) {
        bool changed = updateFrameWith(record, pixels, count, pass);
        if (changed) {
            record.damage[2] = record.width;
            record.damage[3] = record.height;
        }
        return changed;
    }
    if (record.bitsPerPixel == kDummyDepth && record.lastFrame != nullptr && pixels != nullptr && record.width > 0)
        return updateDummyNotingBox(record, pixels, count);
    return updateFrameWith(record, pixels, count, pass);
}

// No division: 32-bit ARM before ARMv7VE has no divide instruction and the library links no
// libgcc (src/CMakeLists.txt). Pages are a power of two, and the rows are found from the box's
// own, a page's worth of rows away at most.
uint64_t deferredIoBytes(const int32_t box[4], int32_t height, size_t stride, size_t pageSize) {
    if (emptyBox(box) || stride == 0 || pageSize == 0 || (pageSize & (pageSize - 1)) != 0 || height <= 0)
        return 0;
    uint64_t first = uint64_t(box[1]) * stride + uint64_t(box[0]) * 2;
    uint64_t last = uint64_t(box[3] - 1) * stride + uint64_t(box[2]) * 2 - 1;
    uint64_t firstPage = first & ~uint64_t(pageSize - 1);
    uint64_t lastPageEnd = (last | uint64_t(pageSize - 1)) + 1;
    uint64_t rowFirst = uint64_t(box[1]);
    while (rowFirst > 0 && rowFirst * stride > firstPage) --rowFirst;
    uint64_t rowEnd = uint64_t(box[3]);
    while (rowEnd < uint64_t(height) && rowEnd * stride < lastPageEnd) ++rowEnd;
    return rowEnd > rowFirst ? (rowEnd - rowFirst) * stride : 0;
}

FrameCost lastFrameCost(const DeviceRecord& record, size_t pageSize) {
    FrameCost cost{};
    memcpy(cost.box, record.damage, sizeof cost.box);
    if (emptyBox(cost.box)) {
        memset(cost.box, 0, sizeof cost.box);
        cost.delivery = kDeliveredNothing;
        return cost;
    }
    kindOf(record).cost(record, pageSize, cost);
    return cost;
}

void memoryFrameCost(const DeviceRecord& record, size_t pageSize, FrameCost& cost) {
    cost.delivery = kDeliveredMemory;
    if (record.bitsPerPixel == kDrawnDepth && record.syncAfterWrite != 1) {
        cost.panelBytes = 0;
    } else if (record.bitsPerPixel == kDrawnDepth) {
        size_t stride = std::max<size_t>(record.rowStride, size_t(record.width) * 2);
        cost.panelBytes = deferredIoBytes(cost.box, record.height, stride, pageSize);
    } else {
        cost.panelBytes = boxPixels(cost.box) * 2;
    }
}

void cardFrameCost(const DeviceRecord& record, size_t, FrameCost& cost) {
    cost.panelBytes = boxPixels(cost.box) * 2;
    cost.delivery = record.card.buffers == 2 ? kDeliveredFlip : kDeliveredClip;
}

}  // namespace fb
