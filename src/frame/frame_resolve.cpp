// Which build of the frame pass runs: the loader's choice for this processor (an ifunc, where
// the architecture has more than one build), the baseline build every processor of the
// architecture runs, and the list of the builds this processor can run, for tests and
// benchmarks. One section per architecture; cmake/native_units.cmake compiles the builds it
// names.

#include "frame/frame.h"
#include "frame/frame_builds.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__arm__)
#include <sys/auxv.h>
#endif

// The resolver: called once by the dynamic loader, it returns the build to bind, as the function
// that returns that build's FramePass (an ifunc binds a function, not data). External linkage
// because Clang 14 binds an ifunc only to such a resolver; hidden, so never exported. A section
// of its own: GNU as rejected a 32-bit ARM tail call to an ifunc whose resolver sat in the
// caller's section ("branch out of range") instead of leaving it to the linker. Never
// instrumented, nor anything it calls: it runs while the dynamic loader relocates, before any
// sanitizer runtime is ready (an instrumented one crashed every AddressSanitizer build at
// start-up).
#define FB_NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#define FB_RESOLVER                                                                      \
    extern "C" FB_NOT_INSTRUMENTED __attribute__((visibility("hidden"),                  \
                                                  section(".text.fb_resolvers")))

namespace fb {
namespace {

// The builds of this architecture.
#if defined(__x86_64__)
constexpr FramePass kAvx512FramePass = FB_FRAME_PASS_OF(Avx512, "AVX-512");
constexpr FramePass kAvx2FramePass = FB_FRAME_PASS_OF(Avx2, "AVX2");
constexpr FramePass kSse2FramePass = FB_FRAME_PASS_OF(Sse2, "SSE2");
#elif defined(__arm__)
constexpr FramePass kNeonFramePass = FB_FRAME_PASS_OF(Neon, "NEON");
constexpr FramePass kArmCoreFramePass = FB_FRAME_PASS_OF(ArmCore, "core registers");
#elif defined(__aarch64__)
constexpr FramePass kAarch64FramePass = FB_FRAME_PASS_OF(Aarch64, "NEON (aarch64)");
#else
constexpr FramePass kPortableFramePass = FB_FRAME_PASS_OF(Portable, "baseline");
#endif

#if defined(__x86_64__) || defined(__arm__)
// What boundFramePass is bound to: the function that returns one build's FramePass. Its address
// is all a resolver takes, which needs no relocation.
typedef const FramePass& BoundFramePass();
template <const FramePass& pass>
const FramePass& framePassOf() {
    return pass;
}
#endif

}  // namespace
}  // namespace fb

#if defined(__x86_64__)

namespace fb {

// Called by the resolver: never instrumented, and compiled for the base ISA as this whole unit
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

FB_RESOLVER fb::BoundFramePass* fb_resolve_frame_pass() {
    if (fb::avx512Usable()) return fb::framePassOf<fb::kAvx512FramePass>;
    return fb::avx2Usable() ? fb::framePassOf<fb::kAvx2FramePass> : fb::framePassOf<fb::kSse2FramePass>;
}

namespace fb {

const FramePass& baselineFramePass() { return kSse2FramePass; }

const FramePass* avx512FramePass() { return avx512Usable() ? &kAvx512FramePass : nullptr; }

FramePassBuilds runnableFramePasses() {
    FramePassBuilds runnable = {};
    if (avx512Usable()) runnable.build[runnable.count++] = &kAvx512FramePass;
    if (avx2Usable()) runnable.build[runnable.count++] = &kAvx2FramePass;
    runnable.build[runnable.count++] = &kSse2FramePass;
    return runnable;
}

}  // namespace fb

#elif defined(__arm__)

// The kernel's hardware capabilities, which glibc hands to every ifunc resolver on 32-bit ARM.
#ifndef HWCAP_ARM_NEON
#define HWCAP_ARM_NEON (1 << 12)
#endif

FB_RESOLVER fb::BoundFramePass* fb_resolve_frame_pass(unsigned long hwcap) {
    return (hwcap & HWCAP_ARM_NEON) ? fb::framePassOf<fb::kNeonFramePass>
                                    : fb::framePassOf<fb::kArmCoreFramePass>;
}

namespace fb {

const FramePass& baselineFramePass() { return kArmCoreFramePass; }

const FramePass* avx512FramePass() { return nullptr; }

FramePassBuilds runnableFramePasses() {
    FramePassBuilds runnable = {};
    if ((getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0) runnable.build[runnable.count++] = &kNeonFramePass;
    runnable.build[runnable.count++] = &kArmCoreFramePass;
    return runnable;
}

}  // namespace fb

#else

// One build only: aarch64's (every aarch64 processor has NEON) or the portable one.
namespace fb {

#if defined(__aarch64__)
const FramePass& baselineFramePass() { return kAarch64FramePass; }
#else
const FramePass& baselineFramePass() { return kPortableFramePass; }
#endif

const FramePass& boundFramePass() { return baselineFramePass(); }

const FramePass* avx512FramePass() { return nullptr; }

FramePassBuilds runnableFramePasses() {
    FramePassBuilds runnable = {};
    runnable.build[runnable.count++] = &baselineFramePass();
    return runnable;
}

}  // namespace fb

#endif

#if defined(__x86_64__) || defined(__arm__)

// The build the resolver above picks, bound once by the dynamic loader: an update asks the
// processor nothing on any frame.
namespace fb {

__attribute__((visibility("hidden"))) const FramePass& boundFramePass()
    __attribute__((ifunc("fb_resolve_frame_pass")));

}  // namespace fb

#endif
