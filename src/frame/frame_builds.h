#pragma once

// The builds of the frame pass, one unit each, compiled for its own vector unit, and what they
// share. Where the processor may or may not have the wider unit, the loader binds one of them
// when the library is loaded (an ifunc in frame_resolve.cpp: resolved once, nothing to change
// afterwards), so the baseline build runs on every processor of the architecture.
//
// Every build has the same contract: the first count pixels compared with last, the changed
// ones kept and, for the writing one, their 5-6-5 words stored at words + 2 * i (device memory
// is never written where a pixel stayed the same); returns whether any pixel changed. The Java
// array (pixels) is read once per pixel that is kept: other Java threads may draw into it while
// it is pinned.

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"

namespace fb {

// Sixteen pixels are one 64-byte cache line: an unchanged line costs a few wide compares and
// one branch.
constexpr size_t kBlockPixels = 16;

// A build's three entry points, the functions of its FramePass (frame_resolve.cpp puts them
// together): keepChangesUnit, keepAndWriteChangesUnit, keepAndWriteDamageUnit. A FramePass is
// never made in the unit that defines its functions: GCC compiles a function whose address its
// own unit takes differently, and the pass's code is measured as it is compiled without
// (docs/performance.md).
#define FB_FRAME_PASS_ENTRY_POINTS(Unit)                                                          \
    bool keepChanges##Unit(uint32_t* last, const uint32_t* pixels, size_t count);                 \
    bool keepAndWriteChanges##Unit(uint32_t* last, const uint32_t* pixels, uint8_t* words,        \
                                   size_t count);                                                 \
    bool keepAndWriteDamage##Unit(uint32_t* last, const uint32_t* pixels, uint8_t* words,         \
                                  size_t count, Damage& damage);

// A build's FramePass, labelled label (FramePass::name).
#define FB_FRAME_PASS_OF(Unit, label)                                                             \
    FramePass { label, keepChanges##Unit, keepAndWriteChanges##Unit, keepAndWriteDamage##Unit }

// x86-64: the base ISA's SSE2 (frame_sse2.cpp), AVX2 (frame_avx2.cpp), AVX-512 F, BW and VL
// (frame_avx512.cpp).
FB_FRAME_PASS_ENTRY_POINTS(Sse2)
FB_FRAME_PASS_ENTRY_POINTS(Avx2)
FB_FRAME_PASS_ENTRY_POINTS(Avx512)
// 32-bit ARM: core registers (frame_arm_core.cpp, the shipped ARMv6 + VFPv2 build) and NEON
// (frame_neon.cpp), bound where the kernel reports NEON.
FB_FRAME_PASS_ENTRY_POINTS(ArmCore)
FB_FRAME_PASS_ENTRY_POINTS(Neon)
// aarch64, which always has NEON (frame_aarch64.cpp).
FB_FRAME_PASS_ENTRY_POINTS(Aarch64)
// Any other architecture: 16-byte vectors as its compiler flags lower them (frame_portable.cpp).
FB_FRAME_PASS_ENTRY_POINTS(Portable)

// Whether this processor runs the AVX-512 build: CPUID's AVX-512F, BW and VL bits, and XGETBV's
// word that the operating system saves the opmask and 512-bit register state on a switch. Safe
// in an ifunc resolver: it needs no relocation and no run-time library.
bool avx512Usable();

namespace {

// The pixels from at to the next 64-byte boundary, at most count: the builds with parts wider
// than 16 bytes take them one by one (or as one part block) before the whole blocks, so that no
// part of the Java array crosses a cache line (nor the last frame's, where it starts at the same
// offset): a load across two lines costs both, and a JVM's large int[] starts 16 or 24 bytes
// past a line. Internal linkage, for the reason frame_pass.h gives.
inline __attribute__((always_inline)) size_t pixelsToLineEnd(const uint32_t* at, size_t count) {
    size_t pixels = ((0 - reinterpret_cast<uintptr_t>(at)) & 63) / sizeof *at;
    return pixels < count ? pixels : count;
}

}  // namespace
}  // namespace fb
