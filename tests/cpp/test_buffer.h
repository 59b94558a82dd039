#pragma once

#include <cstddef>
#include <cstdint>

// Where a test buffer lies. On the heap, next to other allocations, or against a page that is
// not mapped: its last byte right before such a page, or its first byte right after one. A pass
// that reads or writes one lane past either end then faults on the spot, whatever instruction
// it used: AddressSanitizer does not check masked vector loads and stores, Valgrind does not run
// AVX-512 code, but the MMU sees every access.
enum class Placement { kHeap, kEndsAtUnmappedPage, kStartsAfterUnmappedPage };

// Names for test cases: "heap", "endsAtUnmappedPage", "startsAfterUnmappedPage".
const char* placementName(Placement placement);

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
