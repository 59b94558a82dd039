#pragma once

#include <cstddef>
#include <cstdint>

// Where a test buffer lies. On the heap, next to other allocations, or against a page that is
// not mapped: its last byte right before such a page, or its first byte right after one. A pass
// that reads or writes one lane past either end then faults on the spot, whatever instruction
// it used: AddressSanitizer does not check masked vector loads and stores, Valgrind does not run
// AVX-512 code, but the MMU sees every access.
enum class Placement { kHeap, kEndsAtUnmappedPage, kStartsAfterUnmappedPage };

// Where the three buffers of a frame pass lie: the Java array, the last frame and the device
// mapping. In each layout but the first, one of them lies against an unmapped page and the
// others on the heap, where their ends fall at any offset: a pass that works in blocks aligned to
// one buffer has a part block at the end of the others.
struct Layout {
    const char* name;  // for test names
    Placement array;
    Placement lastFrame;
    Placement mapping;
};

inline constexpr Layout kLayouts[] = {
    {"heap", Placement::kHeap, Placement::kHeap, Placement::kHeap},
    {"arrayEndsAtUnmappedPage", Placement::kEndsAtUnmappedPage, Placement::kHeap, Placement::kHeap},
    {"lastFrameEndsAtUnmappedPage", Placement::kHeap, Placement::kEndsAtUnmappedPage, Placement::kHeap},
    {"mappingEndsAtUnmappedPage", Placement::kHeap, Placement::kHeap, Placement::kEndsAtUnmappedPage},
    {"arrayStartsAfterUnmappedPage", Placement::kStartsAfterUnmappedPage, Placement::kHeap,
     Placement::kHeap},
    {"lastFrameStartsAfterUnmappedPage", Placement::kHeap, Placement::kStartsAfterUnmappedPage,
     Placement::kHeap},
    {"mappingStartsAfterUnmappedPage", Placement::kHeap, Placement::kHeap,
     Placement::kStartsAfterUnmappedPage},
};

// Bytes placed as asked; their content is undefined until written.
class TestBuffer {
public:
    TestBuffer(size_t bytes, Placement placement);
    ~TestBuffer();
    TestBuffer(const TestBuffer&) = delete;
    TestBuffer& operator=(const TestBuffer&) = delete;

    uint8_t* bytes() const { return data_; }
    // The buffer as 32-bit pixels: its size and start are multiples of 4 for pixel buffers.
    uint32_t* pixels() const { return reinterpret_cast<uint32_t*>(data_); }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* region_ = nullptr;  // the whole mapping, guard pages included; null on the heap
    size_t regionBytes_ = 0;
};
