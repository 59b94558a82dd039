#pragma once

// The frame pass built for AVX-512 (F, BW and VL), on x86-64 only: frame.cpp binds it where the
// processor has those and the operating system saves their registers, and reaches it directly
// for tests. Same contract as the other builds of the pass (frame.cpp): the first count pixels
// compared with last, the changed ones kept and, for the writing one, their 5-6-5 words stored
// at words + 2 * i; returns whether any pixel changed.

#include <cstddef>
#include <cstdint>

namespace fb {

// Whether this processor runs the AVX-512 build: CPUID's AVX-512F, BW and VL bits, and XGETBV's
// word that the operating system saves the opmask and 512-bit register state on a switch. Safe
// in an ifunc resolver: it needs no relocation and no run-time library.
bool avx512Usable();

bool keepChangesAvx512(uint32_t* last, const uint32_t* pixels, size_t count);
bool keepAndWriteChangesAvx512(uint32_t* last, const uint32_t* pixels, uint8_t* words,
                               size_t count);

}  // namespace fb
