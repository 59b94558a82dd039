// The AVX-512 build of the frame pass (F, BW and VL; compiled for them alone,
// cmake/native_units.cmake), bound where the processor has them and the operating system saves
// their registers.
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
#include "frame/pixel_format.h"

// The helpers are inlined into the passes, so the masks and blocks stay in registers.
#define FB_INLINE inline __attribute__((always_inline))

namespace fb {
namespace {

// Any tracker's notes shifted by pixels: the part block after the whole ones.
template <typename Tracker>
struct ShiftedBy {
    Tracker& inner;
    size_t by;
    FB_INLINE void note(size_t at, uint32_t lanes) { inner.note(at + by, lanes); }
    FB_INLINE void noteRun(size_t begin, size_t end) { inner.noteRun(begin + by, end + by); }
};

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
                         const Rgb565::Masks& masks) {
    if (lanes == 0xFFFF) {
        _mm512_storeu_si512(last, now);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), Rgb565::wordsOf(now, masks));
        return;
    }
    _mm512_mask_storeu_epi32(last, lanes, now);
    _mm256_mask_storeu_epi16(words, lanes, Rgb565::wordsOf(now, masks));
}

// Keeps and writes the changed block at first (its pixels now, its changed lanes) and the ones
// after it as long as they change too (a drawn area, a dense or scattered change: any pattern
// costs the same, as the stores are masked); returns the start of the last block it looked at,
// the unchanged one that ended the run or the last whole block. A loop of its own, so that the
// conversion's masks are set up once per run and stay in registers, out of the skip loop's way.
template <typename Tracker>
FB_INLINE size_t keepAndWriteRun(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t first,
                                 size_t count, __m512i now, __mmask16 lanes, Tracker& damage) {
    const Rgb565::Masks masks = Rgb565::masks();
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
    keepAndWrite(last, words, now, lanes, Rgb565::masks());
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
    // The pixels before the Java array's next cache line as one part block, so that every whole
    // block after them is one line (pixelsToLineEnd).
    size_t head = pixelsToLineEnd(pixels, count);
    bool changed = head != 0 && keepChangesOfPart(last, pixels, head);
    return keepChangesOfBlocks(last + head, pixels + head, count - head) || changed;
}

bool keepAndWriteChangesAvx512(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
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
