// Opens and closes devices of every kind many times, the failing ones included, and checks that
// the process's descriptors and resident memory stay flat: every path through open and close
// must give back all it took.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "device.h"
#include "fake_framebuffer.h"
#include "frame.h"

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

// One open of the case, a frame pushed to what opened, and its close. The record itself stays
// allocated after close (a closed handle still reads as an empty device), so its owner frees it.
bool runCase(const OpenCase& c, std::vector<uint32_t>& frame) {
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
    free(result.record);
    return true;
}

// Runs every case the given number of times; reports the first that ended otherwise.
std::string runCycles(int cycles) {
    std::vector<uint32_t> frame(64 * 48, 0x00102030);
    for (int i = 0; i < cycles; ++i) {
        for (const OpenCase& c : kCases) {
            if (!runCase(c, frame)) return c.name;
        }
    }
    return "";
}

TEST(Soak, OpeningAndClosingEveryKindOfDeviceKeepsDescriptorsAndMemoryFlat) {
    const int cycles = soakCycles();
    // Every open prints; the capture holds its one descriptor from before the first count on.
    testing::internal::CaptureStdout();
    ASSERT_EQ(runCycles(100), "");  // warms up the allocator and stdio
    const int descriptorsBefore = openDescriptors();
    const long residentBefore = residentKiB();

    std::string failed = runCycles(cycles);

    const int descriptorsAfter = openDescriptors();
    const long residentAfter = residentKiB();
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(failed, "") << "an open ended with another result";
    EXPECT_NE(output.find("Error: cannot open framebuffer device. /no/such/fb0"), std::string::npos);

    const size_t opens = size_t(cycles) * (sizeof kCases / sizeof kCases[0]);
    printf("soak: %zu opens in %d cycles; descriptors %d -> %d; resident %ld -> %ld KiB\n", opens,
           cycles, descriptorsBefore, descriptorsAfter, residentBefore, residentAfter);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore) << "descriptors leaked";
    // A record leaked at every successful open (3 cases a cycle, 64 bytes with its name) adds
    // about 3.8 MiB over the default 20000 cycles; a leaked last frame of the 64x48 dummy,
    // 12 KiB a cycle. AddressSanitizer and Valgrind keep freed blocks back for a while, so
    // there the resident size grows anyway; their leak checkers see every block at exit.
    if (!runsUnderMemoryChecker()) {
        EXPECT_LT(residentAfter - residentBefore, 1024) << "resident memory grew";
    }
}

}  // namespace
