#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_record.h"

namespace fb {

// 0x00RRGGBB to a 5-6-5 word: each channel keeps its top bits, nothing is rounded.
constexpr uint16_t toRgb565(uint32_t pixel) {
    return uint16_t(((pixel >> 8) & 0xF800) | ((pixel >> 5) & 0x07E0) | ((pixel & 0xFF) >> 3));
}

// The 32-bit pixel whose 5-6-5 form is word: each channel's bits repeated into the low bits it
// lacks, so that full scale stays full scale (0xFFFF is 0x00FFFFFF, white; 0 is black). A frame
// of pure white or black then counts as unchanged where the screen already shows it, and
// toRgb565(fromRgb565(w)) == w for every word.
constexpr uint32_t fromRgb565(uint16_t word) {
    uint32_t red = word >> 11, green = (word >> 5) & 0x3F, blue = word & 0x1F;
    return ((red << 3 | red >> 2) << 16) | ((green << 2 | green >> 4) << 8) | (blue << 3 | blue >> 2);
}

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

// updateFrame with the AVX-512 build of the pass, for tests and benchmarks on processors that
// run it whichever build the loader bound; null where the processor or the operating system
// lacks AVX-512 (F, BW and VL) or the library has no such build (outside x86-64).
typedef bool (*FrameUpdate)(DeviceRecord& record, const uint32_t* pixels, size_t count);
FrameUpdate avx512FrameUpdate();

// A build of the pass by its name, as boundFramePass() gives it.
struct FramePassBuild {
    const char* name;
    FrameUpdate update;
};

// Every build of the pass this processor runs, widest first (AVX-512, AVX2, SSE2 on x86-64;
// NEON, core registers on 32-bit ARM): the bound one is the first, the baseline the last. For
// tests and benchmarks that compare them on one machine.
struct FramePassBuilds {
    size_t count;
    FramePassBuild build[3];
};
FramePassBuilds runnableFramePasses();

// Whether updateFrame draws the record's depth (16) or keeps its frames without drawing (0, a
// dummy device); for any other depth it only reports that the depth is not supported.
bool handlesDepth(const DeviceRecord& record);

// The build of the pass that updateFrame runs on this processor, as its resolver chose it at load
// time: "AVX-512", "AVX2" or "SSE2" on x86-64, "NEON" or "core registers" on 32-bit ARM,
// "NEON (aarch64)" on aarch64, "baseline" elsewhere. For tests and benchmarks that must know
// which one they ran.
const char* boundFramePass();

}  // namespace fb
