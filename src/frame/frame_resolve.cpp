// Which build of the frame pass runs: the loader's choice for this processor (an ifunc, where
// the architecture has more than one build), the baseline build every processor of the
// architecture runs, and the list of the builds this processor can run, for tests and
// benchmarks. One section per architecture; src/CMakeLists.txt compiles the builds it names.

#include "frame/frame.h"
#include "frame/frame_builds.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__arm__)
#include <sys/auxv.h>
#endif

// The resolvers: called once by the dynamic loader, they return the build to bind. External
// linkage because Clang 14 binds an ifunc only to such a resolver; hidden, so never exported. A
// section of their own: GNU as rejected a 32-bit ARM tail call to an ifunc whose resolver sat
// in the caller's section ("branch out of range") instead of leaving it to the linker.
// Never instrumented: they run while the dynamic loader relocates, before any sanitizer runtime
// is ready (an instrumented one crashed every AddressSanitizer build at start-up).
#define FB_NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#define FB_RESOLVER                                                                      \
    extern "C" FB_NOT_INSTRUMENTED __attribute__((visibility("hidden"),                  \
                                                  section(".text.fb_resolvers")))

#if defined(__x86_64__)

namespace fb {

// Called by the resolvers: never instrumented, and compiled for the base ISA as this whole unit
// is, since it runs on processors without AVX-512.
FB_NOT_INSTRUMENTED bool avx512Usable() {
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid(1, eax, ebx, ecx, edx);
    if ((ecx & bit_OSXSAVE) == 0) return false;
    // XCR0: SSE (bit 1), AVX (2), opmask (5), upper halves of ZMM0-15 (6), ZMM16-31 (7). A
    // kernel that does not save them would let another process's registers leak into ours.
    uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    constexpr uint32_t kSaved = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    if ((low & kSaved) != kSaved) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned kNeeded = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
    return (ebx & kNeeded) == kNeeded;
}

namespace {

// __builtin_cpu_init first: resolvers run before the constructor that would call it.
FB_NOT_INSTRUMENTED bool avx2Usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace
}  // namespace fb

FB_RESOLVER fb::KeepPass* fb_resolve_keep_changes() {
    if (fb::avx512Usable()) return fb::keepChangesAvx512;
    return fb::avx2Usable() ? fb::keepChangesAvx2 : fb::keepChangesSse2;
}

FB_RESOLVER fb::WritePass* fb_resolve_keep_and_write_changes() {
    if (fb::avx512Usable()) return fb::keepAndWriteChangesAvx512;
    return fb::avx2Usable() ? fb::keepAndWriteChangesAvx2 : fb::keepAndWriteChangesSse2;
}

FB_RESOLVER fb::DamagePass* fb_resolve_keep_and_write_damage() {
    if (fb::avx512Usable()) return fb::keepAndWriteDamageAvx512;
    return fb::avx2Usable() ? fb::keepAndWriteDamageAvx2 : fb::keepAndWriteDamageSse2;
}

namespace fb {

bool keepChangesBaseline(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesSse2(last, pixels, count);
}
bool keepAndWriteChangesBaseline(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count) {
    return keepAndWriteChangesSse2(last, pixels, words, count);
}

namespace {
bool updateFrameAvx512(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, keepChangesAvx512, keepAndWriteChangesAvx512);
}
bool updateFrameAvx2(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, keepChangesAvx2, keepAndWriteChangesAvx2);
}
}  // namespace

FrameUpdate avx512FrameUpdate() { return avx512Usable() ? updateFrameAvx512 : nullptr; }

FramePassBuilds runnableFramePasses() {
    FramePassBuilds runnable = {};
    if (avx512Usable()) runnable.build[runnable.count++] = {"AVX-512", updateFrameAvx512};
    if (avx2Usable()) runnable.build[runnable.count++] = {"AVX2", updateFrameAvx2};
    runnable.build[runnable.count++] = {"SSE2", updateFrameBaseline};
    return runnable;
}

DamagePass* damagePassOf(FrameUpdate update) {
    if (update == updateFrame) return keepAndWriteDamage;
    if (update == updateFrameAvx512) return keepAndWriteDamageAvx512;
    if (update == updateFrameAvx2) return keepAndWriteDamageAvx2;
    if (update == updateFrameBaseline) return keepAndWriteDamageSse2;
    return nullptr;
}

const char* boundFramePass() {
    WritePass* bound = fb_resolve_keep_and_write_changes();
    if (bound == keepAndWriteChangesAvx512) return "AVX-512";
    return bound == keepAndWriteChangesAvx2 ? "AVX2" : "SSE2";
}

}  // namespace fb

#elif defined(__arm__)

// The kernel's hardware capabilities, which glibc hands to every ifunc resolver on 32-bit ARM.
#ifndef HWCAP_ARM_NEON
#define HWCAP_ARM_NEON (1 << 12)
#endif

FB_RESOLVER fb::KeepPass* fb_resolve_keep_changes(unsigned long hwcap) {
    return (hwcap & HWCAP_ARM_NEON) ? fb::keepChangesNeon : fb::keepChangesArmCore;
}

FB_RESOLVER fb::WritePass* fb_resolve_keep_and_write_changes(unsigned long hwcap) {
    return (hwcap & HWCAP_ARM_NEON) ? fb::keepAndWriteChangesNeon : fb::keepAndWriteChangesArmCore;
}

FB_RESOLVER fb::DamagePass* fb_resolve_keep_and_write_damage(unsigned long hwcap) {
    return (hwcap & HWCAP_ARM_NEON) ? fb::keepAndWriteDamageNeon : fb::keepAndWriteDamageArmCore;
}

namespace fb {

bool keepChangesBaseline(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesArmCore(last, pixels, count);
}
bool keepAndWriteChangesBaseline(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count) {
    return keepAndWriteChangesArmCore(last, pixels, words, count);
}

namespace {
bool neonUsable() { return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0; }

bool updateFrameNeon(DeviceRecord& record, const uint32_t* pixels, size_t count) {
    return updateFrameWith(record, pixels, count, keepChangesNeon, keepAndWriteChangesNeon);
}
}  // namespace

FrameUpdate avx512FrameUpdate() { return nullptr; }

FramePassBuilds runnableFramePasses() {
    FramePassBuilds runnable = {};
    if (neonUsable()) runnable.build[runnable.count++] = {"NEON", updateFrameNeon};
    runnable.build[runnable.count++] = {"core registers", updateFrameBaseline};
    return runnable;
}

const char* boundFramePass() { return neonUsable() ? "NEON" : "core registers"; }

DamagePass* damagePassOf(FrameUpdate update) {
    if (update == updateFrame) return keepAndWriteDamage;
    if (update == updateFrameNeon) return keepAndWriteDamageNeon;
    if (update == updateFrameBaseline) return keepAndWriteDamageArmCore;
    return nullptr;
}

}  // namespace fb

#else

// One build only: aarch64's (every aarch64 processor has NEON) or the portable one.
namespace fb {

#if defined(__aarch64__)
bool keepChangesBaseline(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesAarch64(last, pixels, count);
}
bool keepAndWriteChangesBaseline(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count) {
    return keepAndWriteChangesAarch64(last, pixels, words, count);
}
const char* boundFramePass() { return "NEON (aarch64)"; }
DamagePass* damagePassOf(FrameUpdate update) {
    return update == updateFrame || update == updateFrameBaseline ? keepAndWriteDamageAarch64 : nullptr;
}
#else
bool keepChangesBaseline(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesPortable(last, pixels, count);
}
bool keepAndWriteChangesBaseline(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                                 size_t count) {
    return keepAndWriteChangesPortable(last, pixels, words, count);
}
const char* boundFramePass() { return "baseline"; }
DamagePass* damagePassOf(FrameUpdate update) {
    return update == updateFrame || update == updateFrameBaseline ? keepAndWriteDamagePortable : nullptr;
}
#endif

bool keepChanges(uint32_t* last, const uint32_t* pixels, size_t count) {
    return keepChangesBaseline(last, pixels, count);
}
bool keepAndWriteChanges(uint32_t* last, const uint32_t* pixels, uint8_t* words, size_t count) {
    return keepAndWriteChangesBaseline(last, pixels, words, count);
}

FrameUpdate avx512FrameUpdate() { return nullptr; }

FramePassBuilds runnableFramePasses() {
    FramePassBuilds runnable = {};
    runnable.build[runnable.count++] = {boundFramePass(), updateFrameBaseline};
    return runnable;
}

}  // namespace fb

#endif

#if defined(__x86_64__) || defined(__arm__)

// The builds the resolvers above pick, bound once by the dynamic loader.
namespace fb {

__attribute__((visibility("hidden"))) bool keepChanges(uint32_t* last, const uint32_t* pixels,
                                                       size_t count)
    __attribute__((ifunc("fb_resolve_keep_changes")));
__attribute__((visibility("hidden"))) bool keepAndWriteChanges(uint32_t* last,
                                                               const uint32_t* pixels,
                                                               uint8_t* words, size_t count)
    __attribute__((ifunc("fb_resolve_keep_and_write_changes")));
// The damage-noting twin of the bound writing pass, bound the same way: a card's update
// takes it without asking the processor again on every frame.
__attribute__((visibility("hidden"))) bool keepAndWriteDamage(uint32_t* last, const uint32_t* pixels,
                                                              uint8_t* words, size_t count,
                                                              Damage& damage)
    __attribute__((ifunc("fb_resolve_keep_and_write_damage")));

}  // namespace fb

#endif
