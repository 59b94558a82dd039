// The aarch64 build of the frame pass: 16-byte parts in NEON registers, which every aarch64
// processor has, so it is the only build there.

#include <arm_neon.h>

#include "frame/frame_pass.h"

namespace fb {
namespace {

// aarch64 has across-lane reductions (umaxv, addv) for what 32-bit NEON folds by shuffles.
struct Aarch64 {
    static constexpr size_t kBytes = 16;
    static constexpr bool kConvertsInVectors = true;
    static bool isZero(Lanes<16>::Pixels part) { return vmaxvq_u32(part) == 0; }
    static uint32_t equalBits(const Block<16>& now, const Block<16>& before) {
        return equalBitsByFolding(now, before, [](QuarterPixels lanes) { return vaddvq_u32(lanes); });
    }
};

}  // namespace
}  // namespace fb

FB_FRAME_PASS(Aarch64, )
