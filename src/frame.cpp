#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// x86-64: the pass is built twice, for AVX2 and for the base ISA, and the loader picks one when
// the library is loaded (an ifunc), so the baseline runs on every x86-64 CPU. Everywhere else
// the target's own vector unit (NEON on ARM) is used as the compiler flags allow.
#if defined(FB_X86_AVX2_CLONES)
#define FB_VECTOR_PASS __attribute__((target_clones("avx2", "default")))
#else
#define FB_VECTOR_PASS
#endif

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

// Sixteen pixels are one 64-byte cache line: an unchanged line costs a few wide compares and
// one branch. A block is held as two halves of eight pixels in GCC/Clang vector types, which
// lower to whatever the target has: two AVX2 registers, four SSE2 or NEON ones (GCC 12 still
// loads them through core registers on 32-bit ARM). Wider types (one 64-byte vector) went
// through the stack with GCC 12 on every x86 build without AVX-512.
constexpr size_t kBlockPixels = 16;
constexpr size_t kHalfPixels = 8;
typedef uint32_t HalfPixels __attribute__((vector_size(32)));
typedef uint32_t QuarterPixels __attribute__((vector_size(16)));
typedef uint32_t EighthPixels __attribute__((vector_size(8)));
typedef uint16_t BlockWords __attribute__((vector_size(32)));

// The pixel arrays are only 4-byte aligned, and a row of device memory starts wherever the
// driver's line length puts it, at an odd address if that length is odd. These types say so
// and may alias anything (the form GCC's own unaligned load intrinsics take), so one access is
// one unaligned vector load or store.
typedef uint32_t UnalignedHalfPixels __attribute__((vector_size(32), aligned(4), may_alias));
typedef uint16_t UnalignedBlockWords __attribute__((vector_size(32), aligned(1), may_alias));

// A block with at most this many changed pixels has them converted and stored one by one, found
// through the bit mask; with more, the whole block is converted at once and each lane tested in
// turn. On an AMD EPYC (bench/frame_bench.cpp) 2 was best for the 1% scattered case; storing
// every lane branch-free (the unchanged ones to a scratch word) ran the every-other-pixel case
// 2.5x slower than these per-lane branches, whose pattern the predictor learns.
constexpr int kLanesWalkedByMask = 2;

struct Block {
    HalfPixels low;
    HalfPixels high;
};

inline Block loadBlock(const uint32_t* at) {
    return {*reinterpret_cast<const UnalignedHalfPixels*>(at),
            *reinterpret_cast<const UnalignedHalfPixels*>(at + kHalfPixels)};
}

inline void storeBlock(uint32_t* at, Block block) {
    *reinterpret_cast<UnalignedHalfPixels*>(at) = block.low;
    *reinterpret_cast<UnalignedHalfPixels*>(at + kHalfPixels) = block.high;
}

inline void storeBlockWords(uint8_t* at, BlockWords words) {
    *reinterpret_cast<UnalignedBlockWords*>(at) = words;
}

inline void storeWord(uint8_t* at, uint16_t word) { memcpy(at, &word, sizeof word); }

// Sums (ORs) the eight lanes into one by folding halves: plain vector ORs on every target.
inline uint32_t foldLanes(HalfPixels lanes) {
    QuarterPixels quarter = __builtin_shufflevector(lanes, lanes, 0, 1, 2, 3) |
                            __builtin_shufflevector(lanes, lanes, 4, 5, 6, 7);
    EighthPixels eighth = __builtin_shufflevector(quarter, quarter, 0, 1) |
                          __builtin_shufflevector(quarter, quarter, 2, 3);
    return eighth[0] | eighth[1];
}

inline bool sameBlock(Block now, Block before) {
    HalfPixels differences = (now.low ^ before.low) | (now.high ^ before.high);
    QuarterPixels quarter = __builtin_shufflevector(differences, differences, 0, 1, 2, 3) |
                            __builtin_shufflevector(differences, differences, 4, 5, 6, 7);
    uint64_t folded[2];
    memcpy(folded, &quarter, sizeof folded);
    return (folded[0] | folded[1]) == 0;
}

// Set lanes of a difference, as all ones, the others 0: the sign of d | -d is set exactly when d
// is not 0. Plain shifts and ORs, which SSE2 and 32-bit NEON have for this eight-lane type; a
// vector == was split into one scalar compare per lane there by GCC 12.
inline HalfPixels nonZeroLanes(HalfPixels difference) {
    typedef int32_t SignedHalf __attribute__((vector_size(32)));
    return (HalfPixels)((SignedHalf)(difference | (0 - difference)) >> 31);
}

// Bit i set where pixel i of the block differs: each lane keeps its own bit, then all are ORed.
inline uint32_t changedLanes(Block now, Block before) {
    const HalfPixels lowBits = {1, 2, 4, 8, 16, 32, 64, 128};
    const HalfPixels highBits = lowBits << 8;
    return foldLanes((nonZeroLanes(now.low ^ before.low) & lowBits) |
                     (nonZeroLanes(now.high ^ before.high) & highBits));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel halves are taken in little-endian order");

// The 5-6-5 words of a block, worked out in 16-bit lanes: each pixel's low half holds green and
// blue, its high half red (and alpha, which the shift drops). Splitting the halves with one
// shuffle each took fewer instructions than converting in 32-bit lanes and narrowing after.
inline BlockWords toRgb565(Block block) {
    BlockWords low = (BlockWords)block.low;
    BlockWords high = (BlockWords)block.high;
    BlockWords greenBlue = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18,
                                                   20, 22, 24, 26, 28, 30);
    BlockWords red = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23,
                                             25, 27, 29, 31);
    return ((red << 8) & 0xF800) | ((greenBlue >> 5) & 0x07E0) | ((greenBlue >> 3) & 0x001F);
}

inline bool atMostTwoBits(uint32_t bits) {
    uint32_t rest = bits & (bits - 1);
    return (rest & (rest - 1)) == 0;
}

// Stores the words of the changed lanes of a partly changed block only, lowest index first:
// device memory is never written where a pixel stayed the same.
inline void writeChangedWords(Block now, const uint32_t* pixels, uint32_t lanes, uint8_t* words) {
    static_assert(kLanesWalkedByMask == 2, "atMostTwoBits is the walk's threshold");
    if (atMostTwoBits(lanes)) {
        for (; lanes != 0; lanes &= lanes - 1) {
            unsigned i = unsigned(__builtin_ctz(lanes));
            storeWord(words + 2 * i, fb::toRgb565(pixels[i]));
        }
        return;
    }
    uint16_t lane[kBlockPixels];
    BlockWords converted = toRgb565(now);
    memcpy(lane, &converted, sizeof lane);
    for (unsigned i = 0; i < kBlockPixels; ++i) {
        if ((lanes >> i) & 1) storeWord(words + 2 * i, lane[i]);
    }
}

// Keeps and writes the fully changed block at first and the ones after it, as long as they too
// changed in every pixel (a redrawn or scrolled screen); returns the start of the last one. A
// loop of its own keeps the conversion's constants in registers: inside the general block loop
// GCC 12 rebuilt them for every block.
inline size_t keepAndWriteChangedRun(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                     size_t first, size_t count) {
    for (size_t i = first;; i += kBlockPixels) {
        Block now = loadBlock(pixels + i);
        storeBlock(last + i, now);
        storeBlockWords(words + 2 * i, toRgb565(now));
        size_t next = i + kBlockPixels;
        if (next + kBlockPixels > count) return i;
        if (changedLanes(loadBlock(pixels + next), loadBlock(last + next)) != 0xFFFF) return i;
    }
}

bool keepChangesScalar(uint32_t* last, const uint32_t* pixels, size_t count) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (last[i] != pixels[i]) {
            last[i] = pixels[i];
            changed = true;
        }
    }
    return changed;
}

bool keepAndWriteChangesScalar(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                               size_t count) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (last[i] != pixels[i]) {
            last[i] = pixels[i];
            storeWord(words + 2 * i, fb::toRgb565(pixels[i]));
            changed = true;
        }
    }
    return changed;
}

// The last frame is ours: a changed block is copied whole, unchanged lanes get their own value.
FB_VECTOR_PASS
bool keepChanges(uint32_t* last, const uint32_t* pixels, size_t count) {
    bool changed = false;
    size_t i = 0;
    for (; i + kBlockPixels <= count; i += kBlockPixels) {
        Block now = loadBlock(pixels + i);
        if (sameBlock(now, loadBlock(last + i))) continue;
        storeBlock(last + i, now);
        changed = true;
    }
    return keepChangesScalar(last + i, pixels + i, count - i) || changed;
}

FB_VECTOR_PASS
bool keepAndWriteChanges(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
    bool changed = false;
    size_t i = 0;
    for (; i + kBlockPixels <= count; i += kBlockPixels) {
        Block now = loadBlock(pixels + i);
        Block before = loadBlock(last + i);
        // The cheaper test first: most blocks of most frames are unchanged.
        if (sameBlock(now, before)) continue;
        uint32_t lanes = changedLanes(now, before);
        changed = true;
        if (lanes == 0xFFFF) {
            i = keepAndWriteChangedRun(last, pixels, words, i, count);
            continue;
        }
        storeBlock(last + i, now);
        writeChangedWords(now, pixels + i, lanes, words + 2 * i);
    }
    return keepAndWriteChangesScalar(last + i, pixels + i, words + 2 * i, count - i) || changed;
}

bool updateFrame16(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    count = std::min({count, framePixels(record), mappedPixels(record)});
    size_t width = size_t(record.width);
    size_t stride = rowStride(record);
    // Back-to-back rows are one run, so blocks may span rows.
    if (stride == width * 2) return keepAndWriteChanges(record.lastFrame, pixels, record.mapping, count);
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
