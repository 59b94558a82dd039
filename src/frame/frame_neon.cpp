// The 32-bit ARM build of the frame pass for processors with NEON (the Raspberry Pi 2 and
// later), bound where the kernel reports NEON: the portable pass in 16-byte NEON registers.
//
// The NEON target is given to its entry points, into which the pass is inlined, rather than to
// the unit's compile flags: -mfpu=neon marks the object file as needing NEON and VFPv3, and the
// linker would carry that mark over to the whole library, which must say ARMv6 + VFPv2
// (scripts/arm/check-armv6.sh).

#include "frame/frame_pass.h"

namespace fb {
namespace {

// 32-bit NEON has no across-lane reductions: the lanes are folded by shuffles.
struct Neon {
    static constexpr size_t kBytes = 16;
    static constexpr bool kConvertsInVectors = true;
    static bool isZero(Lanes<16>::Pixels part) { return orOfLanes(part) == 0; }
    static uint32_t equalBits(const Block<16>& now, const Block<16>& before) {
        return equalBitsByFolding(now, before, orOfLanes);
    }
};

}  // namespace
}  // namespace fb

FB_FRAME_PASS(Neon, __attribute__((target("fpu=neon"))))
