// The x86-64 baseline build of the frame pass: 16-byte parts in the SSE2 registers every x86-64
// processor has.

#include <immintrin.h>

#include "frame/frame_pass.h"

namespace fb {
namespace {

// The reductions as the one or two instructions SSE2 has for them (pmovmskb, movmskps): the
// compiler does not find them from the folds of plain vector operations, which take several.
struct Sse2 {
    static constexpr size_t kBytes = 16;
    static constexpr bool kConvertsInVectors = true;
    static bool isZero(Lanes<16>::Pixels part) {
        __m128i equal = _mm_cmpeq_epi32(__m128i(part), _mm_setzero_si128());
        return _mm_movemask_epi8(equal) == 0xFFFF;
    }
    static uint32_t laneBits(Lanes<16>::Pixels equal) {
        return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(__m128i(equal))));
    }
    static uint32_t equalBits(const Block<16>& now, const Block<16>& before) {
        return equalBitsByMask(now, before, laneBits);
    }
};

}  // namespace
}  // namespace fb

FB_FRAME_PASS(Sse2, )
