#pragma once

#include <linux/fb.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Stands in for a framebuffer driver behind one device path while it lives: open, ioctl, mmap,
// munmap, fsync, fdatasync and close of that node are answered from here and logged, and mincore
// of its memory is answered unlogged; every other call goes to the real system. The library's
// own calls reach it through link-time wrapping. A sync may come from the node's sending
// thread: it is logged under a lock, and onSync runs on that thread.
class FakeFramebuffer {
public:
    static constexpr const char* kPath = "/fake/fb0";
    static constexpr int kFd = 77;

    FakeFramebuffer(uint32_t xres, uint32_t yres, uint32_t bitsPerPixel);
    ~FakeFramebuffer();
    FakeFramebuffer(const FakeFramebuffer&) = delete;
    FakeFramebuffer& operator=(const FakeFramebuffer&) = delete;

    // Failures to provoke.
    bool openAsDescriptorZero = false;
    bool failOpen = false;
    bool failFixedInfo = false;
    bool failVariableInfo = false;
    bool failMmap = false;
    int syncError = 0;  // errno of every fsync and fdatasync of the node; 0: they succeed
    // Whether the memory is pages that deferred I/O tracks (mincore: resident), as a panel
    // driver's; false: device memory that the display reads, as HDMI's (not resident).
    bool pageBacked = true;

    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    std::vector<uint8_t> memory;  // the device memory that mmap hands out

    // Calls that reached the fake node, in order: "open", "FBIOGET_FSCREENINFO", "mmap 1600",
    // "fsync 77", "fdatasync 77", "munmap 1600", "close 77".
    std::vector<std::string> calls;

    // Run inside every fsync or fdatasync of the node, to see what holds while the driver is asked.
    std::function<void()> onSync;

    // How many fsync and fdatasync calls reached the node so far.
    size_t syncs() const;

    // Logs a call; the sending thread's syncs and the test's thread may log at the same time.
    void log(std::string call);

    // Sets the line length, grows device memory to fit, and fills it with a marker byte.
    void setLineLength(uint32_t bytes);

    static FakeFramebuffer* active();

private:
    mutable std::mutex logLock_;
};
