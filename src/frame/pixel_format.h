#pragma once

// The pixel format the library writes into device memory: 5-6-5 words, red in the top five
// bits, from the 0x00RRGGBB pixels of a Java frame. Everything that depends on the format is
// here, as one struct: its depth and the DRM fourcc a card's framebuffer is added with, the
// conversion of one pixel and back, and the conversion of a vector of pixels that the builds of
// the frame pass use. A second format would be a second struct of the same shape.
//
// The struct has internal linkage: its vector conversions are compiled into each build of the
// pass for that build's own vector unit (frame_pass.h says why no copy may be shared).

#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>
#endif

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

namespace {

struct Rgb565 {
    typedef uint16_t Word;
    static constexpr int32_t kBitsPerPixel = 16;
    // DRM_FORMAT_RGB565 (drm_fourcc.h): 'R', 'G', '1', '6', little-endian.
    static constexpr uint32_t kDrmFourcc = uint32_t('R') | uint32_t('G') << 8 | uint32_t('1') << 16 |
                                           uint32_t('6') << 24;

    static constexpr Word word(uint32_t pixel) { return toRgb565(pixel); }
    static constexpr uint32_t pixel(Word word) { return fromRgb565(word); }

    // The words of two vectors of pixels as one vector of words (GCC/Clang vector types of 16 or
    // 32 bytes, Pixels of 32-bit lanes, Words of 16-bit ones), worked out in 16-bit lanes: each
    // pixel's low half holds green and blue, its high half red (and alpha, which the shift
    // drops). Splitting the halves with one shuffle each takes fewer instructions than
    // converting in 32-bit lanes and narrowing after (NEON: one uzp1 and one uzp2).
    template <typename Words, typename Pixels>
    static inline Words wordsOf(Pixels first, Pixels second) {
        static_assert(sizeof(Words) == sizeof(Pixels), "two vectors of pixels give one of words");
        Words low = (Words)first;
        Words high = (Words)second;
        Words greenBlue, red;
        if constexpr (sizeof(Words) == 32) {
            greenBlue = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
                                                24, 26, 28, 30);
            red = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                          29, 31);
        } else {
            static_assert(sizeof(Words) == 16, "16- or 32-byte vectors");
            greenBlue = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
            red = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15);
        }
        return ((red << 8) & 0xF800) | ((greenBlue >> 5) & 0x07E0) | ((greenBlue >> 3) & 0x001F);
    }

#if defined(__AVX512F__) && defined(__AVX512BW__)
    // The bit masks of the AVX-512 conversion, built once per loop and held in registers.
    struct Masks {
        __m512i red;   // bits 11-15
        __m512i blue;  // bits 0-4
    };
    static inline __attribute__((always_inline)) Masks masks() {
        return {_mm512_set1_epi32(0xF800), _mm512_set1_epi32(0x001F)};
    }

    // The 16 words of 16 pixels, worked out in 32-bit lanes, where each field is taken from the
    // pixel shifted into its place by a bit select (vpternlogd 0xE2: where the second operand
    // has a bit set, the first's bit, else the third's; the masks are not the first operand,
    // which the instruction overwrites), then narrowed by vpmovdw, which keeps each lane's low
    // half. The zero-masked forms of the narrowing and the shifts: the unmasked intrinsics trip
    // GCC's -Wmaybe-uninitialized inside its own header.
    static inline __attribute__((always_inline)) __m256i wordsOf(__m512i pixels, const Masks& masks) {
        constexpr __mmask16 kAll = 0xFFFF;
        __m512i redGreen = _mm512_ternarylogic_epi32(_mm512_maskz_srli_epi32(kAll, pixels, 8),
                                                     masks.red, _mm512_maskz_srli_epi32(kAll, pixels, 5),
                                                     0xE2);
        __m512i words = _mm512_ternarylogic_epi32(_mm512_maskz_srli_epi32(kAll, pixels, 3), masks.blue,
                                                  redGreen, 0xE2);
        __m256i narrowed = _mm512_maskz_cvtepi32_epi16(kAll, words);
        // The narrowing stays in a register: fused with a masked store after it, the compiler
        // may make it one vpmovdw to memory, which AMD Zen 4 runs as microcode.
        __asm__("" : "+v"(narrowed));
        return narrowed;
    }
#endif
};

}  // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel halves are taken in little-endian order");

}  // namespace fb
