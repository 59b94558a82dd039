#include "test_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

// A page without access on either side of the buffer's pages, so that each placement has its
// edge and the other side cannot be reached by accident either.
TestBuffer::TestBuffer(size_t bytes, Placement placement) : size_(bytes) {
    if (placement == Placement::kHeap) {
        data_ = static_cast<uint8_t*>(malloc(bytes > 0 ? bytes : 1));
        if (data_ == nullptr) throw std::bad_alloc();
        return;
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t dataPages = bytes / page + (bytes % page != 0 || bytes == 0 ? 1 : 0);
    regionBytes_ = (dataPages + 2) * page;
    region_ = mmap(nullptr, regionBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region_ == MAP_FAILED) {
        region_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "mmap of a guarded buffer");
    }
    uint8_t* first = static_cast<uint8_t*>(region_) + page;
    if (mprotect(first, dataPages * page, PROT_READ | PROT_WRITE) != 0) {
        int error = errno;
        munmap(region_, regionBytes_);
        throw std::system_error(error, std::generic_category(), "mprotect of a guarded buffer");
    }
    data_ = placement == Placement::kEndsAtUnmappedPage ? first + dataPages * page - bytes : first;
}

TestBuffer::~TestBuffer() {
    if (region_ != nullptr)
        munmap(region_, regionBytes_);
    else
        free(data_);
}
