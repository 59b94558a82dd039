#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "frame/frame.h"

// Each build of the frame pass that a test can reach on this machine: the one the loader bound,
// as the library's updates take it, and every build this processor runs (AVX-512,
// AVX2 and SSE2 on an x86-64 processor with AVX-512; NEON and core registers on a 32-bit ARM
// core with NEON), the baseline among them.
struct FrameBuild {
    std::string name;  // for test names: letters, digits and underscores only
    const fb::FramePass* pass;
    bool update(DeviceRecord& record, const uint32_t* pixels, size_t count) const {
        return fb::updateFrameWith(record, pixels, count, *pass);
    }
};

// A build among a test's parameters is printed as its name. GoogleTest would dump the object's
// bytes instead, the unused end of the string's buffer among them, which Valgrind reports as
// uninitialised values on 32-bit ARM.
inline void PrintTo(const FrameBuild& build, std::ostream* out) { *out << build.name; }

// "AVX-512" as "AVX_512", "NEON (aarch64)" as "NEON_aarch64".
inline std::string testNameOf(const char* buildName) {
    std::string name;
    for (const char* c = buildName; *c != '\0'; ++c) {
        bool kept = std::isalnum(static_cast<unsigned char>(*c)) != 0;
        if (kept)
            name += *c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

inline std::vector<FrameBuild> frameBuilds() {
    std::vector<FrameBuild> builds{{"bound", &fb::boundFramePass()}};
    fb::FramePassBuilds runnable = fb::runnableFramePasses();
    for (size_t i = 0; i < runnable.count; ++i)
        builds.push_back({testNameOf(runnable.build[i]->name), runnable.build[i]});
    return builds;
}
