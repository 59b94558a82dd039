#pragma once

// The portable frame pass: blocks of kBlockPixels held as parts of GCC/Clang vectors, written
// once as templates and instantiated by each build unit (frame_sse2.cpp, frame_avx2.cpp,
// frame_neon.cpp, frame_arm_core.cpp, frame_aarch64.cpp, frame_portable.cpp) for its own vector
// unit. A unit describes that unit to the templates in a struct:
//
//   struct Unit {
//       static constexpr size_t kBytes;              // the width of one part: its registers'
//       static constexpr bool kConvertsInVectors;    // false: words converted in core registers
//       static bool isZero(Lanes<kBytes>::Pixels part);
//       static uint32_t equalBits(const Block<kBytes>& now, const Block<kBytes>& before);
//   };                                               // bit i set where pixel i is the same
//
// Everything here has internal linkage: each unit is compiled with its own target flags, and a
// shared inline copy that the linker picked from the AVX2 unit would run on a processor without
// AVX2 from the SSE2 build.
//
// A unit's build is then FB_FRAME_PASS(Unit, attributes), at the end of this file.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/frame.h"
#include "frame/frame_builds.h"
#include "frame/frame_damage.h"
#include "frame/pixel_format.h"

namespace fb {
namespace {

// A part no wider than the vector registers: a vector type wider than the unit's registers has
// none to live in, and the compiler moves it through the stack.
template <size_t Bytes>
struct Lanes {
    typedef uint32_t Pixels __attribute__((vector_size(Bytes)));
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

// The lanes of a part folded by OR into 16 bytes: plain vector operations on every target.
template <typename Part>
inline QuarterPixels orToQuarter(Part lanes) {
    if constexpr (sizeof(Part) == 32) {
        return __builtin_shufflevector(lanes, lanes, 0, 1, 2, 3) |
               __builtin_shufflevector(lanes, lanes, 4, 5, 6, 7);
    } else {
        return lanes;
    }
}

// The four lanes of a quarter ORed into one in plain vector operations, for units without a
// reduction instruction. Two 32-bit lanes at the end, not one 64-bit lane: 32-bit ARM's core
// registers are 32 bits wide, and a 64-bit lane reaches them through the stack.
inline uint32_t orOfLanes(QuarterPixels quarter) {
    EighthPixels eighth = __builtin_shufflevector(quarter, quarter, 0, 1) |
                          __builtin_shufflevector(quarter, quarter, 2, 3);
    return eighth[0] | eighth[1];
}

// Each equal lane keeps its own bit, all are ORed and the lanes folded into one word by
// foldLanes (an OR, or one addv on aarch64), for units without a lane-mask instruction.
template <size_t Bytes, typename FoldLanes>
inline uint32_t equalBitsByFolding(const Block<Bytes>& now, const Block<Bytes>& before,
                                   FoldLanes foldLanes) {
    typedef Lanes<Bytes> L;
    typename L::Pixels bits;
    for (size_t j = 0; j < L::kPixels; ++j) bits[j] = 1u << j;
    typename L::Pixels lanes = typename L::Pixels(now.part[0] == before.part[0]) & bits;
    for (size_t k = 1; k < L::kParts; ++k)
        lanes |= typename L::Pixels(now.part[k] == before.part[k]) & (bits << uint32_t(k * L::kPixels));
    return foldLanes(orToQuarter(lanes));
}

// Each part's compare result as bits (bit j set where lane j is all ones) by laneBits, one
// instruction (movmskps) on x86.
template <size_t Bytes, typename LaneBits>
inline uint32_t equalBitsByMask(const Block<Bytes>& now, const Block<Bytes>& before,
                                LaneBits laneBits) {
    typedef Lanes<Bytes> L;
    uint32_t equal = 0;
    for (size_t k = 0; k < L::kParts; ++k)
        equal |= laneBits(typename L::Pixels(now.part[k] == before.part[k])) << (k * L::kPixels);
    return equal;
}

template <typename Unit>
inline bool sameBlock(const Block<Unit::kBytes>& now, const Block<Unit::kBytes>& before) {
    typename Lanes<Unit::kBytes>::Pixels differences = now.part[0] ^ before.part[0];
    for (size_t k = 1; k < Lanes<Unit::kBytes>::kParts; ++k) differences |= now.part[k] ^ before.part[k];
    return Unit::isZero(differences);
}

// Bit i set where pixel i of the block differs.
template <typename Unit>
inline uint32_t changedBits(const Block<Unit::kBytes>& now, const Block<Unit::kBytes>& before) {
    return ~Unit::equalBits(now, before) & 0xFFFF;
}

// Whether every pixel of the block differs, that is no lane is equal: fewer steps than the whole
// lane mask.
template <typename Unit>
inline bool allDiffer(const Block<Unit::kBytes>& now, const Block<Unit::kBytes>& before) {
    typedef Lanes<Unit::kBytes> L;
    typename L::Pixels equal = typename L::Pixels(now.part[0] == before.part[0]);
    for (size_t k = 1; k < L::kParts; ++k) equal |= typename L::Pixels(now.part[k] == before.part[k]);
    return Unit::isZero(equal);
}

template <size_t Bytes>
struct BlockWords {
    typename Lanes<Bytes>::Words part[Lanes<Bytes>::kWordParts];
};

template <size_t Bytes>
inline BlockWords<Bytes> wordsOfBlock(const Block<Bytes>& block) {
    BlockWords<Bytes> words;
    for (size_t k = 0; k < Lanes<Bytes>::kWordParts; ++k)
        words.part[k] = Rgb565::wordsOf<typename Lanes<Bytes>::Words>(block.part[2 * k],
                                                                       block.part[2 * k + 1]);
    return words;
}

template <size_t Bytes>
inline void storeBlockWords(uint8_t* at, const BlockWords<Bytes>& words) {
    typedef Lanes<Bytes> L;
    for (size_t k = 0; k < L::kWordParts; ++k)
        *reinterpret_cast<typename L::UnalignedWords*>(at + k * Bytes) = words.part[k];
}

// Without a vector unit a block's words are converted one pixel at a time and stored two per
// 32-bit store: the 16-bit vector conversion has no registers to live in there and goes through
// the stack (docs/performance.md counts the instructions). The pixels are the ones just kept in
// the last frame, never the Java array's.
inline void storeBlockWordsInPairs(uint8_t* at, const uint32_t* kept) {
    for (size_t k = 0; k < kBlockPixels; k += 2) {
        uint32_t pair = uint32_t(Rgb565::word(kept[k])) | uint32_t(Rgb565::word(kept[k + 1])) << 16;
        memcpy(at + 2 * k, &pair, sizeof pair);
    }
}

// A block with one or two changed pixels (lanes is never 0 here) has them converted and stored
// one by one, found through the bit mask. With more, the whole block is converted at once, and
// either each lane is tested in turn, when the block changed in the same lanes as the changed
// block before it (a pattern, which the branch predictor learns: every other pixel, the edge of
// a drawn area), or every lane is stored branch-free, the unchanged ones into a word of our own
// (lanes that follow no pattern, where every second lane test would be mispredicted). The
// choices are measured in docs/performance.md. Device memory is never written where a pixel
// stayed the same, and words go lowest index first. kept is the block in the last frame,
// already holding now: single words are converted from there, never from the Java array, which
// may have changed since.
template <typename Unit>
inline void writeChangedWords(const Block<Unit::kBytes>& now, const uint32_t* kept, uint32_t lanes,
                              uint32_t lanesBefore, uint8_t* words) {
    typedef Lanes<Unit::kBytes> L;
    uint32_t rest = lanes & (lanes - 1);
    if ((rest & (rest - 1)) == 0) {
        // One or two: the lowest, then the other if there is one, without a loop.
        unsigned first = unsigned(__builtin_ctz(lanes));
        storeWord(words + 2 * first, Rgb565::word(kept[first]));
        if (rest != 0) {
            unsigned second = unsigned(__builtin_ctz(rest));
            storeWord(words + 2 * second, Rgb565::word(kept[second]));
        }
        return;
    }
    if constexpr (!Unit::kConvertsInVectors) {
        // In core registers each changed lane is converted where it is stored, as in
        // storeBlockWordsInPairs.
        if (__builtin_expect(lanes == lanesBefore, 1)) {
            for (size_t i = 0; i < kBlockPixels; ++i)
                if ((lanes >> i) & 1) storeWord(words + 2 * i, Rgb565::word(kept[i]));
        } else {
            uint16_t discarded;
            for (size_t i = 0; i < kBlockPixels; ++i) {
                uint8_t* to = ((lanes >> i) & 1) ? words + 2 * i
                                                 : reinterpret_cast<uint8_t*>(&discarded);
                storeWord(to, Rgb565::word(kept[i]));
            }
        }
        return;
    } else {
        BlockWords<Unit::kBytes> converted = wordsOfBlock(now);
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
}

// Keeps and writes the fully changed block now at first and the ones after it, as long as they
// too changed in every pixel (a redrawn or scrolled screen); returns the start of the last one.
// Each block is read once: the read that is tested is the one kept and converted. A loop of its
// own, so that the conversion's constants are set up once per run and stay in registers, rather
// than competing with the general block loop's values for every block.
template <typename Unit, typename Tracker>
inline size_t keepAndWriteChangedRun(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                     size_t first, size_t count, Block<Unit::kBytes> now,
                                     Tracker& damage) {
    for (size_t i = first;; i += kBlockPixels) {
        storeBlock(last + i, now);
        if constexpr (Unit::kConvertsInVectors) {
            storeBlockWords(words + 2 * i, wordsOfBlock(now));
        } else {
            storeBlockWordsInPairs(words + 2 * i, last + i);
        }
        size_t next = i + kBlockPixels;
        if (next + kBlockPixels > count) {
            damage.noteRun(first, next);
            return i;
        }
        now = loadBlockOnce<Unit::kBytes>(pixels + next);
        if (!allDiffer<Unit>(now, loadBlock<Unit::kBytes>(last + next))) {
            damage.noteRun(first, next);
            return i;
        }
    }
}

inline bool keepChangesScalar(uint32_t* last, const uint32_t* pixels, size_t count) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        if (last[i] != pixels[i]) {
            last[i] = pixels[i];
            changed = true;
        }
    }
    return changed;
}

template <typename Tracker>
inline bool keepAndWriteChangesScalar(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                      size_t count, Tracker& damage, size_t at) {
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        uint32_t pixel = loadPixelOnce(pixels + i);
        if (last[i] != pixel) {
            last[i] = pixel;
            storeWord(words + 2 * i, Rgb565::word(pixel));
            damage.note(at + i, 1);
            changed = true;
        }
    }
    return changed;
}

inline bool keepAndWriteChangesScalar(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                      size_t count) {
    NoDamage none;
    return keepAndWriteChangesScalar(last, pixels, words, count, none, 0);
}

// The passes are inlined whole into each build's entry points, so that the helpers they call
// are compiled into one function for that build's registers.
#define FB_PASS_BODY inline __attribute__((always_inline))

// The last frame is ours: a changed block is copied whole, unchanged lanes get their own value.
template <typename Unit>
FB_PASS_BODY bool keepChangesWith(uint32_t* last, const uint32_t* pixels, size_t count) {
    bool changed = false;
    size_t i = 0;
    for (; i + kBlockPixels <= count; i += kBlockPixels) {
        Block<Unit::kBytes> now = loadBlock<Unit::kBytes>(pixels + i);
        if (sameBlock<Unit>(now, loadBlock<Unit::kBytes>(last + i))) continue;
        storeBlock(last + i, now);
        changed = true;
    }
    return keepChangesScalar(last + i, pixels + i, count - i) || changed;
}

template <typename Unit, typename Tracker = NoDamage>
FB_PASS_BODY bool keepAndWriteChangesWith(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                          size_t count, Tracker&& damage = Tracker()) {
    constexpr size_t kBytes = Unit::kBytes;
    bool changed = false;
    uint32_t lanesBefore = 0;  // the lanes of the last partly changed block
    size_t i = 0;
    while (i + kBlockPixels <= count) {
        // Most blocks of most frames are unchanged: one test each, holding nothing across to
        // the changed path, which loads the block again: a block held across would take
        // registers that 32-bit NEON has too few of for the changed path.
        if (sameBlock<Unit>(loadBlock<kBytes>(pixels + i), loadBlock<kBytes>(last + i))) {
            i += kBlockPixels;
            continue;
        }
        changed = true;
        // Changed blocks one after the other (a drawn area, a dense change) go on here, with one
        // lane mask per block and no separate equality test; the first unchanged one goes back.
        do {
            Block<kBytes> now = loadBlockOnce<kBytes>(pixels + i);
            Block<kBytes> before = loadBlock<kBytes>(last + i);
            uint32_t lanes = changedBits<Unit>(now, before);
            if (lanes == 0) {
                i += kBlockPixels;
                break;
            }
            if (lanes == 0xFFFF) {
                i = keepAndWriteChangedRun<Unit>(last, pixels, words, i, count, now, damage);
            } else {
                storeBlock(last + i, now);
                damage.note(i, lanes);
                writeChangedWords<Unit>(now, last + i, lanes, lanesBefore, words + 2 * i);
                lanesBefore = lanes;
            }
            i += kBlockPixels;
        } while (i + kBlockPixels <= count);
    }
    return keepAndWriteChangesScalar(last + i, pixels + i, words + 2 * i, count - i, damage, i) ||
           changed;
}

}  // namespace
}  // namespace fb

// A unit's build: its three entry points, the pass inlined whole into each, named after the unit
// as frame_builds.h declares them (keepChangesSse2, keepAndWriteChangesSse2,
// keepAndWriteDamageSse2); attributes go on each (a target, for NEON). A unit whose parts are wider than 16 bytes takes the pixels before the Java array's
// next 64-byte boundary one by one first (pixelsToLineEnd), so that its parts never cross a
// cache line.
#define FB_FRAME_PASS(Unit, attributes)                                                    \
    namespace fb {                                                                                \
    attributes bool keepChanges##Unit(uint32_t* last, const uint32_t* pixels, size_t count) {     \
        if constexpr (Unit::kBytes > 16) {                                                        \
            size_t head = pixelsToLineEnd(pixels, count);                                         \
            bool changed = keepChangesScalar(last, pixels, head);                                 \
            return keepChangesWith<Unit>(last + head, pixels + head, count - head) || changed;    \
        } else {                                                                                  \
            return keepChangesWith<Unit>(last, pixels, count);                                    \
        }                                                                                         \
    }                                                                                             \
    attributes bool keepAndWriteChanges##Unit(uint32_t* last, const uint32_t* pixels,             \
                                              uint8_t* words, size_t count) {                     \
        if constexpr (Unit::kBytes > 16) {                                                        \
            size_t head = pixelsToLineEnd(pixels, count);                                         \
            bool changed = keepAndWriteChangesScalar(last, pixels, words, head);                  \
            return keepAndWriteChangesWith<Unit>(last + head, pixels + head, words + 2 * head,    \
                                                 count - head) ||                                 \
                   changed;                                                                       \
        } else {                                                                                  \
            return keepAndWriteChangesWith<Unit>(last, pixels, words, count);                     \
        }                                                                                         \
    }                                                                                             \
    attributes bool keepAndWriteDamage##Unit(uint32_t* last, const uint32_t* pixels,              \
                                             uint8_t* words, size_t count, Damage& damage) {      \
        size_t before = damage.rowLastEnd;                                                        \
        if constexpr (Unit::kBytes > 16) {                                                        \
            size_t head = pixelsToLineEnd(pixels, count);                                         \
            NotedDamage noted{damage};                                                            \
            keepAndWriteChangesScalar(last, pixels, words, head, noted, 0);                       \
            /* The blocks' first pixel lies head pixels further into the frame. */                \
            damage.offset += head;                                                                \
            keepAndWriteChangesWith<Unit>(last + head, pixels + head, words + 2 * head,           \
                                          count - head, noted);                                   \
            damage.offset -= head;                                                                \
        } else {                                                                                  \
            keepAndWriteChangesWith<Unit>(last, pixels, words, count, NotedDamage{damage});       \
        }                                                                                         \
        return notedSince(damage, before);                                                        \
    }                                                                                             \
    }
