// The frame pass on an emulated processor with AVX-512, with no operating system in between:
// the image (boot.S) enters long mode, turns on the AVX-512 register state and calls runTests,
// which binds the frame unit's ifuncs as a C library's start-up code would, checks that the
// AVX-512 build is the one bound, and compares every build of the pass with the plain
// pixel-by-pixel loop on random geometries (widths, padded and odd line lengths, odd word
// addresses, mappings and arrays shorter than the frame) and change patterns. Results go to
// the first serial port, one line each; the host script reads them from Bochs's log.
//
// (Debian 12's kernel turns XSAVE off on Bochs's AVX-512 models, whose CPUID sizes of the
// ZMM state disagree with their offsets, so a Linux guest would see no AVX at all.)

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frame/frame.h"

// What the compiler and the frame unit call of a C library.
extern "C" {
void* memcpy(void* to, const void* from, size_t n) {
    auto* d = static_cast<uint8_t*>(to);
    auto* s = static_cast<const uint8_t*>(from);
    while (n--) *d++ = *s++;
    return to;
}
void* memmove(void* to, const void* from, size_t n) {
    auto* d = static_cast<uint8_t*>(to);
    auto* s = static_cast<const uint8_t*>(from);
    if (d < s) {
        while (n--) *d++ = *s++;
    } else {
        while (n--) d[n] = s[n];
    }
    return to;
}
void* memset(void* to, int value, size_t n) {
    auto* d = static_cast<uint8_t*>(to);
    while (n--) *d++ = uint8_t(value);
    return to;
}
int memcmp(const void* a, const void* b, size_t n) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (; n > 0; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}
// The unsupported-depth report: never reached by these tests.
FILE* stderr;
int fprintf(FILE*, const char*, ...) { return 0; }
}

namespace {

void outByte(uint16_t port, uint8_t value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
uint8_t inByte(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

// COM1 as 8 data bits, no parity, one stop bit (it starts with 5 data bits after reset).
void initSerial() {
    outByte(0x3F8 + 3, 0x80);  // divisor latch
    outByte(0x3F8 + 0, 1);     // 115200 baud
    outByte(0x3F8 + 1, 0);
    outByte(0x3F8 + 3, 0x03);
}

// COM1, polled: wait until the transmitter holds nothing, then send.
void put(char c) {
    while ((inByte(0x3F8 + 5) & 0x20) == 0) {
    }
    outByte(0x3F8, uint8_t(c));
}
void print(const char* text) {
    for (; *text; ++text) put(*text);
}
void printNumber(uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
}

// The IRELATIVE relocations of a static image: each ifunc's slot gets what its resolver returns.
struct Rela {
    uint64_t offset;
    uint64_t info;
    int64_t addend;
};
extern "C" const Rela __rela_iplt_start[], __rela_iplt_end[];

void bindIfuncs() {
    for (const Rela* r = __rela_iplt_start; r < __rela_iplt_end; ++r) {
        auto resolver = reinterpret_cast<uint64_t (*)()>(r->addend);
        *reinterpret_cast<uint64_t*>(r->offset) = resolver();
    }
}

uint32_t g_random = 12345;
uint32_t random32() {
    g_random ^= g_random << 13;
    g_random ^= g_random >> 17;
    g_random ^= g_random << 5;
    return g_random;
}
uint32_t below(uint32_t n) { return random32() % n; }

constexpr size_t kMaxPixels = 320 * 240 + 64;
constexpr size_t kMaxBytes = 2 * kMaxPixels + 4096;
constexpr size_t kGuardBytes = 64;

uint32_t g_last[kMaxPixels], g_expectedLast[kMaxPixels], g_frame[kMaxPixels + 4], g_copy[kMaxPixels];
uint8_t g_device[kMaxBytes], g_expectedDevice[kMaxBytes];

struct Geometry {
    int32_t width;
    int32_t height;
    uint32_t rowStride;  // as the driver reports it; below width * 2 means back to back
    uint32_t mapLength;
    size_t count;
    size_t misalignment;  // pixels start this many 4-byte steps off, words this many bytes
};

// Whether pixel i changes in the next frame: a density, every other pixel, or runs.
bool changes(uint32_t kind, size_t i) {
    switch (kind) {
        case 0: return false;
        case 1: return true;
        case 2: return i % 2 == 1;
        case 3: return i % 29 < 9;
        case 4: return i % 16 != 11;
        case 5: return below(100) == 0;
        case 6: return below(10) == 0;
        default: return below(2) == 0;
    }
}

// What every build must do, written the plain way.
bool referenceUpdate(const Geometry& g, int32_t depth, const uint32_t* pixels) {
    size_t width = size_t(g.width);
    size_t stride = g.rowStride > width * 2 ? g.rowStride : width * 2;
    size_t frame = width * size_t(g.height);
    size_t n = g.count < frame ? g.count : frame;
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
        size_t at = (i / width) * stride + 2 * (i % width);
        if (depth == 16 && at + 2 > g.mapLength) break;
        if (g_expectedLast[i] == pixels[i]) continue;
        g_expectedLast[i] = pixels[i];
        changed = true;
        if (depth == 16) {
            uint16_t word = fb::toRgb565(pixels[i]);
            g_expectedDevice[kGuardBytes + g.misalignment + at] = uint8_t(word);
            g_expectedDevice[kGuardBytes + g.misalignment + at + 1] = uint8_t(word >> 8);
        }
    }
    return changed;
}

uint64_t g_cases = 0, g_failures = 0;

void fail(const char* pass, const Geometry& g, const char* what) {
    if (++g_failures > 20) return;
    print("FAILED: ");
    print(pass);
    print(", width ");
    printNumber(uint64_t(g.width));
    print(", height ");
    printNumber(uint64_t(g.height));
    print(", stride ");
    printNumber(g.rowStride);
    print(", count ");
    printNumber(g.count);
    print(": ");
    print(what);
    print("\n");
}

void check(const char* pass, const fb::FramePass& update, const Geometry& g, int32_t depth) {
    ++g_cases;
    size_t pixels = size_t(g.width) * size_t(g.height);
    size_t deviceBytes = kGuardBytes + g.misalignment + g.mapLength + kGuardBytes;
    for (size_t i = 0; i < deviceBytes; ++i) g_device[i] = g_expectedDevice[i] = uint8_t(random32());
    for (size_t i = 0; i < pixels; ++i) g_last[i] = g_expectedLast[i] = random32();

    DeviceRecord record;
    memset(&record, 0, sizeof record);
    record.width = g.width;
    record.height = g.height;
    record.bitsPerPixel = depth;
    record.rowStride = g.rowStride;
    if (depth == 16) {
        record.mapping = g_device + kGuardBytes + g.misalignment;
        record.mapLength = g.mapLength;
    }
    record.lastFrame = g_last;

    uint32_t* frame = g_frame + g.misalignment;
    uint32_t kind = below(8);
    for (int step = 0; step < 4; ++step) {
        for (size_t i = 0; i < g.count; ++i) {
            uint32_t old = i < pixels ? g_expectedLast[i] : random32();
            // Alpha and low channel bits too: a lane compared on fewer bits shows up.
            frame[i] = changes(kind, i) ? old ^ (below(3) == 0 ? 0xFF000000u : random32() | 1u) : old;
            g_copy[i] = frame[i];
        }
        bool expected = referenceUpdate(g, depth, frame);
        if (fb::updateFrameWith(record, frame, g.count, update) != expected) fail(pass, g, "changed flag");
        if (memcmp(g_last, g_expectedLast, pixels * 4) != 0) fail(pass, g, "last frame");
        if (memcmp(g_device, g_expectedDevice, deviceBytes) != 0) fail(pass, g, "device memory");
        if (memcmp(frame, g_copy, g.count * 4) != 0) fail(pass, g, "the frame was written");
    }
}

Geometry randomGeometry() {
    Geometry g;
    g.width = int32_t(1 + below(70));
    g.height = int32_t(1 + below(7));
    size_t packed = size_t(g.width) * 2;
    g.rowStride = below(3) == 0 ? uint32_t(packed + below(10)) : (below(4) == 0 ? 8 : 0);
    size_t stride = g.rowStride > packed ? g.rowStride : packed;
    size_t rows = stride * size_t(g.height);
    g.mapLength = uint32_t(below(4) == 0 ? rows - below(uint32_t(rows)) : rows);
    size_t frame = size_t(g.width) * size_t(g.height);
    g.count = below(4) == 0 ? frame - below(uint32_t(frame)) : (below(8) == 0 ? frame + below(40) : frame);
    g.misalignment = below(4);
    return g;
}

struct Build {
    const char* name;
    const fb::FramePass* pass;
};

}  // namespace

extern "C" void runTests() {
    initSerial();
    bindIfuncs();
    const char* bound = fb::boundFramePass().name;
    print("frame pass bound: ");
    print(bound);
    print("\n");
    const fb::FramePass* avx512 = fb::avx512FramePass();
    if (avx512 == nullptr) print("skipped: no AVX-512\n");
    // The bound build, then every build this processor runs (AVX-512, AVX2, SSE2).
    fb::FramePassBuilds runnable = fb::runnableFramePasses();
    Build builds[1 + sizeof runnable.build / sizeof runnable.build[0]] = {{"bound build", &fb::boundFramePass()}};
    size_t buildCount = 1;
    for (size_t b = 0; b < runnable.count; ++b)
        builds[buildCount++] = {runnable.build[b]->name, runnable.build[b]};
    for (size_t b = 0; b < buildCount; ++b) {
        const Build& build = builds[b];
        for (int k = 0; k < 400; ++k) {
            Geometry g = randomGeometry();
            check(build.name, *build.pass, g, below(4) == 0 ? 0 : 16);
        }
        const Geometry panels[] = {{320, 240, 0, 320 * 240 * 2, 320 * 240, 0},
                                   {320, 240, 641, 641 * 240, 320 * 240, 1}};
        for (const Geometry& g : panels) check(build.name, *build.pass, g, 16);
    }
    print("cases: ");
    printNumber(g_cases);
    print(", failures: ");
    printNumber(g_failures);
    print("\nprogram exit status: ");
    printNumber(g_failures == 0 && avx512 != nullptr ? 0 : 1);
    print("\n");
    // Everything sent before the power goes.
    while ((inByte(0x3F8 + 5) & 0x40) == 0) {
    }
}
