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

// The pass over a 16 bpp record's device memory: run(first, n, words) over the frame's pixels
// [first, first + n) and their words at words, once for the whole frame where rows are back to
// back (blocks may then span rows), else once per row.
template <typename RunPass>
inline bool passOverRows16(DeviceRecord& record, size_t count, RunPass run) {
    count = std::min({count, framePixels(record), mappedPixels(record)});
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    if (stride == width * 2) return run(0, count, record.mapping);
    bool changed = false;
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        size_t n = std::min(width, count - first);
        changed |= run(first, n, record.mapping + y * stride);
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

bool updateFrameNotingArea(DeviceRecord& record, const uint32_t* pixels, size_t count,
                           const FramePass& pass, ChangedArea& area) {
    if (record.bitsPerPixel != Rgb565::kBitsPerPixel || record.width <= 0) return false;
    Damage damage(size_t(record.width));
    bool changed = passOverRows16(record, count, [&](size_t first, size_t n, uint8_t* words) {
        damage.offset = first;
        return pass.writeNotingDamage(record.lastFrame + first, pixels + first, words, n, damage);
    });
    damage.finish();
    if (damage.any) area = {damage.left, damage.top, damage.right, damage.bottom};
    return changed;
}

bool updateFrameWith(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass) {
    if (!handlesDepth(record)) {
        fprintf(stderr, "FrameBuffer depth %d not supported, use 16 !\n", record.bitsPerPixel);
        return false;
    }
    if (record.bitsPerPixel == 0) {
        return pass.keep(record.lastFrame, pixels, std::min(count, framePixels(record)));
    }
    return passOverRows16(record, count, [&](size_t first, size_t n, uint8_t* words) {
        return pass.write(record.lastFrame + first, pixels + first, words, n);
    });
}

void takeScreenAsLastFrame(DeviceRecord& record) {
    if (record.bitsPerPixel != Rgb565::kBitsPerPixel) return;
    size_t count = std::min(framePixels(record), mappedPixels(record));
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    for (size_t first = 0, y = 0; first < count; first += width, ++y) {
        const uint8_t* row = record.mapping + y * stride;
        size_t n = std::min(width, count - first);
        for (size_t x = 0; x < n; ++x) {
            uint16_t word;
            memcpy(&word, row + 2 * x, sizeof word);
            record.lastFrame[first + x] = Rgb565::pixel(word);
        }
    }
}

bool handlesDepth(const DeviceRecord& record) {
    return record.bitsPerPixel == Rgb565::kBitsPerPixel || record.bitsPerPixel == 0;
}

bool updateFrame(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, boundFramePass());
}

bool updateFrameBaseline(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, baselineFramePass());
}

}  // namespace fb
