// The 32-bit ARM build of the frame pass for processors with NEON (the Raspberry Pi 2 and
// later), bound where the kernel reports NEON: the portable pass in 16-byte NEON registers.
//
// The NEON target is given to its two entry points, into which the pass is inlined, rather than
// to the unit's compile flags: -mfpu=neon marks the object file as needing NEON and VFPv3, and
// the linker would carry that mark over to the whole library, which must say ARMv6 + VFPv2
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

__attribute__((target("fpu=neon"))) bool keepChangesNeon(uint32_t* last, const uint32_t* pixels,
                                                         size_t count) {
    return keepChangesWith<Neon>(last, pixels, count);
}

__attribute__((target("fpu=neon"))) bool keepAndWriteChangesNeon(uint32_t* last,
                                                                 const uint32_t* pixels,
                                                                 uint8_t* words, size_t count) {
    return keepAndWriteChangesWith<Neon>(last, pixels, words, count);
}

__attribute__((target("fpu=neon"))) bool keepAndWriteDamageNeon(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage) {
    size_t before = damage.rowLastEnd;
    keepAndWriteChangesWith<Neon>(last, pixels, words, count, NotedDamage{damage});
    return notedSince(damage, before);
}

}  // namespace fb
