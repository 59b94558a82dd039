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

bool keepChangesPortable(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesWith<Portable>(last, pixels, count);
}

bool keepAndWriteChangesPortable(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count) {
    return keepAndWriteChangesWith<Portable>(last, pixels, words, count);
}

bool keepAndWriteDamagePortable(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage) {
    size_t before = damage.rowLastEnd;
    keepAndWriteChangesWith<Portable>(last, pixels, words, count, NotedDamage{damage});
    return notedSince(damage, before);
}

}  // namespace fb
