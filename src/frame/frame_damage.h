#pragma once

// The box of the pixels a frame pass changed (Damage), and how a pass notes its changed pixels
// in it. The notes are compiled into each build's pass with internal linkage for the reason
// frame_pass.h gives (each build's copy is compiled for its own unit; frame.cpp's finish has
// its own too).
//
// A changed block in the row of the one before costs one compare and one store; the first one of
// the next row takes the row before into the box and moves on, inline too. Only a block in a row
// further down or across a row's end goes further. The row is followed by adding the width,
// never by dividing or multiplying: ARMv6 has no divide instruction, and pixels are noted in
// rising order, so a frame's rows are passed once in all. What is inline stays small, so that the
// pass keeps its own values (the conversion's masks, the count) in registers around the notes;
// docs/performance.md measures the forms tried.

#include <cstddef>
#include <cstdint>

#include "frame/frame_builds.h"

#define FB_DAMAGE_INLINE inline __attribute__((always_inline))

// What only a note in a row further down or across a row's end reaches is an ordinary call,
// rare on every kind of frame but a scattered one: out of line, its code takes none of the
// registers the skip loop and the loop over blocks changed in every lane hold.
#define FB_DAMAGE_RARE __attribute__((noinline)) void

namespace fb {

// The box of the changed pixels of a frame width pixels wide, gathered by a writing pass from the
// lane masks of its changed blocks (unchanged blocks pay nothing). Pixels are noted in rising
// order, so the row being noted needs only its first changed pixel (noted on entering it) and
// the end of its last (each note overwrites it); the box takes a row in when the notes move past
// it, and the last one at finish(). offset is the frame index of the pass's first pixel.
struct Damage {
    size_t width = 0;
    size_t offset = 0;
    // The row noted last, as frame indices; at first the row above the frame, whose first pixel
    // lies past its end and last one before its start, so that it widens nothing.
    size_t rowStart = 0, rowEnd = 0;
    size_t rowFirst = 0, rowLastEnd = 0;
    size_t topStart = SIZE_MAX;  // the first pixel of the top row taken in
    // The box, valid after finish() where any is set.
    size_t left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;

    explicit Damage(size_t frameWidth)
        : width(frameWidth), rowStart(0 - frameWidth), rowLastEnd(0 - frameWidth), left(frameWidth) {}
    // Takes the row noted last into the box and works out its rows: once, after the pass.
    void finish();
};

namespace {

// The row noted last joins the box. Before the first note that row is the one above the frame,
// which changes nothing (Damage's constructor). Branches rather than selects: past the first
// rows the box rarely grows, and a predicted branch costs less than a select and its store.
FB_DAMAGE_INLINE void takeRowIn(Damage& damage) {
    size_t first = damage.rowFirst - damage.rowStart, end = damage.rowLastEnd - damage.rowStart;
    if (first < damage.left) damage.left = first;
    if (end > damage.right) damage.right = end;
    if (damage.rowStart < damage.topStart) damage.topStart = damage.rowStart;
}

// A changed pixel past the row noted last: that row joins the box, and the pixel's row is the
// one noted from now on.
FB_DAMAGE_INLINE void enterRowOf(Damage& damage, size_t pixel) {
    takeRowIn(damage);
    do {
        damage.rowStart = damage.rowEnd;
        damage.rowEnd += damage.width;
    } while (pixel >= damage.rowEnd);
    damage.rowFirst = pixel;
}

// The lanes of a block that reaches past the row noted last, split where rows end: the block
// starts a row of its own, or spans two rows (or, on frames narrower than a block, several).
FB_DAMAGE_RARE noteLanesPastRow(Damage& damage, size_t base, uint32_t lanes) {
    for (;;) {
        size_t first = base + size_t(__builtin_ctz(lanes));
        if (first >= damage.rowEnd) enterRowOf(damage, first);
        uint32_t inRow = lanes;
        if (damage.rowEnd - base < 32) inRow &= (1u << (damage.rowEnd - base)) - 1;
        damage.rowLastEnd = base + 32 - size_t(__builtin_clz(inRow));
        lanes &= ~inRow;
        if (lanes == 0) return;
    }
}

// The pixels of lanes (bit k for the frame's pixel base + k, never 0) changed. A block that
// ends in the row noted last (most changed blocks) only moves that row's end: its pixels come
// after every one noted before it.
FB_DAMAGE_INLINE void noteChangedLanes(Damage& damage, size_t base, uint32_t lanes) {
    size_t end = base + 32 - size_t(__builtin_clz(lanes));
    if (__builtin_expect(end <= damage.rowEnd, 1)) {
        damage.rowLastEnd = end;
        return;
    }
    // The first changed block of the next row (a drawn area's next line), all in it: no rows to
    // pass and no lanes to split.
    size_t first = base + size_t(__builtin_ctz(lanes));
    if (first >= damage.rowEnd && end <= damage.rowEnd + damage.width) {
        takeRowIn(damage);
        damage.rowStart = damage.rowEnd;
        damage.rowEnd += damage.width;
        damage.rowFirst = first;
        damage.rowLastEnd = end;
        return;
    }
    noteLanesPastRow(damage, base, lanes);
}

// Every pixel of the frame's [begin, end) changed: a run of blocks changed in every lane, noted
// once. A run over a row's end covers the end of its first row and the start of its last, and
// every row between them whole.
FB_DAMAGE_RARE noteRunPastRow(Damage& damage, size_t begin, size_t end) {
    if (begin >= damage.rowEnd) enterRowOf(damage, begin);
    if (end <= damage.rowEnd) {
        damage.rowLastEnd = end;
        return;
    }
    damage.rowLastEnd = damage.rowEnd;
    enterRowOf(damage, end - 1);
    damage.rowFirst = damage.rowStart;
    damage.rowLastEnd = end;
}

FB_DAMAGE_INLINE void noteChangedRun(Damage& damage, size_t begin, size_t end) {
    if (__builtin_expect(end <= damage.rowEnd, 1)) {
        damage.rowLastEnd = end;
        return;
    }
    noteRunPastRow(damage, begin, end);
}

// What the plain writing pass notes of its changes: nothing, so that its code has no notes.
struct NoDamage {
    void note(size_t, uint32_t) {}
    void noteRun(size_t, size_t) {}
};

// A pass's notes into a Damage, its pixel at the frame's pixel damage.offset. The offset is read
// from the Damage at each note rather than held: one register fewer held across the pass, where
// the skip loop needs its count and pointers in registers.
struct NotedDamage {
    Damage& damage;
    FB_DAMAGE_INLINE void note(size_t at, uint32_t lanes) {
        noteChangedLanes(damage, damage.offset + at, lanes);
    }
    FB_DAMAGE_INLINE void noteRun(size_t begin, size_t end) {
        noteChangedRun(damage, damage.offset + begin, damage.offset + end);
    }
};

// Whether a pass that noted into damage changed any pixel, from the end of the row noted last
// before it: each note moves that end past every earlier one. The pass's own answer is left
// unused, and the compiler drops it: one register fewer across the pass.
FB_DAMAGE_INLINE bool notedSince(const Damage& damage, size_t rowLastEndBefore) {
    return damage.rowLastEnd != rowLastEndBefore;
}

}  // namespace
}  // namespace fb
