/*
 * Each __wrap_ function asks whether a call belongs to the live fake, judging by path, descriptor
 * or address, then either answers it from that object's fields or forwards it to the __real_
 * function. What links the two sides is g_active, which the constructor sets and the destructor
 * clears, so it points to one fake at a time. A test sets up the object, runs the library against
 * it, then reads the recorded calls and the memory.
 */
#include "fake_framebuffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
FakeFramebuffer* g_active = nullptr;
// Being non-zero, the marker lets a test tell bytes nobody wrote from bytes cleared to zero.
constexpr uint8_t kUntouched = 0xA5;
}  // namespace

FakeFramebuffer::FakeFramebuffer(uint32_t xres, uint32_t yres, uint32_t bitsPerPixel) {
    var.xres = var.xres_virtual = xres;
    var.yres = var.yres_virtual = yres;
    var.bits_per_pixel = bitsPerPixel;
    // Needs var.yres already set, since the memory size is derived from it: 40x20 at 16 bits gives
    // 80 bytes a line and 1600 in all.
    setLineLength(xres * bitsPerPixel / 8);
    g_active = this;
}

FakeFramebuffer::~FakeFramebuffer() { g_active = nullptr; }

void FakeFramebuffer::setLineLength(uint32_t bytes) {
    fix.line_length = bytes;
    fix.smem_len = bytes * var.yres;
    // Replaces the contents and may move the storage, so an address handed out by an earlier mmap
    // must not be used after this.
    memory.assign(fix.smem_len, kUntouched);
}

FakeFramebuffer* FakeFramebuffer::active() { return g_active; }

void FakeFramebuffer::log(std::string call) {
    std::lock_guard<std::mutex> held(logLock_);
    calls.push_back(std::move(call));
}

size_t FakeFramebuffer::syncs() const {
    std::lock_guard<std::mutex> held(logLock_);
    size_t count = 0;
    // The match is anchored at position 0, so "fdatasync 77" is not also taken for an fsync.
    for (const std::string& call : calls)
        if (call.rfind("fsync ", 0) == 0 || call.rfind("fdatasync ", 0) == 0) ++count;
    return count;
}

namespace {

// True only while a fake lives, which is why callers may dereference g_active afterwards. With
// openAsDescriptorZero set, descriptor 0 belongs to the fake, so the flag has to stay the same
// from open to close.
bool isFakeFd(int fd) {
    FakeFramebuffer* fake = g_active;
    return fake != nullptr && fd == (fake->openAsDescriptorZero ? 0 : FakeFramebuffer::kFd);
}

int fakeOpen(FakeFramebuffer& fake) {
    fake.log("open");
    if (fake.failOpen) {
        errno = ENOENT;
        return -1;
    }
    return fake.openAsDescriptorZero ? 0 : FakeFramebuffer::kFd;
}

int fakeIoctl(FakeFramebuffer& fake, unsigned long request, void* argument) {
    if (request == FBIOGET_FSCREENINFO) {
        fake.log("FBIOGET_FSCREENINFO");
        if (fake.failFixedInfo) return -1;
        memcpy(argument, &fake.fix, sizeof fake.fix);
        return 0;
    }
    if (request == FBIOGET_VSCREENINFO) {
        fake.log("FBIOGET_VSCREENINFO");
        if (fake.failVariableInfo) return -1;
        memcpy(argument, &fake.var, sizeof fake.var);
        return 0;
    }
    // Any other request is logged by its decimal number and refused with ENOTTY, as the kernel
    // does for an unsupported ioctl.
    fake.log("ioctl " + std::to_string(request));
    errno = ENOTTY;
    return -1;
}

void* fakeMmap(FakeFramebuffer& fake, size_t length) {
    fake.log("mmap " + std::to_string(length));
    // A shorter mapping is accepted, a longer one refused: with 1600 bytes of memory, 1600
    // succeeds and 1601 fails. Writes through the returned address land directly in the fake's
    // memory.
    if (fake.failMmap || length > fake.memory.size()) return MAP_FAILED;
    return fake.memory.data();
}

}  // namespace

extern "C" {

// The linker's --wrap option binds these names to the original functions, so a newly wrapped call
// needs that option as well as its pair here.
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_close(int fd);
int __real_ioctl(int fd, unsigned long request, ...);
void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
void* __real_mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset);
int __real_munmap(void* address, size_t length);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_mincore(void* address, size_t length, unsigned char* vector);

static mode_t modeArgument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(arguments, unsigned)) : 0;
}

// open and open64 differ only in the real call behind them; the mode is passed on only when
// the flags say one was given.
static int openOrFake(int (*realOpen)(const char*, int, ...), const char* path, int flags,
                      va_list arguments) {
    if (g_active != nullptr && strcmp(path, FakeFramebuffer::kPath) == 0) return fakeOpen(*g_active);
    return realOpen(path, flags, modeArgument(flags, arguments));
}

int __wrap_open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int fd = openOrFake(__real_open, path, flags, arguments);
    va_end(arguments);
    return fd;
}

int __wrap_open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int fd = openOrFake(__real_open64, path, flags, arguments);
    va_end(arguments);
    return fd;
}

int __wrap_close(int fd) {
    if (isFakeFd(fd)) {
        g_active->log("close " + std::to_string(fd));
        return 0;
    }
    return __real_close(fd);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (isFakeFd(fd)) return fakeIoctl(*g_active, request, argument);
    return __real_ioctl(fd, request, argument);
}

void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    // Anonymous mappings usually pass descriptor -1, which never matches the fake, so they reach
    // the real call.
    if (isFakeFd(fd)) return fakeMmap(*g_active, length);
    return __real_mmap(address, length, protection, flags, fd, offset);
}

void* __wrap_mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
    if (isFakeFd(fd)) return fakeMmap(*g_active, length);
    return __real_mmap64(address, length, protection, flags, fd, offset);
}

// A driver with deferred I/O sends its dirty pages here; this one has nothing to send.
static int syncFake(const char* name, int fd) {
    // Logged before the hook runs, so onSync already finds this call in syncs(), and the log lock
    // is free again by then. The error is read after the hook, which can therefore set the outcome
    // of this very call.
    g_active->log(std::string(name) + " " + std::to_string(fd));
    if (g_active->onSync) g_active->onSync();
    if (g_active->syncError != 0) {
        errno = g_active->syncError;
        return -1;
    }
    return 0;
}

int __wrap_fsync(int fd) {
    if (isFakeFd(fd)) return syncFake("fsync", fd);
    return __real_fsync(fd);
}

int __wrap_fdatasync(int fd) {
    if (isFakeFd(fd)) return syncFake("fdatasync", fd);
    return __real_fdatasync(fd);
}

int __wrap_mincore(void* address, size_t length, unsigned char* vector) {
    FakeFramebuffer* fake = g_active;
    auto* at = static_cast<uint8_t*>(address);
    if (fake == nullptr || at < fake->memory.data() || at >= fake->memory.data() + fake->memory.size())
        return __real_mincore(address, length, vector);
    size_t page = size_t(getpagesize());
    // One byte per page, rounded up: with 4096-byte pages, 1600 bytes fill one entry and 5000 fill
    // two.
    memset(vector, fake->pageBacked ? 1 : 0, (length + page - 1) / page);
    return 0;
}

int __wrap_munmap(void* address, size_t length) {
    // Recognised by start address alone. The vector keeps its storage, so a test can still inspect
    // the pixels after the unmap.
    if (g_active != nullptr && address == g_active->memory.data()) {
        g_active->log("munmap " + std::to_string(length));
        return 0;
    }
    return __real_munmap(address, length);
}

}  // extern "C"
