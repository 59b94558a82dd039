// The 32-bit ARM build of the frame pass for processors without NEON (the shipped ARMv6 + VFPv2
// build runs on the ARM1176 of the Raspberry Pi 1 and Zero): the 16-byte vectors of the
// portable pass lowered by GCC to core registers, the words converted one pixel at a time.

#include "frame/frame_pass.h"

namespace fb {
namespace {

struct ArmCore {
    static constexpr size_t kBytes = 16;
    static constexpr bool kConvertsInVectors = false;
    static bool isZero(Lanes<16>::Pixels part) { return orOfLanes(part) == 0; }
    static uint32_t equalBits(const Block<16>& now, const Block<16>& before) {
        return equalBitsByFolding(now, before, orOfLanes);
    }
};

}  // namespace
}  // namespace fb

FB_FRAME_PASS(ArmCore, )
