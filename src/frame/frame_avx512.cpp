// The AVX-512 build of the frame pass (F, BW and VL; compiled for them alone, src/CMakeLists.txt),
// bound where the processor has them and the operating system saves their registers.
//
// One block is 16 pixels, one 64-byte cache line, held in one 512-bit register: one compare
// gives the changed lanes as a 16-bit opmask, one conversion turns the block into its 16 words
// and one masked 16-bit store (vmovdqu16 with that mask) writes exactly the changed ones; the
// others are not written, architecturally (no fault, no access), so device memory sees only
// changed pixels at any pattern of change, without a branch per lane.
//
// 512-bit registers rather than two 256-bit halves: the loop is bound by its instruction count
// in the cache, and the compare into a mask register runs on one port on Intel at either width.

#include <immintrin.h>

#include "frame/frame_builds.h"
#include "frame/frame_damage.h"

// The helpers are inlined into the two passes, so the masks and blocks stay in registers.
#define FB_INLINE inline __attribute__((always_inline))

namespace fb {
namespace {

// What the plain pass notes of its changes: nothing.
struct NoDamage {
    void note(size_t, uint32_t) {}
    void noteRun(size_t, size_t) {}
};


// Any tracker's notes shifted by pixels: the part block after the whole ones.
template <typename Tracker>
struct ShiftedBy {
    Tracker& inner;
    size_t by;
    FB_INLINE void note(size_t at, uint32_t lanes) { inner.note(at + by, lanes); }
    FB_INLINE void noteRun(size_t begin, size_t end) { inner.noteRun(begin + by, end + by); }
};

// The bit masks of the conversion.
struct FieldMasks {
    __m512i red;   // bits 11-15
    __m512i blue;  // bits 0-4
};

FB_INLINE FieldMasks fieldMasks() {
    return {_mm512_set1_epi32(0xF800), _mm512_set1_epi32(0x001F)};
}

// The 5-6-5 words of a block, worked out in 32-bit lanes, where each field is taken from the
// pixel shifted into its place by a bit select (vpternlogd 0xE2: where the second operand has a
// bit set, the first's bit, else the third's; the masks are not the first operand, which the
// instruction overwrites), then narrowed by vpmovdw, which keeps each lane's low half. The
// zero-masked forms of the narrowing and the shifts because the unmasked intrinsics trip GCC
// 12's -Wmaybe-uninitialized inside its own header.
FB_INLINE __m256i toRgb565Avx512(__m512i pixels, const FieldMasks& masks) {
    constexpr __mmask16 kAll = 0xFFFF;
    __m512i redGreen = _mm512_ternarylogic_epi32(_mm512_maskz_srli_epi32(kAll, pixels, 8), masks.red,
                                                 _mm512_maskz_srli_epi32(kAll, pixels, 5), 0xE2);
    __m512i words = _mm512_ternarylogic_epi32(_mm512_maskz_srli_epi32(kAll, pixels, 3), masks.blue,
                                              redGreen, 0xE2);
    __m256i narrowed = _mm512_maskz_cvtepi32_epi16(kAll, words);
    // The narrowing stays in a register: fused with the masked store that follows, GCC 12 made
    // it one vpmovdw to memory, which AMD Zen 4 runs as microcode.
    __asm__("" : "+v"(narrowed));
    return narrowed;
}

// A block of the Java array, read exactly once: other Java threads may draw into the array while
// it is pinned, and the register tested must be the one kept and converted. The empty asm makes
// the value opaque, so the compiler cannot read the memory again in place of the register (as an
// operand of a later instruction, say).
FB_INLINE __m512i loadOnce(const uint32_t* at) {
    __m512i pixels = _mm512_loadu_si512(at);
    __asm__("" : "+v"(pixels));
    return pixels;
}

FB_INLINE __m512i loadOnce(const uint32_t* at, __mmask16 lanes) {
    __m512i pixels = _mm512_maskz_loadu_epi32(lanes, at);
    __asm__("" : "+v"(pixels));
    return pixels;
}

// The lanes of a part block that must be kept (and written): where the new pixel differs, among
// the lanes the block covers.
FB_INLINE __mmask16 changedLanesAmong(__m512i now, const uint32_t* last, __mmask16 covered) {
    return _mm512_mask_cmpneq_epi32_mask(covered, now, _mm512_maskz_loadu_epi32(covered, last));
}

// The last frame keeps exactly the register that was converted: the array is read once per
// block, so the words in device memory are the 5-6-5 form of what last holds even while
// another thread draws into the array.
FB_INLINE void keepAndWrite(uint32_t* last, uint8_t* words, __m512i now, __mmask16 lanes,
                         const FieldMasks& masks) {
    if (lanes == 0xFFFF) {
        _mm512_storeu_si512(last, now);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), toRgb565Avx512(now, masks));
        return;
    }
    _mm512_mask_storeu_epi32(last, lanes, now);
    _mm256_mask_storeu_epi16(words, lanes, toRgb565Avx512(now, masks));
}

// Keeps and writes the changed block at first (its pixels now, its changed lanes) and the ones
// after it as long as they change too (a drawn area, a dense or scattered change: any pattern
// costs the same, as the stores are masked); returns the start of the last block it looked at,
// the unchanged one that ended the run or the last whole block. A loop of its own keeps the
// conversion's masks in registers: in the skip loop GCC 12 rebuilt them for every block.
template <typename Tracker>
FB_INLINE size_t keepAndWriteRun(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t first,
                                 size_t count, __m512i now, __mmask16 lanes, Tracker& damage) {
    const FieldMasks masks = fieldMasks();
    // Blocks changed in every lane (a redrawn or scrolled screen) are noted as one stretch, when
    // a part block or the end comes: rows end inside it at no cost. The plain pass notes
    // nothing, and the compiler drops the bookkeeping.
    size_t wholeBegin = first, wholeEnd = first;
    for (size_t i = first;; i += kBlockPixels) {
        if (lanes == 0xFFFF) {
            wholeEnd = i + kBlockPixels;
        } else {
            if (wholeEnd > wholeBegin) damage.noteRun(wholeBegin, wholeEnd);
            damage.note(i, lanes);
            wholeBegin = wholeEnd = i + kBlockPixels;
        }
        keepAndWrite(last + i, words + 2 * i, now, lanes, masks);
        size_t next = i + kBlockPixels;
        if (next + kBlockPixels > count) {
            if (wholeEnd > wholeBegin) damage.noteRun(wholeBegin, wholeEnd);
            return i;
        }
        now = loadOnce(pixels + next);
        lanes = _mm512_cmpneq_epi32_mask(now, _mm512_loadu_si512(last + next));
        if (lanes == 0) {
            if (wholeEnd > wholeBegin) damage.noteRun(wholeBegin, wholeEnd);
            return next;
        }
    }
}

// The lanes of a block that lie below count, for a part block (masked loads do not touch, nor
// fault on, the lanes they leave out).
FB_INLINE __mmask16 firstLanes(size_t count) { return __mmask16((1u << count) - 1); }

// The pixels from at to the next 64-byte boundary, at most count: the part block in front of
// the whole ones, so that every whole block of the Java array is one cache line (and the last
// frame's, where it starts at the same offset): a 64-byte load across two lines costs both, and
// a JVM's large int[] starts 16 or 24 bytes past a line.
FB_INLINE size_t pixelsToLineEnd(const uint32_t* at, size_t count) {
    size_t pixels = ((0 - reinterpret_cast<uintptr_t>(at)) & 63) / sizeof *at;
    return pixels < count ? pixels : count;
}

FB_INLINE bool keepChangesOfPart(uint32_t* last, const uint32_t* pixels, size_t count) {
    __mmask16 covered = firstLanes(count);
    __m512i now = loadOnce(pixels, covered);
    __mmask16 lanes = changedLanesAmong(now, last, covered);
    _mm512_mask_storeu_epi32(last, lanes, now);
    return lanes != 0;
}

template <typename Tracker>
FB_INLINE bool keepAndWriteChangesOfPart(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                         size_t count, Tracker&& damage) {
    __mmask16 covered = firstLanes(count);
    __m512i now = loadOnce(pixels, covered);
    __mmask16 lanes = changedLanesAmong(now, last, covered);
    if (lanes == 0) return false;
    damage.note(0, lanes);
    keepAndWrite(last, words, now, lanes, fieldMasks());
    return true;
}

// The whole blocks from pixels on, then the part block after them.
FB_INLINE bool keepChangesOfBlocks(uint32_t* last, const uint32_t* pixels, size_t count) {
    __mmask16 changed = 0;
    size_t i = 0;
    for (; i + kBlockPixels <= count; i += kBlockPixels) {
        __m512i now = loadOnce(pixels + i);
        __mmask16 lanes = _mm512_cmpneq_epi32_mask(now, _mm512_loadu_si512(last + i));
        if (__builtin_expect(lanes == 0, 1)) continue;
        _mm512_storeu_si512(last + i, now);
        changed |= lanes;
    }
    if (i < count && keepChangesOfPart(last + i, pixels + i, count - i)) return true;
    return changed != 0;
}

template <typename Tracker>
FB_INLINE bool keepAndWriteChangesOfBlocks(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                           size_t count, Tracker&& damage) {
    bool changed = false;
    size_t i = 0;
    // Two blocks per test while nothing changes: one branch per two lines.
    while (i + 2 * kBlockPixels <= count) {
        __m512i first = loadOnce(pixels + i);
        __m512i second = loadOnce(pixels + i + kBlockPixels);
        __mmask16 firstChanged = _mm512_cmpneq_epi32_mask(first, _mm512_loadu_si512(last + i));
        __mmask16 secondChanged =
            _mm512_cmpneq_epi32_mask(second, _mm512_loadu_si512(last + i + kBlockPixels));
        if (__builtin_expect((firstChanged | secondChanged) == 0, 1)) {
            i += 2 * kBlockPixels;
            continue;
        }
        changed = true;
        if (firstChanged != 0) {
            i = keepAndWriteRun(last, pixels, words, i, count, first, firstChanged, damage) +
                kBlockPixels;
        } else {
            i = keepAndWriteRun(last, pixels, words, i + kBlockPixels, count, second, secondChanged,
                                damage) +
                kBlockPixels;
        }
    }
    for (; i + kBlockPixels <= count; i += kBlockPixels) {
        __m512i now = loadOnce(pixels + i);
        __mmask16 lanes = _mm512_cmpneq_epi32_mask(now, _mm512_loadu_si512(last + i));
        if (__builtin_expect(lanes == 0, 1)) continue;
        changed = true;
        i = keepAndWriteRun(last, pixels, words, i, count, now, lanes, damage);
    }
    if (i < count && keepAndWriteChangesOfPart(last + i, pixels + i, words + 2 * i, count - i,
                                               ShiftedBy<Tracker>{damage, i}))
        return true;
    return changed;
}

}  // namespace

bool keepChangesAvx512(uint32_t* last, const uint32_t* pixels, size_t count) {
    size_t head = pixelsToLineEnd(pixels, count);
    bool changed = head != 0 && keepChangesOfPart(last, pixels, head);
    return keepChangesOfBlocks(last + head, pixels + head, count - head) || changed;
}

bool keepAndWriteChangesAvx512(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                               size_t count) {
    size_t head = pixelsToLineEnd(pixels, count);
    bool changed = head != 0 && keepAndWriteChangesOfPart(last, pixels, words, head, NoDamage{});
    return keepAndWriteChangesOfBlocks(last + head, pixels + head, words + 2 * head, count - head,
                                       NoDamage{}) ||
           changed;
}

bool keepAndWriteDamageAvx512(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                              Damage& damage) {
    size_t before = damage.rowLastEnd;
    size_t head = pixelsToLineEnd(pixels, count);
    if (head != 0) keepAndWriteChangesOfPart(last, pixels, words, head, NotedDamage{damage});
    // The blocks' first pixel lies head pixels further into the frame.
    damage.offset += head;
    keepAndWriteChangesOfBlocks(last + head, pixels + head, words + 2 * head, count - head,
                                NotedDamage{damage});
    damage.offset -= head;
    return notedSince(damage, before);
}

}  // namespace fb
