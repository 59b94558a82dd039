// The AVX2 build of the frame pass: 32-byte parts, two to a block. Compiled for AVX2 alone
// (cmake/native_units.cmake); the loader binds it where the processor has AVX2 but not AVX-512.

#include <immintrin.h>

#include "frame/frame_pass.h"

namespace fb {
namespace {

// The reductions as the single instructions AVX2 has for them (vptest, vmovmskps): the compiler
// does not find them from the folds of plain vector operations.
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

}  // namespace
}  // namespace fb

FB_FRAME_PASS(Avx2, )
