// The frame pass on an architecture without a build of its own: 16-byte vectors as its compiler
// flags allow them, reduced by plain vector operations.

#include "frame/frame_pass.h"

namespace fb {
namespace {

struct Portable {
    static constexpr size_t kBytes = 16;
    static constexpr bool kConvertsInVectors = true;
    static bool isZero(Lanes<16>::Pixels part) { return orOfLanes(part) == 0; }
    static uint32_t equalBits(const Block<16>& now, const Block<16>& before) {
        return equalBitsByFolding(now, before, orOfLanes);
    }
};

}  // namespace
}  // namespace fb

FB_FRAME_PASS(Portable, )
