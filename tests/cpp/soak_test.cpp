// Opens and closes devices of every kind many times, the failing ones included, and checks that
// the process's descriptors stay flat and its resident memory grows by the records alone: every
// path through open and close must give back all it took but the record of an open that
// succeeded, which close clears and keeps (the JNI layer never frees it, so that a stale handle
// reads an empty device).

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "device/device.h"
#include "fake_framebuffer.h"
#include "frame/frame.h"

namespace {

// FB_SOAK_CYCLES shortens the run where each cycle is slow (under Valgrind).
int soakCycles() {
    const char* value = getenv("FB_SOAK_CYCLES");
    return value != nullptr ? atoi(value) : 20000;
}

bool runsUnderMemoryChecker() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return RUNNING_ON_VALGRIND != 0;
#endif
}

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long total = 0, resident = 0;
    statm >> total >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What an open of this kind must end in; a record, if any, is used once and closed.
struct OpenCase {
    const char* name;
    fb::OpenError error;
    void (*provoke)(FakeFramebuffer&);  // null for names that are not the fake node
};

void noFault(FakeFramebuffer&) {}
void failOpen(FakeFramebuffer& fake) { fake.failOpen = true; }
void openAsDescriptorZero(FakeFramebuffer& fake) { fake.openAsDescriptorZero = true; }
void failFixedInfo(FakeFramebuffer& fake) { fake.failFixedInfo = true; }
void failVariableInfo(FakeFramebuffer& fake) { fake.failVariableInfo = true; }
void failMmap(FakeFramebuffer& fake) { fake.failMmap = true; }
void frameTooLarge(FakeFramebuffer& fake) {
    fake.var.xres = 65536;
    fake.var.yres = 16384;
}

const OpenCase kCases[] = {
    {"dummy_64x48", fb::kOpenOk, nullptr},
    {"dummy_0x0", fb::kOpenOk, nullptr},
    {"dummy_-1x10", fb::kCannotOpen, nullptr},
    {"dummy_2147483648x1", fb::kCannotOpen, nullptr},
    {"/no/such/fb0", fb::kCannotOpen, nullptr},
    {"/dev/null", fb::kNoFixedInfo, nullptr},
    {FakeFramebuffer::kPath, fb::kOpenOk, noFault},
    {FakeFramebuffer::kPath, fb::kCannotOpen, failOpen},
    {FakeFramebuffer::kPath, fb::kCannotOpen, openAsDescriptorZero},
    {FakeFramebuffer::kPath, fb::kNoFixedInfo, failFixedInfo},
    {FakeFramebuffer::kPath, fb::kNoVariableInfo, failVariableInfo},
    {FakeFramebuffer::kPath, fb::kCannotMap, failMmap},
    {FakeFramebuffer::kPath, fb::kCannotOpen, frameTooLarge},
};

bool isCleared(const DeviceRecord& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    return std::all_of(bytes, bytes + sizeof record, [](unsigned char b) { return b == 0; });
}

// The records closed and kept, as the JVM's process keeps them; the test frees them at its end,
// so that the leak checkers see the rest.
struct KeptRecords {
    std::vector<DeviceRecord*> records;
    size_t bytes = 0;  // their heap blocks, with the allocator's header

    ~KeptRecords() {
        for (DeviceRecord* record : records) free(record);
    }
    void keep(DeviceRecord* record) {
        records.push_back(record);
        bytes += malloc_usable_size(record) + sizeof(size_t);
    }
};

// One open of the case, a frame pushed to what opened, and its close, which must leave the record
// cleared; it stays allocated, as close leaves it.
bool runCase(const OpenCase& c, std::vector<uint32_t>& frame, KeptRecords& kept) {
    FakeFramebuffer fake(64, 48, 16);
    if (c.provoke != nullptr) c.provoke(fake);
    fb::OpenResult result = fb::openDevice(c.name);
    if (result.error != c.error || (result.record != nullptr) != (c.error == fb::kOpenOk)) {
        return false;
    }
    if (result.record == nullptr) return true;
    frame[frame.size() / 2] ^= 0x00FFFFFF;
    fb::updateFrame(*result.record, frame.data(), frame.size());
    fb::closeDevice(*result.record);
    kept.keep(result.record);
    return isCleared(*result.record);
}

// Runs every case the given number of times; reports the first that ended otherwise.
std::string runCycles(int cycles, KeptRecords& kept) {
    std::vector<uint32_t> frame(64 * 48, 0x00102030);
    for (int i = 0; i < cycles; ++i) {
        for (const OpenCase& c : kCases) {
            if (!runCase(c, frame, kept)) return c.name;
        }
    }
    return "";
}

TEST(Soak, OpeningAndClosingEveryKindOfDeviceGivesBackAllButTheClearedRecords) {
    const int cycles = soakCycles();
    KeptRecords warmUp;
    // Every open prints; the capture holds its one descriptor from before the first count on.
    testing::internal::CaptureStdout();
    ASSERT_EQ(runCycles(100, warmUp), "");  // warms up the allocator and stdio
    KeptRecords kept;
    const auto opensThatSucceed = std::count_if(std::begin(kCases), std::end(kCases),
                                                [](const OpenCase& c) { return c.error == fb::kOpenOk; });
    kept.records.reserve(size_t(cycles) * size_t(opensThatSucceed));
    const int descriptorsBefore = openDescriptors();
    const long residentBefore = residentKiB();

    std::string failed = runCycles(cycles, kept);

    const int descriptorsAfter = openDescriptors();
    const long residentAfter = residentKiB();
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(failed, "") << "an open ended with another result, or its close left the record uncleared";
    EXPECT_NE(output.find("Error: cannot open framebuffer device. /no/such/fb0"), std::string::npos);

    const size_t opens = size_t(cycles) * (sizeof kCases / sizeof kCases[0]);
    // The records and the list that keeps them: what close leaves, and the test's own.
    const long keptKiB = long((kept.bytes + kept.records.size() * sizeof(DeviceRecord*)) / 1024);
    printf("soak: %zu opens in %d cycles; descriptors %d -> %d; resident %ld -> %ld KiB, of which "
           "%zu records kept after close, %ld KiB with the list of them\n",
           opens, cycles, descriptorsBefore, descriptorsAfter, residentBefore, residentAfter,
           kept.records.size(), keptKiB);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore) << "descriptors leaked";
    // Beyond the kept records: a device name leaked at every successful open (3 cases a cycle,
    // a block of 32 bytes) adds about 1.8 MiB over the default 20000 cycles; a leaked last frame
    // of the 64x48 dummy, 12 KiB a cycle. AddressSanitizer and Valgrind keep freed blocks back
    // for a while, so there the resident size grows anyway; their leak checkers see every block
    // at exit.
    if (!runsUnderMemoryChecker()) {
        EXPECT_LT(residentAfter - residentBefore - keptKiB, 1024) << "resident memory grew beyond the kept records";
    }
}

}  // namespace
