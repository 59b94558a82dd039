#include "device/device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "device/device_kind.h"
#include "device/drm_device.h"
#include "device/sender.h"
#include "frame/frame.h"

namespace fb {
namespace {

// The last frame is kept as 32-bit pixels; its byte count must fit 32 bits so that a Java
// int[] can cover it and no size computation overflows on a 32-bit system.
constexpr uint64_t kMaxFrameBytes = UINT32_MAX;

DeviceRecord* newRecord(const char* deviceName) {
    auto* record = static_cast<DeviceRecord*>(malloc(sizeof(DeviceRecord)));
    if (record == nullptr) return nullptr;
    memset(record, 0, sizeof(DeviceRecord));
    record->deviceName = strdup(deviceName);
    if (record->deviceName == nullptr) {
        free(record);
        return nullptr;
    }
    return record;
}

// Zero-filled: what a dummy and a device of another depth start from; a 16 bpp device's last frame
// is then filled from the screen once its memory is mapped.
bool allocateLastFrame(DeviceRecord& record) {
    if (!frameSizeFits(record.width, record.height)) return false;
    uint64_t pixels = uint64_t(record.width) * uint64_t(record.height);
    // One pixel at least, so that an open record never has a null last frame.
    // The byte count fits 32 bits, so the pixel count fits size_t on every target.
    record.lastFrame = static_cast<uint32_t*>(calloc(size_t(pixels > 0 ? pixels : 1), sizeof(uint32_t)));
    return record.lastFrame != nullptr;
}

OpenError openDummy(DeviceRecord& record) {
    DummySize size = parseDummyName(record.deviceName);
    record.width = size.width;
    record.height = size.height;
    record.bitsPerPixel = kDummyDepth;
    if (!size.valid || !frameSizeFits(size.width, size.height)) {
        printf("Error: invalid dummy device size. %s\n", record.deviceName);
        return kCannotOpen;
    }
    if (!allocateLastFrame(record)) {
        printf("Error: cannot allocate the frame of dummy device. %s\n", record.deviceName);
        return kCannotOpen;
    }
    return kOpenOk;
}

// Whether the display reads the mapped memory itself (HDMI, the boot framebuffer): such a node
// needs no thread for its sync, which has nothing to send and returns at once. Its answer
// does not tell: with deferred I/O built into the kernel (Debian's and Raspberry Pi OS's) every node's fsync is
// accepted and returns at once where the driver has none. Its mapping does: such a driver maps
// its device memory itself, a mapping of no pages, which mincore calls not resident even just
// after a read; deferred I/O has to map pages, to learn which of them are written, and a page
// read is resident. Where mincore cannot tell, the node gets the thread: it costs a wake-up a
// frame where it was not needed, never a torn frame.
bool displayReadsMapping(const DeviceRecord& record) {
    if (record.mapping == nullptr || record.mapLength == 0) return false;
    (void)*static_cast<volatile const uint8_t*>(record.mapping);
    unsigned char resident = 0;
    return mincore(record.mapping, 1, &resident) == 0 && (resident & 1) == 0;
}

OpenError openFramebuffer(DeviceRecord& record) {
    int fd = open(record.deviceName, O_RDWR);
    if (fd <= 0) {
        // Descriptor 0 marks a record without a device, so such a node cannot be kept.
        if (fd == 0) close(fd);
        printf("Error: cannot open framebuffer device. %s\n", record.deviceName);
        return kCannotOpen;
    }
    record.fd = fd;
    printf("The framebuffer device %s was opened successfully.\n", record.deviceName);

    fb_fix_screeninfo fix{};
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        puts("Error reading fixed information.");
        return kNoFixedInfo;
    }
    fb_var_screeninfo var{};
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        puts("Error reading variable information.");
        return kNoVariableInfo;
    }

    record.width = int32_t(var.xres);
    record.height = int32_t(var.yres);
    record.bitsPerPixel = int32_t(var.bits_per_pixel);
    record.rowStride = rowStrideFor(var, fix);
    if (!allocateLastFrame(record)) {
        printf("Error: cannot allocate the frame of framebuffer device. %s\n", record.deviceName);
        return kCannotOpen;
    }
    printf("%dx%d, %d bpp  %ld bytes\n", int(var.xres), int(var.yres), int(var.bits_per_pixel),
           long(fix.smem_len));

    record.mapLength = fix.smem_len;
    void* mapping = mmap(nullptr, record.mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        puts("Failed to mmap.");
        return kCannotMap;
    }
    record.mapping = static_cast<uint8_t*>(mapping);
    takeScreenAsLastFrame(record);
    // Decided once here: only 16 bpp nodes are written by updates, so only they are synced.
    record.syncAfterWrite = record.bitsPerPixel == kDrawnDepth && !switchedOn(kNoFlushVariable) ? 1 : 0;
    // The thread comes with the first sync: an open that never draws (a size asked, a capture)
    // costs none.
    record.syncOnThread =
        record.syncAfterWrite == 1 && !sendsInUpdate() && !displayReadsMapping(record) ? 1 : 0;
    return kOpenOk;
}

// The record's fd is 0 until the node opened (0 itself is refused there), so a half-finished
// open and a close release alike.
void releaseFramebuffer(DeviceRecord& record) {
    if (record.mapping != nullptr) munmap(record.mapping, record.mapLength);
    if (record.fd != 0) close(record.fd);
}

// A driver without deferred I/O has no fsync of its own, and the kernel answers EINVAL for it
// (ENOTSUP or EROFS from some file systems' nodes): the answer stays the same as long as the
// node is open, so asking again on every frame would only cost a failing system call each time.
// Other errors (EIO, EINTR) may pass, so the node is asked again next time.
bool syncRefusedForGood(int error) { return error == EINVAL || error == ENOTSUP || error == EROFS; }

// 1 when the driver refused the sync for good.
int32_t syncRefusal(int fd) { return fsync(fd) != 0 && syncRefusedForGood(errno) ? 1 : 0; }

// The job of a syncing node's thread: fbtft's fsync returns once the written rows are on the
// panel's bus, a DRM panel driver's fbdev emulation's once its shadow is copied out. Writes
// nothing of the record: a refusal comes back as the job's result, for the caller's next wait.
int32_t syncNode(DeviceRecord& record, const void*) { return syncRefusal(record.fd); }

// Waits for the sync handed to the node's thread, and takes its answer as the inline sync
// does: a refusal for good switches the syncs off, and the thread, idle from then on, ends.
void awaitSync(DeviceRecord& record) {
    if (awaitSent(record.sender) == 0) return;
    record.syncAfterWrite = 0;
    stopSender(record.sender);
}

// After a changed update: the sync the node asks for, handed to its thread where it has one.
void syncIfAsked(DeviceRecord& record) {
    awaitSync(record);
    if (record.syncAfterWrite != 1) return;
    if (record.sender == nullptr && record.syncOnThread == 1) {
        record.sender = startSender(record);
        // None could be made: the syncs stay inside update, and no other is tried.
        if (record.sender == nullptr) record.syncOnThread = 0;
    }
    if (record.sender != nullptr) {
        handOver(*record.sender, syncNode, nullptr);
    } else if (syncRefusal(record.fd) != 0) {
        record.syncAfterWrite = 0;
    }
}

// The node's thread ends (after the sync pending) before its memory and descriptor go.
void releaseNode(DeviceRecord& record) {
    stopSender(record.sender);
    releaseFramebuffer(record);
}

void nothingToDo(DeviceRecord&) {}

constexpr DeviceKind kDummy{openDummy, nothingToDo, updateMemoryNotingBox, nothingToDo, memoryFrameCost,
                            nothingToDo};
constexpr DeviceKind kFramebuffer{openFramebuffer, awaitSync,       updateMemoryNotingBox,
                                  syncIfAsked,     memoryFrameCost, releaseNode};

// Memory the record does not own: only a thread of its own would be let go.
void stopSending(DeviceRecord& record) { stopSender(record.sender); }

constexpr DeviceKind kMemory{nullptr, awaitSync, updateMemoryNotingBox, syncIfAsked, memoryFrameCost,
                             stopSending};

// The kind a name opens as, or null (and says why) for a node that draws on no display.
const DeviceKind* kindToOpen(const char* deviceName) {
    if (deviceName[0] != '/') return &kDummy;
    switch (nodeKindOfName(deviceName)) {
    case NodeKind::kCard:
        return &cardKind();
    case NodeKind::kRenderNode:
        printf("Error: a DRM render node draws on no display; open the card, /dev/dri/cardN. %s\n",
               deviceName);
        return nullptr;
    case NodeKind::kFramebuffer:
        break;
    }
    return &kFramebuffer;
}

// Reads an optionally signed decimal int after optional white space, as %d does. Returns
// false when there is no number; marks an out-of-range number in overflow.
bool readInt(const char*& cursor, int32_t& value, bool& overflow) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(cursor, &end, 10);
    if (end == cursor) return false;
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        overflow = true;
        return false;
    }
    value = int32_t(parsed);
    cursor = end;
    return true;
}

}  // namespace

DummySize parseDummyName(const char* name) {
    static constexpr char kPrefix[] = "dummy_";
    DummySize size{0, 0, true};
    if (strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return size;
    const char* cursor = name + sizeof(kPrefix) - 1;
    bool overflow = false;
    if (readInt(cursor, size.width, overflow) && *cursor == 'x') {
        ++cursor;
        readInt(cursor, size.height, overflow);
    }
    size.valid = !overflow && size.width >= 0 && size.height >= 0;
    return size;
}

bool frameSizeFits(int32_t width, int32_t height) {
    if (width < 0 || height < 0) return false;
    return uint64_t(width) * uint64_t(height) * sizeof(uint32_t) <= kMaxFrameBytes;
}

uint32_t rowStrideFor(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    uint64_t packed = uint64_t(var.xres) * 2;
    return fix.line_length > packed ? fix.line_length : uint32_t(packed);
}

const DeviceKind& memoryKind() { return kMemory; }

OpenResult openDevice(const char* deviceName) {
    if (deviceName == nullptr) {
        puts("Error: cannot open framebuffer device without a name.");
        return {nullptr, kCannotOpen};
    }
    DeviceRecord* record = newRecord(deviceName);
    if (record == nullptr) {
        printf("Error: out of memory opening device. %s\n", deviceName);
        return {nullptr, kCannotOpen};
    }
    record->kind = kindToOpen(record->deviceName);
    OpenError error = record->kind != nullptr ? record->kind->open(*record) : kCannotOpen;
    if (error == kOpenOk) return {record, kOpenOk};
    // Never handed out: released as a close would, then freed as well.
    closeDevice(*record);
    free(record);
    return {nullptr, error};
}

bool switchedOn(const char* variable) {
    const char* value = getenv(variable);
    return value != nullptr && strcmp(value, "1") == 0;
}

void prepareFrame(DeviceRecord& record) { kindOf(record).prepare(record); }

void flushWrites(DeviceRecord& record) { kindOf(record).show(record); }

void closeDevice(DeviceRecord& record) {
    // The kind first: what it says on the way (a card's restore that failed, a send pending)
    // names the device.
    kindOf(record).release(record);
    free(record.deviceName);
    free(record.lastFrame);
    memset(&record, 0, sizeof(DeviceRecord));
}

}  // namespace fb
