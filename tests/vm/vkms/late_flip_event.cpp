// Preloaded (LD_PRELOAD) into the JVM of the vkms check: counts the DRM calls a program makes on a
// card, and makes one wait for a page flip's event run out though the event comes, as a wait does
// on a loaded machine. Only descriptors of DRM card nodes are touched; every other call goes
// straight to the C library.
//
//   LATE_FLIP_WAIT=K      the K-th poll on a card sleeps for its whole timeout and answers 0
//   DRM_CALL_COUNTS=FILE  at exit, "NAME COUNT" lines: polls, late waits, the page flip events
//                         read, each ioctl counted below with how many of them failed; and
//                         "blanks N..." with the vertical blank count of each flip event
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "drm.h"
#include "drm_mode.h"

namespace {

int (*realPoll)(pollfd*, nfds_t, int);
int (*realIoctl)(int, unsigned long, ...);
ssize_t (*realRead)(int, void*, size_t);
long polls, lateWaits, lateAt = -1;
// Page flip completions read from the card, and the vertical blank counts they carry.
constexpr long kMaxEvents = 4096;
long flipEvents;
unsigned sequences[kMaxEvents];

struct Counted {
    unsigned long request;
    const char* name;
    long calls, failed;
};
Counted counted[] = {
    {DRM_IOCTL_MODE_PAGE_FLIP, "PAGE_FLIP", 0, 0},
    {DRM_IOCTL_MODE_DIRTYFB, "DIRTYFB", 0, 0},
    {DRM_IOCTL_MODE_SETCRTC, "SETCRTC", 0, 0},
    {DRM_IOCTL_MODE_RMFB, "RMFB", 0, 0},
};

bool isCard(int fd) {
    struct stat node {};
    return fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) && major(node.st_rdev) == 226 &&
           minor(node.st_rdev) < 64;
}

__attribute__((constructor)) void start() {
    realPoll = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    realIoctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
    realRead = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    const char* late = getenv("LATE_FLIP_WAIT");
    if (late != nullptr) lateAt = atol(late);
}

__attribute__((destructor)) void report() {
    const char* path = getenv("DRM_CALL_COUNTS");
    FILE* out = path != nullptr ? fopen(path, "w") : nullptr;
    if (out == nullptr) return;
    fprintf(out, "polls %ld\nlate-waits %ld\nflip-events %ld\nblanks", polls, lateWaits, flipEvents);
    for (long i = 0; i < flipEvents && i < kMaxEvents; ++i) fprintf(out, " %u", sequences[i]);
    fprintf(out, "\n");
    for (const Counted& c : counted) fprintf(out, "%s %ld\n%s-failed %ld\n", c.name, c.calls, c.name, c.failed);
    fclose(out);
}

}  // namespace

// The C library declares poll's array as written only; the caller has filled it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" __attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (count == 1 && isCard(fds[0].fd) && ++polls == lateAt) {
        ++lateWaits;
        timespec wait{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
        nanosleep(&wait, nullptr);
        fds[0].revents = 0;
        return 0;
    }
    return realPoll(fds, count, timeoutMs);
}

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    int result = realIoctl(fd, request, argument);
    int error = errno;
    for (Counted& c : counted) {
        if (c.request != request || !isCard(fd)) continue;
        ++c.calls;
        if (result != 0) ++c.failed;
    }
    errno = error;
    return result;
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t length) {
    ssize_t result = realRead(fd, buffer, length);
    int error = errno;
    if (result > 0 && isCard(fd)) {
        const char* bytes = static_cast<const char*>(buffer);
        for (size_t at = 0; at + sizeof(drm_event_vblank) <= size_t(result);) {
            drm_event_vblank event;
            memcpy(&event, bytes + at, sizeof event);
            if (event.base.length < sizeof(drm_event)) break;
            if (event.base.type == DRM_EVENT_FLIP_COMPLETE) {
                if (flipEvents < kMaxEvents) sequences[flipEvents] = event.sequence;
                ++flipEvents;
            }
            at += event.base.length;
        }
    }
    errno = error;
    return result;
}
