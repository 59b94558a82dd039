// Drives the device and frame units with arbitrary device names, driver answers and sequences
// of updates and closes, and checks every result against a small model of what the library
// promises: the open outcome, the changed flag, the last frame, and every byte of device
// memory, including guard bytes on both sides of the mapping that no update may reach.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "device/device.h"
#include "fake_framebuffer.h"
#include "frame/frame.h"

// The library allocates a last frame of up to 4 GiB for a dummy name. Here any allocation above
// 32 MiB returns null instead, which sends such names down the library's out-of-memory path
// rather than making the fuzzer itself run out of memory.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=32";
}

namespace {

// The build of the frame pass under test: the one the loader binds, or in the base fuzzer the
// one every processor of the architecture runs.
#if defined(FB_FUZZ_BASELINE_PASS)
bool (*const kUpdateUnderTest)(DeviceRecord&, const uint32_t*, size_t) = fb::updateFrameBaseline;
#else
bool (*const kUpdateUnderTest)(DeviceRecord&, const uint32_t*, size_t) = fb::updateFrame;
#endif

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0x5A;
constexpr size_t kMaxPixels = size_t(1) << 13;    // longest array one update is given
constexpr uint32_t kMaxMapBytes = uint32_t(1) << 15;
constexpr size_t kMaxOperations = 48;
// A last frame up to this size must be allocated; above it the 32 MiB cap may refuse it.
constexpr uint64_t kSureAllocationBytes = uint64_t(16) << 20;

// A copy of standard error taken before the fuzzer may close it (-close_fd_mask=2 keeps the
// library's unsupported-depth lines out of the log).
int g_reportFd = 2;

[[noreturn]] void fail(const char* what) {
    dprintf(g_reportFd, "device_frame_fuzzer: %s\n", what);
    abort();
}

void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

// The 5-6-5 word written out by channel, apart from the library's own expression.
uint16_t expectedWord(uint32_t pixel) {
    uint32_t red = (pixel >> 19) & 0x1F;
    uint32_t green = (pixel >> 10) & 0x3F;
    uint32_t blue = (pixel >> 3) & 0x1F;
    return uint16_t((red << 11) | (green << 5) | blue);
}

// The pixel a screen word stands for at open: each channel's bits repeated into its low bits.
uint32_t expectedScreenPixel(uint16_t word) {
    uint32_t red = word >> 11, green = (word >> 5) & 0x3F, blue = word & 0x1F;
    red = (red << 3) | (red >> 2);
    green = (green << 2) | (green >> 4);
    blue = (blue << 3) | (blue >> 2);
    return (red << 16) | (green << 8) | blue;
}

// One device under test and what each byte it may touch should hold.
struct Device {
    DeviceRecord* record = nullptr;
    bool ownsRecord = false;  // freed here at the end (the library keeps a closed record allocated)
    bool closed = false;
    int32_t depth = 0;
    size_t width = 0;
    size_t framePixels = 0;  // 0 when the record has no last frame
    size_t stride = 0;       // bytes from row to row in device memory
    uint32_t mapLength = 0;
    uint8_t* memory = nullptr;  // guard, mapping, guard; null for a device without memory
    size_t memorySize = 0;
    std::vector<uint8_t> expectedMemory;
    std::vector<uint32_t> expectedLast;  // the first min(framePixels, kMaxPixels) pixels
    FakeFramebuffer* fake = nullptr;
};

void describeGeometry(Device& device) {
    const DeviceRecord& r = *device.record;
    device.depth = r.bitsPerPixel;
    bool hasFrame = r.lastFrame != nullptr && r.width > 0 && r.height > 0;
    device.width = r.width > 0 ? size_t(r.width) : 0;
    device.framePixels = hasFrame ? size_t(r.width) * size_t(r.height) : 0;
    device.stride = std::max<size_t>(r.rowStride, device.width * 2);
    device.mapLength = r.mapping != nullptr ? r.mapLength : 0;
    device.expectedLast.assign(std::min(device.framePixels, kMaxPixels), 0);
    if (hasFrame) {
        memcpy(device.expectedLast.data(), r.lastFrame, device.expectedLast.size() * 4);
    }
}

// Reads the name as sscanf reads "dummy_%dx%d", but into 64-bit numbers (glibc saturates what
// does not fit those), so that a size outside int is seen as such.
struct ScannedSize {
    long long width = 0;
    long long height = 0;
};

ScannedSize scanDummyName(const char* name) {
    ScannedSize size;
    if (sscanf(name, "dummy_%lldx%lld", &size.width, &size.height) < 0) return ScannedSize{};
    return size;
}

bool inIntRange(long long value) { return value >= 0 && value <= INT_MAX; }

void openDummy(FuzzedDataProvider& data, Device& device) {
    std::string name = data.ConsumeRandomLengthString(48);
    if (!name.empty() && name[0] == '/') name[0] = 'd';  // no real paths from the fuzzer
    const char* cname = name.c_str();
    ScannedSize size = scanDummyName(cname);
    bool valid = inIntRange(size.width) && inIntRange(size.height);
    // Both sizes are at most INT_MAX, so 4 bytes a pixel stay below 2^64 (no 128-bit type,
    // which 32-bit ARM does not have).
    uint64_t bytes = valid ? uint64_t(size.width) * uint64_t(size.height) * 4 : 0;
    bool fits = bytes <= UINT32_MAX;

    fb::OpenResult result = fb::openDevice(cname);
    if (!valid || !fits) {
        check(result.record == nullptr && result.error == fb::kCannotOpen,
              "a dummy size out of range or too large for 32 bits must be refused with code 1");
        return;
    }
    if (result.record == nullptr) {
        check(result.error == fb::kCannotOpen, "a refused dummy must give code 1");
        check(bytes > kSureAllocationBytes, "a dummy of a modest valid size must open");
        return;
    }
    const DeviceRecord& r = *result.record;
    check(result.error == fb::kOpenOk, "an opened dummy must give code 0");
    check(r.width == size.width && r.height == size.height, "dummy size differs from sscanf's");
    check(r.bitsPerPixel == 0 && r.fd == 0 && r.mapping == nullptr && r.mapLength == 0,
          "a dummy must have no device");
    check(r.lastFrame != nullptr, "an open record must have a last frame");
    check(strcmp(r.deviceName, cname) == 0, "the record must hold a copy of the name");
    for (size_t i = 0; i < std::min<size_t>(size_t(size.width * size.height), kMaxPixels); ++i) {
        check(r.lastFrame[i] == 0, "the first last frame must be black");
    }
    device.record = result.record;
    device.ownsRecord = true;
    describeGeometry(device);
}

// Mostly small sizes, now and then anything a driver could answer.
uint32_t consumeDimension(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0: return data.ConsumeIntegral<uint32_t>();
        case 1: return data.ConsumeIntegralInRange<uint32_t>(0, 4096);
        default: return data.ConsumeIntegralInRange<uint32_t>(0, 64);
    }
}

uint32_t consumeDepth(FuzzedDataProvider& data) {
    static constexpr uint32_t kDepths[] = {16, 16, 16, 0, 32, 24, 8, 15};
    uint8_t pick = data.ConsumeIntegral<uint8_t>();
    return pick < sizeof kDepths / sizeof kDepths[0] ? kDepths[pick] : pick;
}

bool lastCallIs(const FakeFramebuffer& fake, const std::string& call) {
    return !fake.calls.empty() && fake.calls.back() == call;
}

void openFakeNode(FuzzedDataProvider& data, Device& device, FakeFramebuffer& fake) {
    fake.var = fb_var_screeninfo{};
    fake.fix = fb_fix_screeninfo{};
    fake.var.xres = consumeDimension(data);
    fake.var.yres = consumeDimension(data);
    fake.var.bits_per_pixel = consumeDepth(data);
    uint32_t packedLine = fake.var.xres <= kMaxMapBytes / 2 ? fake.var.xres * 2 : 0;
    fake.fix.line_length = data.ConsumeBool() ? packedLine + data.ConsumeIntegralInRange(0u, 9u)
                                              : data.ConsumeIntegral<uint32_t>();
    fake.fix.smem_len = data.ConsumeBool()
        ? uint32_t(std::min<uint64_t>(uint64_t(packedLine) * fake.var.yres, kMaxMapBytes))
        : data.ConsumeIntegralInRange<uint32_t>(0, kMaxMapBytes);
    uint8_t faults = data.ConsumeIntegral<uint8_t>();
    fake.failOpen = faults == 1;
    fake.openAsDescriptorZero = faults == 2;
    fake.failFixedInfo = faults == 3;
    fake.failVariableInfo = faults == 4;
    fake.failMmap = faults == 5;
    // The guard behind the mapping lies in the same memory; mmap hands out its start. The
    // mapping itself shows a picture, which a 16 bpp node's last frame must start as.
    fake.memory.assign(size_t(fake.fix.smem_len) + kGuardBytes, kGuard);
    uint8_t seed = data.ConsumeIntegral<uint8_t>();
    for (size_t i = 0; i < fake.fix.smem_len; ++i) fake.memory[i] = uint8_t(i * 37 + seed);

    fb::OpenResult result = fb::openDevice(FakeFramebuffer::kPath);
    int32_t width = int32_t(fake.var.xres);
    int32_t height = int32_t(fake.var.yres);
    if (fake.failOpen || fake.openAsDescriptorZero) {
        check(result.record == nullptr && result.error == fb::kCannotOpen, "open failure: code 1");
        if (fake.openAsDescriptorZero) check(lastCallIs(fake, "close 0"), "descriptor 0 kept");
        return;
    }
    std::string closeCall = "close " + std::to_string(FakeFramebuffer::kFd);
    if (result.record == nullptr) {
        check(lastCallIs(fake, closeCall), "a failed open must close the node last");
        // The steps run in order: fixed info, variable info, last frame, mapping.
        if (fake.failFixedInfo) {
            check(result.error == fb::kNoFixedInfo, "a failed FBIOGET_FSCREENINFO must give code 2");
        } else if (fake.failVariableInfo) {
            check(result.error == fb::kNoVariableInfo, "a failed FBIOGET_VSCREENINFO must give code 3");
        } else if (result.error == fb::kCannotOpen) {
            bool fits = fb::frameSizeFits(width, height);
            uint64_t bytes = fits ? uint64_t(width) * uint64_t(height) * 4 : 0;
            check(!fits || bytes > kSureAllocationBytes, "a modest frame must be allocated");
        } else {
            check(result.error == fb::kCannotMap && fake.failMmap, "wrong open error code");
        }
        return;
    }
    const DeviceRecord& r = *result.record;
    check(!fake.failFixedInfo && !fake.failVariableInfo && !fake.failMmap, "a fault was ignored");
    check(r.fd == FakeFramebuffer::kFd && r.mapping == fake.memory.data() &&
          r.mapLength == fake.fix.smem_len, "the record must hold the node and its mapping");
    check(r.width == width && r.height == height &&
          r.bitsPerPixel == int32_t(fake.var.bits_per_pixel), "the record must hold the geometry");
    device.record = result.record;
    device.ownsRecord = true;
    device.memory = fake.memory.data();
    device.memorySize = fake.memory.size();
    device.expectedMemory = fake.memory;
    device.fake = &fake;
    describeGeometry(device);
    // Rows follow the driver's line length when it pads them.
    device.stride = std::max<size_t>(fake.fix.line_length, size_t(fake.var.xres) * 2);
    for (size_t i = 0; i < device.expectedLast.size(); ++i) {
        size_t at = (i / device.width) * device.stride + (i % device.width) * 2;
        uint32_t expected = 0;
        if (device.depth == 16 && at + 2 <= device.mapLength) {
            expected = expectedScreenPixel(uint16_t(fake.memory[at] | fake.memory[at + 1] << 8));
        }
        check(r.lastFrame[i] == expected,
              "the first last frame must be the screen inside the mapping, black elsewhere");
    }
}

// A 16 bpp (or other) record over ordinary memory, with guard bytes before and after the
// mapping, of any geometry and alignment the record can describe.
struct HandBuilt {
    std::vector<uint8_t> memory;
};

void buildRecord(FuzzedDataProvider& data, Device& device, HandBuilt& built) {
    auto* record = static_cast<DeviceRecord*>(calloc(1, sizeof(DeviceRecord)));
    if (record == nullptr) return;
    record->deviceName = strdup("hand-built");
    record->width = data.ConsumeIntegralInRange<int32_t>(-2, 160);
    record->height = data.ConsumeIntegralInRange<int32_t>(-2, 160);
    record->bitsPerPixel = int32_t(consumeDepth(data));
    record->rowStride = data.ConsumeBool() ? data.ConsumeIntegralInRange<uint32_t>(0, 700)
                                           : data.ConsumeIntegral<uint32_t>();
    record->mapLength = data.ConsumeIntegralInRange<uint32_t>(0, kMaxMapBytes);
    // Odd too: rows at an odd address are what a driver's odd line length gives.
    size_t misalignment = data.ConsumeIntegralInRange<size_t>(0, 3);
    if (record->width > 0 && record->height > 0) {
        size_t pixels = size_t(record->width) * size_t(record->height);
        record->lastFrame = static_cast<uint32_t*>(malloc(pixels * 4));
        for (size_t i = 0; i < pixels; ++i) record->lastFrame[i] = uint32_t(i * 2654435761u);
    }
    built.memory.assign(kGuardBytes + misalignment + record->mapLength + kGuardBytes, kGuard);
    record->mapping = built.memory.data() + kGuardBytes + misalignment;
    if (data.ConsumeIntegralInRange(0, 7) == 0) record->mapping = nullptr;
    device.record = record;
    device.ownsRecord = true;
    device.memory = built.memory.data();
    device.memorySize = built.memory.size();
    device.expectedMemory = built.memory;
    describeGeometry(device);
}

// Updates the model as the library should update the device, and returns the changed flag.
bool expectUpdate(Device& device, const uint32_t* pixels, size_t count) {
    if (device.closed) return false;
    if (device.depth != 0 && device.depth != 16) return false;
    bool changed = false;
    size_t offsetInMemory = device.record->mapping != nullptr
        ? size_t(device.record->mapping - device.memory) : 0;
    for (size_t i = 0; i < std::min(count, device.framePixels); ++i) {
        size_t at = (i / device.width) * device.stride + (i % device.width) * 2;
        if (device.depth == 16 && at + 2 > device.mapLength) break;
        if (device.expectedLast[i] == pixels[i]) continue;
        device.expectedLast[i] = pixels[i];
        changed = true;
        if (device.depth == 16) {
            uint16_t word = expectedWord(pixels[i]);
            memcpy(&device.expectedMemory[offsetInMemory + at], &word, 2);
        }
    }
    return changed;
}

void checkState(const Device& device) {
    if (device.memory != nullptr) {
        check(memcmp(device.memory, device.expectedMemory.data(), device.memorySize) == 0,
              "device memory differs from the frame's words (guard, padding or a wrong word)");
    }
    if (!device.closed && device.record->lastFrame != nullptr && !device.expectedLast.empty()) {
        check(memcmp(device.record->lastFrame, device.expectedLast.data(),
                     device.expectedLast.size() * 4) == 0, "the last frame differs");
    }
}

size_t consumeCount(FuzzedDataProvider& data, const Device& device) {
    size_t frame = std::min(device.framePixels, kMaxPixels);
    switch (data.ConsumeIntegralInRange(0, 5)) {
        case 0: return frame;
        case 1: return frame > 0 ? frame - 1 : 0;
        case 2: return std::min(frame + 1, kMaxPixels);
        case 3: return 0;
        default: return data.ConsumeIntegralInRange<size_t>(0, std::min(frame * 2 + 16, kMaxPixels));
    }
}

// Frames that differ from the last one here and there, in alpha only, all over, or not at all.
std::vector<uint32_t> consumeFrame(FuzzedDataProvider& data, const Device& device, size_t count) {
    std::vector<uint32_t> pixels(count);
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0:
        case 1: {
            size_t known = std::min(count, device.expectedLast.size());
            std::copy_n(device.expectedLast.begin(), known, pixels.begin());
            int edits = data.ConsumeIntegralInRange(0, 8);
            for (int e = 0; e < edits && count > 0; ++e) {
                size_t at = data.ConsumeIntegralInRange<size_t>(0, count - 1);
                pixels[at] ^= data.ConsumeIntegral<uint32_t>() | (data.ConsumeBool() ? 0x01000000 : 1);
            }
            break;
        }
        case 2:
            std::fill(pixels.begin(), pixels.end(), data.ConsumeIntegral<uint32_t>());
            break;
        default: {
            std::vector<uint8_t> bytes = data.ConsumeBytes<uint8_t>(256);
            if (bytes.empty()) break;
            for (size_t i = 0; i < count; ++i) pixels[i] = bytes[i % bytes.size()] * 0x01010101u;
        }
    }
    return pixels;
}

void closeAndCheck(Device& device) {
    fb::closeDevice(*device.record);
    const auto* bytes = reinterpret_cast<const uint8_t*>(device.record);
    check(std::all_of(bytes, bytes + sizeof(DeviceRecord), [](uint8_t b) { return b == 0; }),
          "a closed record must be cleared");
    if (device.fake != nullptr && !device.closed) {
        const std::vector<std::string>& calls = device.fake->calls;
        check(calls.size() >= 2 && calls[calls.size() - 2] == "munmap " + std::to_string(device.mapLength)
                  && calls.back() == "close " + std::to_string(FakeFramebuffer::kFd),
              "closing a node must unmap, then close it");
    }
    device.closed = true;
}

void runOperations(FuzzedDataProvider& data, Device& device) {
    for (size_t op = 0; op < kMaxOperations && data.remaining_bytes() > 0; ++op) {
        switch (data.ConsumeIntegralInRange(0, 9)) {
            case 8:
                closeAndCheck(device);
                break;
            case 9:  // what the entry point passes for a missing Java array
                check(!kUpdateUnderTest(*device.record, nullptr, 0), "an empty frame changes nothing");
                break;
            default: {
                std::vector<uint32_t> pixels = consumeFrame(data, device, consumeCount(data, device));
                // The frame is scanned only for the pixels it covers; a copy stays for the model.
                std::vector<uint32_t> copy = pixels;
                bool changed = kUpdateUnderTest(*device.record, pixels.data(), pixels.size());
                check(pixels == copy, "an update must not write into the frame it is given");
                check(changed == expectUpdate(device, copy.data(), copy.size()), "wrong changed flag");
                // As the entry point does after a changed update: a node of 16 bpp is synced.
                size_t syncsBefore = device.fake != nullptr ? device.fake->syncs() : 0;
                if (changed) fb::flushWrites(*device.record);
                // A node's sync may run on its sending thread: the next update waits for it first.
                fb::prepareFrame(*device.record);
                if (device.fake != nullptr) {
                    size_t expected = syncsBefore + (changed && device.depth == 16 ? 1 : 0);
                    check(device.fake->syncs() == expected, "one sync per changed update of a node");
                }
            }
        }
        checkState(device);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int copy = dup(2);
    if (copy >= 0) g_reportFd = copy;
    // Opening prints on standard output at every run; the fuzzer reports on standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Device device;
    HandBuilt built;
    FakeFramebuffer fake(0, 0, 0);
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0:
        case 1: openDummy(data, device); break;
        case 2: openFakeNode(data, device, fake); break;
        default: buildRecord(data, device, built);
    }
    if (device.record == nullptr) return 0;
    runOperations(data, device);
    if (!device.closed) closeAndCheck(device);
    if (device.ownsRecord) free(device.record);
    return 0;
}
