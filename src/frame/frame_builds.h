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

#include "device/device_record.h"
#include "frame/frame.h"

namespace fb {

// Sixteen pixels are one 64-byte cache line: an unchanged line costs a few wide compares and
// one branch.
constexpr size_t kBlockPixels = 16;

typedef bool KeepPass(uint32_t* last, const uint32_t* pixels, size_t count);
typedef bool WritePass(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);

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

// A writing pass that also notes its changed pixels in a Damage.
typedef bool DamagePass(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);

// x86-64: the base ISA's SSE2 (frame_sse2.cpp), AVX2 (frame_avx2.cpp), AVX-512 F, BW and VL
// (frame_avx512.cpp).
bool keepChangesSse2(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesSse2(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);
bool keepAndWriteDamageSse2(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);
bool keepChangesAvx2(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesAvx2(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);
bool keepAndWriteDamageAvx2(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);
bool keepChangesAvx512(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesAvx512(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                               size_t count);
bool keepAndWriteDamageAvx512(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);

// Whether this processor runs the AVX-512 build: CPUID's AVX-512F, BW and VL bits, and XGETBV's
// word that the operating system saves the opmask and 512-bit register state on a switch. Safe
// in an ifunc resolver: it needs no relocation and no run-time library.
bool avx512Usable();

// 32-bit ARM: core registers (frame_arm_core.cpp, the shipped ARMv6 + VFPv2 build) and NEON
// (frame_neon.cpp), bound where the kernel reports NEON.
bool keepChangesArmCore(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesArmCore(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                size_t count);
bool keepAndWriteDamageArmCore(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);
bool keepChangesNeon(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesNeon(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);
bool keepAndWriteDamageNeon(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);

// aarch64, which always has NEON (frame_aarch64.cpp).
bool keepChangesAarch64(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesAarch64(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                size_t count);
bool keepAndWriteDamageAarch64(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);

// Any other architecture: 16-byte vectors as its compiler flags lower them (frame_portable.cpp).
bool keepChangesPortable(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesPortable(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count);
bool keepAndWriteDamagePortable(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);

// An update (frame.h) through the given build of the pass (frame.cpp).
bool updateFrameWith(DeviceRecord& record, const uint32_t* pixels, size_t count, KeepPass* keep,
                     WritePass* keepAndWrite);

// An update through the given build of the damage-noting pass (frame.cpp): a 16 bpp record
// only; the box is left in damage.
bool updateFrameWithDamage(DeviceRecord& record, const uint32_t* pixels, size_t count,
                           DamagePass* keepAndWrite, Damage& damage);

// The damage-noting twin of an update's build of the pass (frame_resolve.cpp): that of the bound
// build for updateFrame, of the baseline for updateFrameBaseline, of each runnable build for
// runnableFramePasses' updates; null for any other function.
DamagePass* damagePassOf(FrameUpdate update);

// The build the loader bound (frame_resolve.cpp) and the baseline one.
bool keepChanges(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChanges(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);
// The damage-noting twin of the bound build, where the architecture has more than one build.
bool keepAndWriteDamage(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);
bool keepChangesBaseline(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesBaseline(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count);

}  // namespace fb
