#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fb {
namespace {

size_t framePixels(const DeviceRecord& record) {
    if (record.lastFrame == nullptr || record.width <= 0 || record.height <= 0) return 0;
    return size_t(record.width) * size_t(record.height);
}

// Rows are back to back unless the driver reported a longer line.
size_t rowStride(const DeviceRecord& record) {
    return std::max<size_t>(record.rowStride, size_t(record.width) * 2);
}

// How many pixels, counted row after row, have their whole word inside the mapping.
size_t mappedPixels(const DeviceRecord& record) {
    if (record.mapping == nullptr || record.width <= 0) return 0;
    size_t stride = rowStride(record);
    size_t fullRows = record.mapLength / stride;
    size_t partialRow = std::min<size_t>(record.width, (record.mapLength % stride) / 2);
    return fullRows * size_t(record.width) + partialRow;
}

bool keepChanges(uint32_t* last, const uint32_t* pixels, size_t count) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (last[i] != pixels[i]) {
            last[i] = pixels[i];
            changed = true;
        }
    }
    return changed;
}

// The mapping is only byte-aligned as far as the language knows; memcpy compiles to one store.
void storeWord(uint8_t* at, uint16_t word) { memcpy(at, &word, sizeof word); }

bool keepAndWriteChanges(uint32_t* last, const uint32_t* pixels, uint8_t* row, size_t count) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (last[i] != pixels[i]) {
            last[i] = pixels[i];
            storeWord(row + 2 * i, toRgb565(pixels[i]));
            changed = true;
        }
    }
    return changed;
}

bool updateFrame16(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    count = std::min({count, framePixels(record), mappedPixels(record)});
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    bool changed = false;
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        size_t n = std::min(width, count - first);
        changed |= keepAndWriteChanges(record.lastFrame + first, pixels + first,
                                       record.mapping + y * stride, n);
    }
    return changed;
}

}  // namespace

bool updateFrame(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    switch (record.bitsPerPixel) {
        case 0:
            return keepChanges(record.lastFrame, pixels, std::min(count, framePixels(record)));
        case 16:
            return updateFrame16(record, pixels, count);
        default:
            fprintf(stderr, "FrameBuffer depth %d not supported, use 16 !\n", record.bitsPerPixel);
            return false;
    }
}

}  // namespace fb
