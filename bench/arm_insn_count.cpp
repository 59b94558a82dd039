// One kind of 320x240 update, run a given number of times on a 16 bpp record over ordinary
// memory, for scripts/arm/arm-insn-count.sh, which counts the instructions qemu executes in this
// program's own code (the pass; the last frame is restored with libc's memcpy between updates,
// outside the counted range) and takes the difference between two update counts.
//
//   arm_insn_count CASE PASS UPDATES
//     CASE:  unchanged | sprite | scattered | every-other | all-changed
//     PASS:  bound (updateFrame: NEON where there is NEON) | core (updateFrameBaseline) |
//            scalar (the plain loop below) | bound-card | core-card (a DRM card's update through
//            boundFramePass() or baselineFramePass(): the same pass noting the changed box)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
// The reference build of scripts/arm/arm-insn-count.sh predates DRM cards.
#if __has_include("device/drm_device.h")
#include "device/drm_device.h"
#include "device/frame_cost.h"
#define FB_HAS_CARDS 1
#endif

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// The plain loop: one compare per pixel, the conversion and a store where it differs.
__attribute__((noinline)) bool scalarUpdate(DeviceRecord& record, const uint32_t* pixels,
                                            size_t count) {
    bool changed = false;
    uint16_t* words = reinterpret_cast<uint16_t*>(record.mapping);
    for (size_t i = 0; i < count; ++i) {
        if (record.lastFrame[i] != pixels[i]) {
            record.lastFrame[i] = pixels[i];
            words[i] = fb::toRgb565(pixels[i]);
            changed = true;
        }
    }
    return changed;
}

// The frame after the update: the one before with the case's pixels changed.
std::vector<uint32_t> nextFrame(const std::vector<uint32_t>& before, const std::string& kind) {
    std::vector<uint32_t> next = before;
    auto change = [&](size_t i) { next[i] ^= 0x00A5A5A5; };
    if (kind == "sprite") {
        for (int y = 100; y < 132; ++y)
            for (int x = 150; x < 182; ++x) change(size_t(y) * kWidth + size_t(x));
    } else if (kind == "scattered") {
        uint32_t state = 12345;
        for (size_t n = 0; n < kPixels / 100; ++n) {
            state = state * 1103515245u + 12345u;
            change((state >> 8) % kPixels);
        }
    } else if (kind == "every-other") {
        for (size_t i = 0; i < kPixels; i += 2) change(i);
    } else if (kind == "all-changed") {
        for (size_t i = 0; i < kPixels; ++i) change(i);
    } else if (kind != "unchanged") {
        std::fprintf(stderr, "unknown case %s\n", kind.c_str());
        std::exit(2);
    }
    return next;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: arm_insn_count CASE bound|core|scalar UPDATES\n");
        return 2;
    }
    std::string kind = argv[1], pass = argv[2];
    int updates = std::atoi(argv[3]);
    std::vector<uint32_t> before(kPixels);
    for (size_t i = 0; i < kPixels; ++i) before[i] = uint32_t(i * 2654435761u) & 0x00FFFFFF;
    std::vector<uint32_t> after = nextFrame(before, kind);
    std::vector<uint32_t> last(kPixels);
    std::vector<uint16_t> device(kPixels);
    DeviceRecord record;
    std::memset(&record, 0, sizeof record);
    record.width = kWidth;
    record.height = kHeight;
    record.bitsPerPixel = 16;
    record.rowStride = kWidth * 2;
    record.mapLength = uint32_t(kPixels * 2);
    record.mapping = reinterpret_cast<uint8_t*>(device.data());
    record.lastFrame = last.data();
    bool card = pass == "bound-card" || pass == "core-card";
    if (card) pass.resize(pass.size() - 5);
    bool (*update)(DeviceRecord&, const uint32_t*, size_t) =
        pass == "bound" ? fb::updateFrame : pass == "core" ? fb::updateFrameBaseline : scalarUpdate;
    int changed = 0;
    for (int u = 0; u < updates; ++u) {
        std::memcpy(last.data(), before.data(), kPixels * 4);
#ifdef FB_HAS_CARDS
        if (card) {
            const fb::FramePass& through = pass == "bound" ? fb::boundFramePass() : fb::baselineFramePass();
            changed += fb::updateFrameNotingBox(record, after.data(), kPixels, through);
            continue;
        }
#endif
        changed += update(record, after.data(), kPixels);
    }
    std::printf("%s %s: %d of %d updates changed\n", kind.c_str(), pass.c_str(), changed, updates);
    return 0;
}
