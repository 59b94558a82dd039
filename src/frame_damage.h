#pragma once

// The passes' side of a Damage: a changed block that lies in the row of the last one noted
// widens the box by its columns in a few instructions; only a block in another row (the first
// of each changed row) goes to Damage::note. Internal linkage, for the reason frame_pass.h gives:
// each build's copy is compiled for its own unit.

#include <cstddef>
#include <cstdint>

#include "frame_builds.h"

namespace fb {
namespace {

inline void noteChangedLanes(Damage& damage, size_t at, uint32_t lanes) {
    size_t base = damage.offset + at;
    size_t end = base + 32 - size_t(__builtin_clz(lanes));
    if (damage.any && base >= damage.rowStart && end <= damage.rowEnd) {
        size_t first = base + size_t(__builtin_ctz(lanes)) - damage.rowStart;
        if (first < damage.left) damage.left = first;
        if (end - damage.rowStart > damage.right) damage.right = end - damage.rowStart;
        return;
    }
    damage.note(at, lanes);
}

// A Damage noted from a pass that starts by pixels into the one it serves.
struct ShiftedDamage {
    Damage& damage;
    size_t by;
    void note(size_t at, uint32_t lanes) { noteChangedLanes(damage, at + by, lanes); }
    void noteRun(size_t begin, size_t end) { damage.noteRun(begin + by, end + by); }
};

}  // namespace
}  // namespace fb
