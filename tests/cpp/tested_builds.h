#pragma once

#include <vector>

#include "frame.h"

// Each build of the frame pass that a test can reach on this machine: the one the loader bound,
// the one every processor of the architecture runs, and each instruction set's own build. A
// build this processor cannot run has a null update; tests skip it and say why.
struct FrameBuild {
    const char* name;  // for test names: letters, digits and underscores only
    fb::FrameUpdate update;
};

inline std::vector<FrameBuild> frameBuilds() {
    return {
        {"bound", fb::updateFrame},
        {"baseline", fb::updateFrameBaseline},
        {"avx512", fb::avx512FrameUpdate()},
    };
}
