#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Where the processor may or may not have the wider unit, the pass is built more than once and
// the loader picks one when the library is loaded (an ifunc: resolved once, nothing to change
// afterwards), so the baseline build runs on every CPU of the architecture:
//   x86-64: AVX-512 (frame_avx512.cpp: one block per register, masked stores), AVX2 (32-byte
//   vectors) or the base ISA's SSE2 (16-byte ones);
//   32-bit ARM without NEON in the compiler flags (the shipped ARMv6 + VFPv2 build): NEON when
//   the kernel reports it, else core registers.
// aarch64 always has NEON, and any other target gets what its compiler flags allow.
#if defined(__SSE2__)
#include <immintrin.h>
#define FB_X86_REDUCTIONS 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#if defined(FB_X86_AVX2_CLONES)
#define FB_DISPATCH_X86 1
#include "frame_avx512.h"
#elif defined(__arm__) && !defined(__ARM_NEON) && defined(__GNUC__) && !defined(__clang__)
#define FB_DISPATCH_ARM_NEON 1
#include <sys/auxv.h>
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

// Sixteen pixels are one 64-byte cache line: an unchanged line costs a few wide compares and
// one branch. A block is held as parts of Bytes-wide GCC/Clang vectors, sized to the vector
// registers of the build: two 32-byte parts for AVX2, four 16-byte ones for SSE2 and NEON.
// Wider types than the registers went through the stack with GCC 12 (32-byte ones on aarch64
// and SSE2, 64-byte ones on every x86 build without AVX-512).
constexpr size_t kBlockPixels = 16;

template <size_t Bytes>
struct Lanes {
    typedef uint32_t Pixels __attribute__((vector_size(Bytes)));
    typedef int32_t SignedPixels __attribute__((vector_size(Bytes)));
    typedef uint16_t Words __attribute__((vector_size(Bytes)));
    // The pixel arrays are only 4-byte aligned, and a row of device memory starts wherever the
    // driver's line length puts it, at an odd address if that length is odd. These types say so
    // and may alias anything (the form GCC's own unaligned load intrinsics take), so one access
    // is one unaligned vector load or store.
    typedef uint32_t UnalignedPixels __attribute__((vector_size(Bytes), aligned(4), may_alias));
    typedef uint16_t UnalignedWords __attribute__((vector_size(Bytes), aligned(1), may_alias));
    static constexpr size_t kPixels = Bytes / 4;            // pixels in one part
    static constexpr size_t kParts = kBlockPixels / kPixels;
    static constexpr size_t kWordParts = kParts / 2;        // two parts of pixels give one of words
    static constexpr size_t kWords = Bytes / 2;
};

typedef uint32_t QuarterPixels __attribute__((vector_size(16)));
typedef uint32_t EighthPixels __attribute__((vector_size(8)));

template <size_t Bytes>
struct Block {
    typename Lanes<Bytes>::Pixels part[Lanes<Bytes>::kParts];
};

template <size_t Bytes>
inline Block<Bytes> loadBlock(const uint32_t* at) {
    typedef Lanes<Bytes> L;
    Block<Bytes> block;
    for (size_t k = 0; k < L::kParts; ++k)
        block.part[k] = *reinterpret_cast<const typename L::UnalignedPixels*>(at + k * L::kPixels);
    return block;
}

// The block a changed path keeps and converts: read from the Java array exactly once. Other Java
// threads run while the array is pinned and may draw into it; a second read (one the compiler
// might make in place of keeping the first in registers, too) could convert another value than
// the one kept, and the pixel would stay wrong on the screen while every later frame compares
// as unchanged. A volatile access is made exactly once, as one unaligned vector load.
template <size_t Bytes>
inline Block<Bytes> loadBlockOnce(const uint32_t* at) {
    typedef Lanes<Bytes> L;
    typedef const volatile typename L::UnalignedPixels VolatilePixels;
    Block<Bytes> block;
    for (size_t k = 0; k < L::kParts; ++k)
        block.part[k] = *reinterpret_cast<VolatilePixels*>(at + k * L::kPixels);
    return block;
}

// A single pixel read once, for the same reason.
inline uint32_t loadPixelOnce(const uint32_t* at) { return *static_cast<const volatile uint32_t*>(at); }

template <size_t Bytes>
inline void storeBlock(uint32_t* at, const Block<Bytes>& block) {
    typedef Lanes<Bytes> L;
    for (size_t k = 0; k < L::kParts; ++k)
        *reinterpret_cast<typename L::UnalignedPixels*>(at + k * L::kPixels) = block.part[k];
}

inline void storeWord(uint8_t* at, uint16_t word) { memcpy(at, &word, sizeof word); }

// The lanes of a part folded (by f) into 16 bytes: plain vector operations on every target.
template <typename Part, typename Fold>
inline QuarterPixels toQuarter(Part lanes, Fold f) {
    if constexpr (sizeof(Part) == 32) {
        return f(__builtin_shufflevector(lanes, lanes, 0, 1, 2, 3),
                 __builtin_shufflevector(lanes, lanes, 4, 5, 6, 7));
    } else {
        return lanes;
    }
}

struct Or {
    template <typename T>
    T operator()(T a, T b) const { return a | b; }
};

// The reductions every block ends in: whether a part is all zero bits, and on x86 the lanes of a
// compare result as bits (bit j set where lane j is all ones). There each is one or two
// instructions (vptest, movmskps) that GCC 12 does not find from the folds of plain vector
// operations used elsewhere, which took six to eight. The AVX2 ones are inlined because the
// AVX2 passes are flattened.
#if defined(FB_X86_REDUCTIONS)
inline bool isZero(Lanes<16>::Pixels part) {
    __m128i equal = _mm_cmpeq_epi32(__m128i(part), _mm_setzero_si128());
    return _mm_movemask_epi8(equal) == 0xFFFF;
}
inline uint32_t laneBits(Lanes<16>::Pixels equal) {
    return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(__m128i(equal))));
}
#if defined(FB_DISPATCH_X86)
// By reference: Clang refuses a 32-byte vector passed by value between the AVX2 function and
// the helpers in between, which are built without AVX.
__attribute__((target("avx2"))) inline bool isZero(const Lanes<32>::Pixels& part) {
    return _mm256_testz_si256(__m256i(part), __m256i(part)) != 0;
}
__attribute__((target("avx2"))) inline uint32_t laneBits(const Lanes<32>::Pixels& equal) {
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(__m256i(equal))));
}
#endif
#elif defined(__aarch64__)
inline bool isZero(Lanes<16>::Pixels part) { return vmaxvq_u32(part) == 0; }
#else
inline bool allZero(QuarterPixels quarter) {
    EighthPixels eighth = __builtin_shufflevector(quarter, quarter, 0, 1) |
                          __builtin_shufflevector(quarter, quarter, 2, 3);
#if defined(__arm__)
    // Two 32-bit moves to core registers: GCC 12 took a 64-bit one through the stack.
    return (eighth[0] | eighth[1]) == 0;
#else
    uint64_t folded;
    memcpy(&folded, &eighth, sizeof folded);
    return folded == 0;
#endif
}

template <typename Part>
inline bool isZero(Part part) {
    return allZero(toQuarter(part, Or()));
}
#endif

template <size_t Bytes>
inline bool sameBlock(const Block<Bytes>& now, const Block<Bytes>& before) {
    typename Lanes<Bytes>::Pixels differences = now.part[0] ^ before.part[0];
    for (size_t k = 1; k < Lanes<Bytes>::kParts; ++k) differences |= now.part[k] ^ before.part[k];
    return isZero(differences);
}

// All ones in the lanes where the two parts hold the same pixel, 0 elsewhere: one compare on
// SSE2, AVX2 and NEON once a part is no wider than the registers (GCC 12 split a 32-byte ==
// into one scalar compare per lane on SSE2).
template <typename Pixels>
inline Pixels equalLanes(Pixels now, Pixels before) {
    return (Pixels)(now == before);
}

// Bit i set where pixel i of the block differs. Elsewhere than x86 each equal lane keeps its own
// bit, all are ORed and the lanes added up (one addv on aarch64).
template <size_t Bytes>
inline uint32_t changedLanes(const Block<Bytes>& now, const Block<Bytes>& before) {
    typedef Lanes<Bytes> L;
#if defined(FB_X86_REDUCTIONS)
    uint32_t equal = 0;
    for (size_t k = 0; k < L::kParts; ++k)
        equal |= laneBits(equalLanes(now.part[k], before.part[k])) << (k * L::kPixels);
#else
    typename L::Pixels bits;
    for (size_t j = 0; j < L::kPixels; ++j) bits[j] = 1u << j;
    typename L::Pixels lanes = equalLanes(now.part[0], before.part[0]) & bits;
    for (size_t k = 1; k < L::kParts; ++k)
        lanes |= equalLanes(now.part[k], before.part[k]) & (bits << uint32_t(k * L::kPixels));
    QuarterPixels quarter = toQuarter(lanes, Or());
#if defined(__aarch64__)
    uint32_t equal = vaddvq_u32(quarter);
#else
    EighthPixels eighth = __builtin_shufflevector(quarter, quarter, 0, 1) |
                          __builtin_shufflevector(quarter, quarter, 2, 3);
    uint32_t equal = eighth[0] | eighth[1];
#endif
#endif
    return ~equal & 0xFFFF;
}

// Whether every pixel of the block differs, that is no lane is equal: fewer steps than the whole
// lane mask (12-15% off the fully changed frames on an AMD EPYC).
template <size_t Bytes>
inline bool allDiffer(const Block<Bytes>& now, const Block<Bytes>& before) {
    typedef Lanes<Bytes> L;
    typename L::Pixels equal = equalLanes(now.part[0], before.part[0]);
    for (size_t k = 1; k < L::kParts; ++k) equal |= equalLanes(now.part[k], before.part[k]);
    return isZero(equal);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel halves are taken in little-endian order");

// The 5-6-5 words of two parts of pixels, worked out in 16-bit lanes: each pixel's low half holds
// green and blue, its high half red (and alpha, which the shift drops). Splitting the halves with
// one shuffle each took fewer instructions than converting in 32-bit lanes and narrowing after
// (NEON: one uzp1 and one uzp2).
[[maybe_unused]] inline Lanes<32>::Words toRgb565(Lanes<32>::Pixels first,
                                                  Lanes<32>::Pixels second) {
    typedef Lanes<32>::Words Words;
    Words low = (Words)first;
    Words high = (Words)second;
    Words greenBlue = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                              22, 24, 26, 28, 30);
    Words red = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25,
                                        27, 29, 31);
    return ((red << 8) & 0xF800) | ((greenBlue >> 5) & 0x07E0) | ((greenBlue >> 3) & 0x001F);
}

inline Lanes<16>::Words toRgb565(Lanes<16>::Pixels first, Lanes<16>::Pixels second) {
    typedef Lanes<16>::Words Words;
    Words low = (Words)first;
    Words high = (Words)second;
    Words greenBlue = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
    Words red = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15);
    return ((red << 8) & 0xF800) | ((greenBlue >> 5) & 0x07E0) | ((greenBlue >> 3) & 0x001F);
}

template <size_t Bytes>
struct BlockWords {
    typename Lanes<Bytes>::Words part[Lanes<Bytes>::kWordParts];
};

template <size_t Bytes>
inline BlockWords<Bytes> toRgb565(const Block<Bytes>& block) {
    BlockWords<Bytes> words;
    for (size_t k = 0; k < Lanes<Bytes>::kWordParts; ++k)
        words.part[k] = toRgb565(block.part[2 * k], block.part[2 * k + 1]);
    return words;
}

template <size_t Bytes>
inline void storeBlockWords(uint8_t* at, const BlockWords<Bytes>& words) {
    typedef Lanes<Bytes> L;
    for (size_t k = 0; k < L::kWordParts; ++k)
        *reinterpret_cast<typename L::UnalignedWords*>(at + k * Bytes) = words.part[k];
}

// Without a vector unit (32-bit ARM without NEON) a block's words are converted one pixel at a
// time and stored two per 32-bit store: GCC 12 lowered the 16-bit vector conversion to core
// registers by way of 16 byte stores to the stack. Counted by qemu per 320x240 update
// (scripts/arm/arm-insn-count.sh), fully changed frames took 1.25x the instructions of the ARMv7
// build that way, 0.53x this way. The pixels are the ones just kept in the last frame, never the
// Java array's. Only the core-register build calls it; the others see it in a discarded branch.
[[maybe_unused]] inline void storeBlockWordsInPairs(uint8_t* at, const uint32_t* kept) {
    for (size_t k = 0; k < kBlockPixels; k += 2) {
        uint32_t pair = uint32_t(fb::toRgb565(kept[k])) |
                        uint32_t(fb::toRgb565(kept[k + 1])) << 16;
        memcpy(at + 2 * k, &pair, sizeof pair);
    }
}

// A block with one or two changed pixels (lanes is never 0 here) has them converted and stored
// one by one, found through the bit mask. With more, the whole block is converted at once, and
// either each lane is tested in turn, when the block changed in the same lanes as the changed
// block before it (a pattern, which the branch predictor learns: every other pixel, the edge of
// a drawn area), or every lane is stored branch-free, the unchanged ones into a word of our own
// (lanes that follow no pattern, where every second lane test was mispredicted: a random half
// of the pixels took 3.1-3.4 ns a pixel, about 5x the branch-free time). On an AMD EPYC
// (bench/frame_bench.cpp) 2 was best for the 1% scattered case, and a loop over the two 3%
// slower than this straight code; on every other pixel the lane tests beat the branch-free
// stores 2.2x, a walk of the set bits 1.8x and one jump per four lanes by their pattern 1.2x.
// Device memory is never written where a pixel stayed the same, and words go lowest index first.
// kept is the block in the last frame, already holding now: single words are converted from
// there, never from the Java array, which may have changed since.
template <size_t Bytes, bool VectorUnit = true>
inline void writeChangedWords(const Block<Bytes>& now, const uint32_t* kept, uint32_t lanes,
                              uint32_t lanesBefore, uint8_t* words) {
    typedef Lanes<Bytes> L;
    uint32_t rest = lanes & (lanes - 1);
    if ((rest & (rest - 1)) == 0) {
        // One or two: the lowest, then the other if there is one, without a loop.
        unsigned first = unsigned(__builtin_ctz(lanes));
        storeWord(words + 2 * first, fb::toRgb565(kept[first]));
        if (rest != 0) {
            unsigned second = unsigned(__builtin_ctz(rest));
            storeWord(words + 2 * second, fb::toRgb565(kept[second]));
        }
        return;
    }
    if constexpr (!VectorUnit) {
        // In core registers each changed lane is converted where it is stored, as in
        // storeBlockWordsInPairs (every other pixel: 0.47x the ARMv7 build's instructions,
        // against 1.06x with the vector conversion).
        if (__builtin_expect(lanes == lanesBefore, 1)) {
            for (size_t i = 0; i < kBlockPixels; ++i)
                if ((lanes >> i) & 1) storeWord(words + 2 * i, fb::toRgb565(kept[i]));
        } else {
            uint16_t discarded;
            for (size_t i = 0; i < kBlockPixels; ++i) {
                uint8_t* to = ((lanes >> i) & 1) ? words + 2 * i
                                                 : reinterpret_cast<uint8_t*>(&discarded);
                storeWord(to, fb::toRgb565(kept[i]));
            }
        }
        return;
    }
    BlockWords<Bytes> converted = toRgb565(now);
    if (__builtin_expect(lanes == lanesBefore, 1)) {
        for (size_t k = 0; k < L::kWordParts; ++k) {
            for (size_t j = 0; j < L::kWords; ++j) {
                size_t i = k * L::kWords + j;
                if ((lanes >> i) & 1) storeWord(words + 2 * i, converted.part[k][j]);
            }
        }
        return;
    }
    uint16_t discarded;
    for (size_t k = 0; k < L::kWordParts; ++k) {
        for (size_t j = 0; j < L::kWords; ++j) {
            size_t i = k * L::kWords + j;
            uint8_t* to = ((lanes >> i) & 1) ? words + 2 * i : reinterpret_cast<uint8_t*>(&discarded);
            storeWord(to, converted.part[k][j]);
        }
    }
}

// Keeps and writes the fully changed block now at first and the ones after it, as long as they
// too changed in every pixel (a redrawn or scrolled screen); returns the start of the last one.
// Each block is read once: the read that is tested is the one kept and converted. A loop of its
// own keeps the conversion's constants in registers: inside the general block loop GCC 12
// rebuilt them for every block.
template <size_t Bytes, bool VectorUnit>
inline size_t keepAndWriteChangedRun(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                     size_t first, size_t count, Block<Bytes> now) {
    for (size_t i = first;; i += kBlockPixels) {
        storeBlock(last + i, now);
        if constexpr (VectorUnit) {
            storeBlockWords(words + 2 * i, toRgb565(now));
        } else {
            storeBlockWordsInPairs(words + 2 * i, last + i);
        }
        size_t next = i + kBlockPixels;
        if (next + kBlockPixels > count) return i;
        now = loadBlockOnce<Bytes>(pixels + next);
        if (!allDiffer(now, loadBlock<Bytes>(last + next))) return i;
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
        uint32_t pixel = loadPixelOnce(pixels + i);
        if (last[i] != pixel) {
            last[i] = pixel;
            storeWord(words + 2 * i, fb::toRgb565(pixel));
            changed = true;
        }
    }
    return changed;
}

// The passes are inlined whole into each build of them below, so every helper is compiled for
// that build's vector unit.
#define FB_PASS_BODY inline __attribute__((always_inline))

// The last frame is ours: a changed block is copied whole, unchanged lanes get their own value.
template <size_t Bytes>
FB_PASS_BODY bool keepChangesWith(uint32_t* last, const uint32_t* pixels, size_t count) {
    bool changed = false;
    size_t i = 0;
    for (; i + kBlockPixels <= count; i += kBlockPixels) {
        Block<Bytes> now = loadBlock<Bytes>(pixels + i);
        if (sameBlock(now, loadBlock<Bytes>(last + i))) continue;
        storeBlock(last + i, now);
        changed = true;
    }
    return keepChangesScalar(last + i, pixels + i, count - i) || changed;
}

template <size_t Bytes, bool VectorUnit = true>
FB_PASS_BODY bool keepAndWriteChangesWith(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                          size_t count) {
    bool changed = false;
    uint32_t lanesBefore = 0;  // the lanes of the last partly changed block
    size_t i = 0;
    while (i + kBlockPixels <= count) {
        // Most blocks of most frames are unchanged: one test each, holding nothing across to
        // the changed path (GCC 12 kept the last block's pixels on the stack for 32-bit NEON
        // otherwise).
        if (sameBlock(loadBlock<Bytes>(pixels + i), loadBlock<Bytes>(last + i))) {
            i += kBlockPixels;
            continue;
        }
        changed = true;
        // Changed blocks one after the other (a drawn area, a dense change) go on here, with one
        // lane mask per block and no separate equality test; the first unchanged one goes back.
        do {
            Block<Bytes> now = loadBlockOnce<Bytes>(pixels + i);
            Block<Bytes> before = loadBlock<Bytes>(last + i);
            uint32_t lanes = changedLanes(now, before);
            if (lanes == 0) {
                i += kBlockPixels;
                break;
            }
            if (lanes == 0xFFFF) {
                i = keepAndWriteChangedRun<Bytes, VectorUnit>(last, pixels, words, i, count, now);
            } else {
                storeBlock(last + i, now);
                writeChangedWords<Bytes, VectorUnit>(now, last + i, lanes, lanesBefore,
                                                     words + 2 * i);
                lanesBefore = lanes;
            }
            i += kBlockPixels;
        } while (i + kBlockPixels <= count);
    }
    return keepAndWriteChangesScalar(last + i, pixels + i, words + 2 * i, count - i) || changed;
}

typedef bool KeepPass(uint32_t* last, const uint32_t* pixels, size_t count);
typedef bool WritePass(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);

// The baseline build: 16-byte vectors, which every x86-64 (SSE2) and every NEON unit has, and
// which GCC lowers to core registers where there is none.
bool keepChangesBase(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesWith<16>(last, pixels, count);
}
#if defined(__arm__) && !defined(__ARM_NEON)
constexpr bool kBaseHasVectorUnit = false;
#else
constexpr bool kBaseHasVectorUnit = true;
#endif

bool keepAndWriteChangesBase(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
    return keepAndWriteChangesWith<16, kBaseHasVectorUnit>(last, pixels, words, count);
}

#if defined(FB_DISPATCH_X86)
// Flattened: the AVX2 reductions can only be inlined into an AVX2 function, and the helpers
// between them and this one are not; GCC 12 left them as calls otherwise.
#define FB_AVX2_PASS __attribute__((target("avx2"), flatten))
FB_AVX2_PASS bool keepChangesWide(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesWith<32>(last, pixels, count);
}
FB_AVX2_PASS bool keepAndWriteChangesWide(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                          size_t count) {
    return keepAndWriteChangesWith<32>(last, pixels, words, count);
}
#elif defined(FB_DISPATCH_ARM_NEON)
__attribute__((target("fpu=neon"))) bool keepChangesWide(uint32_t* last, const uint32_t* pixels,
                                                         size_t count) {
    return keepChangesWith<16>(last, pixels, count);
}
__attribute__((target("fpu=neon"))) bool keepAndWriteChangesWide(uint32_t* last,
                                                                 const uint32_t* pixels,
                                                                 uint8_t* words, size_t count) {
    return keepAndWriteChangesWith<16>(last, pixels, words, count);
}
// The kernel's hardware capabilities, which glibc hands to every ifunc resolver on 32-bit ARM.
#ifndef HWCAP_ARM_NEON
#define HWCAP_ARM_NEON (1 << 12)
#endif
#endif

}  // namespace
}  // namespace fb

#if defined(FB_DISPATCH_X86) || defined(FB_DISPATCH_ARM_NEON)
// The resolvers: called once by the dynamic loader, they return the build to bind. External
// linkage because Clang 14 binds an ifunc only to such a resolver; hidden, so never exported. A
// section of their own: GNU as rejected a 32-bit ARM tail call to an ifunc whose resolver sat
// in the caller's section ("branch out of range") instead of leaving it to the linker.
// Never instrumented: they run while the dynamic loader relocates, before any sanitizer runtime
// is ready (an instrumented one crashed every AddressSanitizer build at start-up).
#define FB_NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#define FB_RESOLVER                                                                      \
    extern "C" FB_NOT_INSTRUMENTED __attribute__((visibility("hidden"),                  \
                                                  section(".text.fb_resolvers")))
#if defined(FB_DISPATCH_X86)
// __builtin_cpu_init first: resolvers run before the constructor that would call it.
FB_RESOLVER fb::KeepPass* fb_resolve_keep_changes() {
    if (fb::avx512Usable()) return fb::keepChangesAvx512;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? fb::keepChangesWide : fb::keepChangesBase;
}
FB_RESOLVER fb::WritePass* fb_resolve_keep_and_write_changes() {
    if (fb::avx512Usable()) return fb::keepAndWriteChangesAvx512;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? fb::keepAndWriteChangesWide
                                          : fb::keepAndWriteChangesBase;
}
#else
FB_RESOLVER fb::KeepPass* fb_resolve_keep_changes(unsigned long hwcap) {
    return (hwcap & HWCAP_ARM_NEON) ? fb::keepChangesWide : fb::keepChangesBase;
}
FB_RESOLVER fb::WritePass* fb_resolve_keep_and_write_changes(unsigned long hwcap) {
    return (hwcap & HWCAP_ARM_NEON) ? fb::keepAndWriteChangesWide : fb::keepAndWriteChangesBase;
}
#endif

namespace fb {
__attribute__((visibility("hidden"))) bool keepChanges(uint32_t* last, const uint32_t* pixels,
                                                       size_t count)
    __attribute__((ifunc("fb_resolve_keep_changes")));
__attribute__((visibility("hidden"))) bool keepAndWriteChanges(uint32_t* last,
                                                               const uint32_t* pixels,
                                                               uint8_t* words, size_t count)
    __attribute__((ifunc("fb_resolve_keep_and_write_changes")));
namespace {
#else
namespace fb {
namespace {
bool keepChanges(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesBase(last, pixels, count);
}
bool keepAndWriteChanges(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
    return keepAndWriteChangesBase(last, pixels, words, count);
}
#endif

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

inline bool updateFrameWith(DeviceRecord& record, const uint32_t* pixels, size_t count,
                            KeepPass* keep, WritePass* keepAndWrite) {
    if (!handlesDepth(record)) {
        fprintf(stderr, "FrameBuffer depth %d not supported, use 16 !\n", record.bitsPerPixel);
        return false;
    }
    if (record.bitsPerPixel == 0) {
        return keep(record.lastFrame, pixels, std::min(count, framePixels(record)));
    }
    return updateFrame16(record, pixels, count, keepAndWrite);
}

}  // namespace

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
    return updateFrameWith(record, pixels, count, keepChangesBase, keepAndWriteChangesBase);
}

#if defined(FB_DISPATCH_X86)
namespace {
bool updateFrameAvx512(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, keepChangesAvx512, keepAndWriteChangesAvx512);
}
}  // namespace
#endif

FrameUpdate avx512FrameUpdate() {
#if defined(FB_DISPATCH_X86)
    return avx512Usable() ? updateFrameAvx512 : nullptr;
#else
    return nullptr;
#endif
}

// The resolver asked again, with what the loader gave it: it chooses by the processor alone.
const char* boundFramePass() {
#if defined(FB_DISPATCH_X86)
    WritePass* bound = fb_resolve_keep_and_write_changes();
    if (bound == keepAndWriteChangesAvx512) return "AVX-512";
    return bound == keepAndWriteChangesWide ? "AVX2" : "SSE2";
#elif defined(FB_DISPATCH_ARM_NEON)
    return fb_resolve_keep_and_write_changes(getauxval(AT_HWCAP)) == keepAndWriteChangesWide
               ? "NEON"
               : "core registers";
#elif defined(__aarch64__)
    return "NEON (aarch64)";
#else
    return "baseline";
#endif
}

}  // namespace fb
