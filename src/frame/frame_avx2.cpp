// The AVX2 build of the frame pass: 32-byte parts, two to a block. Compiled for AVX2 alone
// (src/CMakeLists.txt); the loader binds it where the processor has AVX2 but not AVX-512.

#include <immintrin.h>

#include "frame/frame_pass.h"

namespace fb {
namespace {

// The reductions as single instructions (vptest, vmovmskps) that GCC 12 does not find from the
// folds of plain vector operations.
struct Avx2 {
    static constexpr size_t kBytes = 32;
    static constexpr bool kConvertsInVectors = true;
    static bool isZero(Lanes<32>::Pixels part) {
        return _mm256_testz_si256(__m256i(part), __m256i(part)) != 0;
    }
    static uint32_t laneBits(Lanes<32>::Pixels equal) {
        return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(__m256i(equal))));
    }
    static uint32_t equalBits(const Block<32>& now, const Block<32>& before) {
        return equalBitsByMask(now, before, laneBits);
    }
};

// The pixels from at to the next 64-byte boundary, at most count, taken one by one before the
// blocks: then no 32-byte part of the Java array crosses a cache line (nor the last frame's,
// where it starts at the same offset), while at a JVM's +16 or +24 every block's second part
// did.
inline size_t pixelsToLineEnd(const uint32_t* at, size_t count) {
    size_t pixels = ((0 - reinterpret_cast<uintptr_t>(at)) & 63) / sizeof *at;
    return pixels < count ? pixels : count;
}

}  // namespace

bool keepChangesAvx2(uint32_t* last, const uint32_t* pixels, size_t count) {
    size_t head = pixelsToLineEnd(pixels, count);
    bool changed = keepChangesScalar(last, pixels, head);
    return keepChangesWith<Avx2>(last + head, pixels + head, count - head) || changed;
}

bool keepAndWriteChangesAvx2(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
    size_t head = pixelsToLineEnd(pixels, count);
    bool changed = keepAndWriteChangesScalar(last, pixels, words, head);
    return keepAndWriteChangesWith<Avx2>(last + head, pixels + head, words + 2 * head, count - head) ||
           changed;
}

bool keepAndWriteDamageAvx2(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                            Damage& damage) {
    size_t before = damage.rowLastEnd;
    size_t head = pixelsToLineEnd(pixels, count);
    NotedDamage noted{damage};
    keepAndWriteChangesScalar(last, pixels, words, head, noted, 0);
    // The blocks' first pixel lies head pixels further into the frame.
    damage.offset += head;
    keepAndWriteChangesWith<Avx2>(last + head, pixels + head, words + 2 * head, count - head, noted);
    damage.offset -= head;
    return notedSince(damage, before);
}

}  // namespace fb
