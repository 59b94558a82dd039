#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_record.h"
#include "frame/pixel_format.h"

namespace fb {

// Fills the last frame of a 16 bpp device with what its memory shows (rows at the driver's line
// length, words inside the mapping only), so that the screen equals the 5-6-5 form of the last
// frame from open on and a first frame writes exactly the pixels whose colour differs from the
// screen's. Other depths, dummies and pixels outside the mapping keep what they hold (zeros).
void takeScreenAsLastFrame(DeviceRecord& record);

// Compares the first count pixels with the record's last frame, keeps the ones that changed
// and, on a 16 bpp device, stores their 5-6-5 form into device memory. Returns whether any
// pixel changed. Pixels beyond the frame or beyond the mapping are ignored. Any depth other
// than 0 (dummy) and 16 is reported on standard error and changes nothing.
bool updateFrame(DeviceRecord& record, const uint32_t* pixels, size_t count);

// updateFrame with the build of the pass that every processor of the architecture runs (SSE2 on
// x86-64, core registers on 32-bit ARM) instead of the one chosen for this processor, so that
// tests and benchmarks reach that build on any machine.
bool updateFrameBaseline(DeviceRecord& record, const uint32_t* pixels, size_t count);

struct Damage;

// One build of the frame pass, compiled for one vector unit (frame_builds.h gives the contract
// of its three functions): keep compares the first count pixels with last and keeps the changed
// ones (a dummy's update), write also stores their 5-6-5 words at words + 2 * i (a 16 bpp
// device's), and writeNotingDamage is write noting the changed pixels' box in a Damage as it
// goes (a device that sends the box over a bus). A build always carries all three: what
// updates through a pass writes, and what notes through it, are the same build's code.
typedef bool KeepPass(uint32_t* last, const uint32_t* pixels, size_t count);
typedef bool WritePass(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count);
typedef bool DamagePass(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count,
                        Damage& damage);
struct FramePass {
    const char* name;  // "AVX-512", "AVX2", "SSE2", "NEON", "core registers", "NEON (aarch64)", "baseline"
    KeepPass* keep;
    WritePass* write;
    DamagePass* writeNotingDamage;
};

// The build updateFrame runs on this processor, as its resolver chose it at load time:
// "AVX-512", "AVX2" or "SSE2" on x86-64, "NEON" or "core registers" on 32-bit ARM,
// "NEON (aarch64)" on aarch64, "baseline" elsewhere.
const FramePass& boundFramePass();

// The build every processor of the architecture runs (updateFrameBaseline's).
const FramePass& baselineFramePass();

// The AVX-512 build, for tests and benchmarks on processors that run it whichever build the
// loader bound; null where the processor or the operating system lacks AVX-512 (F, BW and VL)
// or the library has no such build (outside x86-64).
const FramePass* avx512FramePass();

// Every build of the pass this processor runs, widest first (AVX-512, AVX2, SSE2 on x86-64;
// NEON, core registers on 32-bit ARM): the bound one is the first, the baseline the last. For
// tests and benchmarks that compare them on one machine.
struct FramePassBuilds {
    size_t count;
    const FramePass* build[3];
};
FramePassBuilds runnableFramePasses();

// An update (as updateFrame) through the given build of the pass.
bool updateFrameWith(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass);

// The box of the pixels an update changed, right and bottom exclusive.
struct ChangedArea {
    size_t left, top, right, bottom;
};

// An update of a 16 bpp record through the given build of the pass, noting the box of the
// pixels it changed into area (left as it is when none changed, and on any other depth, where
// nothing is drawn). Returns whether any pixel changed.
bool updateFrameNotingArea(DeviceRecord& record, const uint32_t* pixels, size_t count,
                           const FramePass& pass, ChangedArea& area);

// Whether updateFrame draws the record's depth (16) or keeps its frames without drawing (0, a
// dummy device); for any other depth it only reports that the depth is not supported.
bool handlesDepth(const DeviceRecord& record);

}  // namespace fb
