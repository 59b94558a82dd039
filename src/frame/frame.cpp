#include "frame/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/frame_builds.h"
#include "frame/frame_damage.h"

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

struct Division {
    size_t quotient;
    size_t remainder;
};

// Long division, one quotient bit per step: for processors without a divide instruction (32-bit
// ARM before ARMv7VE, among them every ARMv6 Pi), where the compiler would call libgcc's
// __aeabi_uidivmod, which the library does not link (src/CMakeLists.txt). Done once per update.
constexpr Division divideByShifts(size_t dividend, size_t divisor) {
    size_t quotient = 0, remainder = 0;
    for (int bit = int(sizeof(size_t) * 8) - 1; bit >= 0; --bit) {
        remainder = (remainder << 1) | ((dividend >> bit) & 1);
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= size_t(1) << bit;
        }
    }
    return {quotient, remainder};
}
static_assert(divideByShifts(0, 7).quotient == 0 && divideByShifts(0, 7).remainder == 0);
static_assert(divideByShifts(153600, 640).quotient == 240 &&
              divideByShifts(153600, 640).remainder == 0);
static_assert(divideByShifts(153601, 642).quotient == 239 &&
              divideByShifts(153601, 642).remainder == 163);
static_assert(divideByShifts(SIZE_MAX, 1).quotient == SIZE_MAX &&
              divideByShifts(SIZE_MAX, 1).remainder == 0);
static_assert(divideByShifts(SIZE_MAX, 2).quotient == SIZE_MAX / 2 &&
              divideByShifts(SIZE_MAX, 2).remainder == 1);

inline Division divide(size_t dividend, size_t divisor) {
#if defined(__arm__) && !defined(__ARM_FEATURE_IDIV)
    return divideByShifts(dividend, divisor);
#else
    return {dividend / divisor, dividend % divisor};
#endif
}

// How many pixels, counted row after row, have their whole word inside the mapping.
size_t mappedPixels(const DeviceRecord& record) {
    if (record.mapping == nullptr || record.width <= 0) return 0;
    Division rows = divide(record.mapLength, rowStride(record));
    size_t partialRow = std::min<size_t>(record.width, rows.remainder / 2);
    return rows.quotient * size_t(record.width) + partialRow;
}

inline bool updateFrame16(DeviceRecord& record, const uint32_t* pixels, size_t count,
                          WritePass* keepAndWrite) {
    count = std::min({count, framePixels(record), mappedPixels(record)});
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    // Back-to-back rows are one run, so blocks may span rows.
    if (stride == width * 2) return keepAndWrite(record.lastFrame, pixels, record.mapping, count);
    bool changed = false;
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        size_t n = std::min(width, count - first);
        changed |= keepAndWrite(record.lastFrame + first, pixels + first,
                                record.mapping + y * stride, n);
    }
    return changed;
}

inline bool updateFrame16WithDamage(DeviceRecord& record, const uint32_t* pixels, size_t count,
                                    DamagePass* keepAndWrite, Damage& damage) {
    count = std::min({count, framePixels(record), mappedPixels(record)});
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    if (stride == width * 2) return keepAndWrite(record.lastFrame, pixels, record.mapping, count, damage);
    bool changed = false;
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        size_t n = std::min(width, count - first);
        damage.offset = first;
        changed |= keepAndWrite(record.lastFrame + first, pixels + first,
                                record.mapping + y * stride, n, damage);
    }
    return changed;
}

}  // namespace

void Damage::finish() {
    any = rowEnd != 0;
    if (!any) return;
    takeRowIn(*this);
    top = divide(topStart, width).quotient;
    bottom = divide(rowStart, width).quotient + 1;
}

bool updateFrameWithDamage(DeviceRecord& record, const uint32_t* pixels, size_t count,
                           DamagePass* keepAndWrite, Damage& damage) {
    if (record.bitsPerPixel != 16) return false;
    return updateFrame16WithDamage(record, pixels, count, keepAndWrite, damage);
}

bool updateFrameWith(DeviceRecord& record, const uint32_t* pixels, size_t count, KeepPass* keep,
                     WritePass* keepAndWrite) {
    if (!handlesDepth(record)) {
        fprintf(stderr, "FrameBuffer depth %d not supported, use 16 !\n", record.bitsPerPixel);
        return false;
    }
    if (record.bitsPerPixel == 0) {
        return keep(record.lastFrame, pixels, std::min(count, framePixels(record)));
    }
    return updateFrame16(record, pixels, count, keepAndWrite);
}

void takeScreenAsLastFrame(DeviceRecord& record) {
    if (record.bitsPerPixel != 16) return;
    size_t count = std::min(framePixels(record), mappedPixels(record));
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        const uint8_t* row = record.mapping + y * stride;
        size_t n = std::min(width, count - first);
        for (size_t x = 0; x < n; ++x) {
            uint16_t word;
            memcpy(&word, row + 2 * x, sizeof word);
            record.lastFrame[first + x] = fromRgb565(word);
        }
    }
}

bool handlesDepth(const DeviceRecord& record) {
    return record.bitsPerPixel == 16 || record.bitsPerPixel == 0;
}

bool updateFrame(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, keepChanges, keepAndWriteChanges);
}

bool updateFrameBaseline(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, keepChangesBaseline, keepAndWriteChangesBaseline);
}

}  // namespace fb
