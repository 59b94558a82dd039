// Handles of records above and below 2 GiB, through the six entry points as the JVM calls them.
//
// On a 32-bit system a record at 2 GiB or above has a negative handle. Under qemu-arm every
// allocation lands below 2 GiB, so the record is placed by hand: malloc is wrapped at link time
// and, while a placement is armed, hands out memory mapped at a chosen address instead.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jni/frame_buffer_natives.h"
#include "device/device.h"
#include "fake_framebuffer.h"
#include "jni/jni_support.h"
#include "hex_text.h"

namespace {

constexpr bool kIs32Bit = sizeof(void*) == 4;
constexpr uint64_t k2GiB = 0x80000000u;

void* gPlacement = nullptr;  // handed out by the next allocation, then cleared

void* takePlacement(size_t size) {
    if (gPlacement == nullptr || size > size_t(getpagesize())) return nullptr;
    void* placed = gPlacement;
    gPlacement = nullptr;
    return placed;
}

}  // namespace

// The record's malloc and memset may be folded into one calloc by the compiler: both are wrapped.
extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __wrap_malloc(size_t size) {
    void* placed = takePlacement(size);
    return placed != nullptr ? placed : __real_malloc(size);
}
extern "C" void* __wrap_calloc(size_t count, size_t size) {
    bool small = size != 0 && count <= size_t(getpagesize()) / size;
    void* placed = small ? takePlacement(count * size) : nullptr;
    if (placed == nullptr) return __real_calloc(count, size);
    return memset(placed, 0, count * size);
}

namespace {

// One page mapped at the hint if it is free, else wherever the system puts it.
class MappedPage {
public:
    explicit MappedPage(uintptr_t hint) {
        size_ = size_t(getpagesize());
        void* page = mmap(reinterpret_cast<void*>(hint), size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (page == MAP_FAILED) {  // taken (a sanitizer's shadow, say): let the system choose
            page = mmap(reinterpret_cast<void*>(hint), size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        page_ = page == MAP_FAILED ? nullptr : page;
    }
    ~MappedPage() {
        if (page_ != nullptr) munmap(page_, size_);
    }
    MappedPage(const MappedPage&) = delete;
    MappedPage& operator=(const MappedPage&) = delete;

    void* get() const { return page_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(page_); }

private:
    void* page_;
    size_t size_;
};

int gPinned = 0;  // int[] pins taken and not yet released

// Just enough of a JNIEnv for the entry points: a jstring is a C string, an int[] a vector.
class FakeJni {
public:
    FakeJni() {
        functions_.GetStringUTFChars = [](JNIEnv*, jstring string, jboolean*) {
            return reinterpret_cast<const char*>(string);
        };
        functions_.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char*) {};
        functions_.GetArrayLength = [](JNIEnv*, jarray array) {
            return jsize(reinterpret_cast<std::vector<jint>*>(array)->size());
        };
        functions_.GetPrimitiveArrayCritical = [](JNIEnv*, jarray array, jboolean*) -> void* {
            ++gPinned;
            return reinterpret_cast<std::vector<jint>*>(array)->data();
        };
        functions_.ReleasePrimitiveArrayCritical = [](JNIEnv*, jarray, void*, jint) { --gPinned; };
        env_.functions = &functions_;
    }
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &env_; }
    static jstring string(const char* chars) {
        return reinterpret_cast<jstring>(const_cast<char*>(chars));
    }
    static jintArray array(std::vector<jint>& pixels) {
        return reinterpret_cast<jintArray>(&pixels);
    }

private:
    JNINativeInterface_ functions_{};
    JNIEnv env_{};
};

// What the Java side must see for a record at this address: on a 32-bit system the address
// sign-extended, so that bit 31 fills the upper half; on a 64-bit system the address itself.
void expectHandleOf(uint64_t address, jlong handle) {
    if (kIs32Bit) {
        EXPECT_EQ(uint32_t(uint64_t(handle)), address) << "low half is the address";
        EXPECT_EQ(uint32_t(uint64_t(handle) >> 32), address >= k2GiB ? 0xFFFFFFFFu : 0u)
            << "upper half repeats bit 31";
        EXPECT_EQ(handle < 0, address >= k2GiB);
    } else {
        EXPECT_EQ(uint64_t(handle), address);
    }
}

TEST(HandleConversion, AddressesOnBothSidesOf2GiBAndBackAgain) {
    struct Case {
        uint64_t address;
        int64_t handle32;  // what a 32-bit build must hand out
    };
    const Case cases[] = {
        {0x00010000u, 0x00010000},
        {0x7FFFFFF8u, 0x7FFFFFF8},
        {0x80000000u, -0x80000000LL},
        {0xB6F01000u, -0x490FF000LL},  // where a Pi's shared libraries and mmaps live
        {0xFFFFF000u, -0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("address " + hexText(c.address));
        auto* record = reinterpret_cast<DeviceRecord*>(uintptr_t(c.address));
        jlong handle = jni::handleFromRecord(record);
        EXPECT_EQ(handle, kIs32Bit ? c.handle32 : int64_t(c.address));
        EXPECT_EQ(jni::recordFromHandle<DeviceRecord>(handle), record);
        if (kIs32Bit) {  // only the low 32 bits lead back to the record
            EXPECT_EQ(jni::recordFromHandle<DeviceRecord>(jlong(uint64_t(handle) & 0xFFFFFFFFu)), record);
        }
    }
    if (!kIs32Bit) {  // a 64-bit address keeps its upper half
        auto* high = reinterpret_cast<DeviceRecord*>(uintptr_t(0x00007F12345678C0ULL));
        EXPECT_EQ(jni::handleFromRecord(high), jlong(0x00007F12345678C0LL));
        EXPECT_EQ(jni::recordFromHandle<DeviceRecord>(jlong(0x00007F12345678C0LL)), high);
    }
}

// What an open answers in place of a handle (FrameBuffer's codes, TouchDevice's errno values, up
// to the first page's end) reaches no record: every entry point reads it as an empty device.
TEST(HandleConversion, AnOpensAnswerInPlaceOfAHandleIsNoRecord) {
    FakeJni jni;
    std::vector<jint> pixels(4, 0x00FFFFFF);
    for (jlong answer : {jlong(0), jlong(fb::kCannotOpen), jlong(fb::kCannotMap), jlong(fb::kCardCannotOpen),
                         jlong(fb::kLastOpenError), jlong(ENOTTY), jlong(4095)}) {
        SCOPED_TRACE("answer " + std::to_string(answer));
        EXPECT_EQ(jni::recordFromHandle<DeviceRecord>(answer), nullptr);
        EXPECT_EQ(Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth(jni.env(), nullptr, answer), 0);
        EXPECT_EQ(Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(jni.env(), nullptr, answer,
                                                                             FakeJni::array(pixels)),
                  JNI_FALSE);
        Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(jni.env(), nullptr, answer);
    }
    EXPECT_NE(jni::recordFromHandle<DeviceRecord>(4096), nullptr) << "the second page may hold a record";
}

class PlacedRecordTest : public testing::TestWithParam<uintptr_t> {
protected:
    FakeJni jni;
};

// The record is opened at the placed address, read, updated and closed through the handle
// that openDevice returned, as Java would do with it.
TEST_P(PlacedRecordTest, HandleReachesTheSameRecordThroughEveryEntryPoint) {
    uintptr_t hint = GetParam();
    MappedPage page(hint);
    ASSERT_NE(page.get(), nullptr);
    ASSERT_EQ(page.address() >= k2GiB, hint >= k2GiB)
        << "page landed at " << hexText(page.address()) << " for a hint of " << hexText(hint);
    memset(page.get(), 0xA5, sizeof(DeviceRecord));

    gPlacement = page.get();
    jlong handle = Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice(
        jni.env(), nullptr, FakeJni::string("dummy_4x3"));
    ASSERT_EQ(gPlacement, nullptr) << "openDevice allocated no record";
    expectHandleOf(page.address(), handle);
    auto* record = static_cast<DeviceRecord*>(page.get());
    ASSERT_EQ(record->width, 4) << "the record was not opened at the placed address";

    EXPECT_EQ(Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth(jni.env(), nullptr, handle), 4);
    EXPECT_EQ(Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceHeight(jni.env(), nullptr, handle), 3);
    EXPECT_EQ(Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceBitsPerPixel(jni.env(), nullptr, handle), 0);

    std::vector<jint> frame(12, 0);
    frame[5] = 0x00FFFFFF;
    EXPECT_TRUE(Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(
        jni.env(), nullptr, handle, FakeJni::array(frame)));
    EXPECT_EQ(record->lastFrame[5], 0x00FFFFFFu);
    EXPECT_FALSE(Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(
        jni.env(), nullptr, handle, FakeJni::array(frame)));
    EXPECT_EQ(gPinned, 0);

    Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(jni.env(), nullptr, handle);
    const auto* bytes = static_cast<const unsigned char*>(page.get());
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof(DeviceRecord)),
              std::vector<unsigned char>(sizeof(DeviceRecord), 0))
        << "close did not clear the placed record";
    EXPECT_EQ(Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth(jni.env(), nullptr, handle), 0);
}

// Below 2 GiB, just either side of it, and where a Pi's mmap area lies.
INSTANTIATE_TEST_SUITE_P(Addresses, PlacedRecordTest,
                         testing::Values(uintptr_t(0x10000000u), uintptr_t(0x7FFF0000u),
                                         uintptr_t(0x80000000u), uintptr_t(0xB0000000u)),
                         [](const testing::TestParamInfo<uintptr_t>& param) {
                             char name[32];
                             snprintf(name, sizeof(name), "At0x%08llX",
                                      static_cast<unsigned long long>(param.param));
                             return std::string(name);
                         });

// After an update that wrote a device word, one sync of the node, made once the array is let
// go (a driver with deferred I/O then sends the frame at once, and may take a while doing it).
struct SyncStep {
    int flip;         // the pixel this update changes, or -1 for the same frame again
    bool changed;     // what the update returns
    size_t syncs;     // syncs of the node so far
};

struct SyncCase {
    const char* what;
    const char* device;    // the fake node or a dummy name
    uint32_t depth;
    uint32_t mappedRows;   // rows of the 4x3 frame inside the node's memory
    const char* noFlush;   // PIFRAMEBUFFER_NO_FLUSH when the device is opened; null: unset
    bool switchAfterOpen;  // PIFRAMEBUFFER_NO_FLUSH=1 set after the open, before the updates
    std::vector<SyncStep> steps;
};

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.what; }

class SyncAfterUpdate : public testing::TestWithParam<SyncCase> {
protected:
    void TearDown() override { unsetenv(fb::kNoFlushVariable); }
    FakeJni jni;
};

TEST_P(SyncAfterUpdate, OneSyncPerUpdateThatWroteAWordAfterTheArrayIsReleased) {
    const SyncCase& c = GetParam();
    FakeFramebuffer fake(4, 3, c.depth);
    fake.fix.smem_len = c.mappedRows * fake.fix.line_length;
    fake.memory.assign(fake.fix.smem_len, 0);  // a black screen: a black frame is no change
    int pinnedAtSync = -1;
    fake.onSync = [&] { pinnedAtSync = std::max(pinnedAtSync, gPinned); };
    if (c.noFlush != nullptr) setenv(fb::kNoFlushVariable, c.noFlush, 1);

    testing::internal::CaptureStdout();
    jlong handle = Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice(
        jni.env(), nullptr, FakeJni::string(c.device));
    testing::internal::GetCapturedStdout();
    ASSERT_GT(uint64_t(handle), uint64_t(jni::kLastErrorHandle)) << "open failed: " << handle;
    if (c.switchAfterOpen) setenv(fb::kNoFlushVariable, "1", 1);

    std::vector<jint> frame(12, 0);
    for (size_t s = 0; s < c.steps.size(); ++s) {
        const SyncStep& step = c.steps[s];
        if (step.flip >= 0) frame[size_t(step.flip)] ^= 0x00FFFFFF;
        testing::internal::CaptureStderr();
        bool changed = Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(
            jni.env(), nullptr, handle, FakeJni::array(frame));
        testing::internal::GetCapturedStderr();
        // The sync may still be on the node's thread: the wait the next update makes comes first.
        fb::prepareFrame(*jni::recordFromHandle<DeviceRecord>(handle));
        EXPECT_EQ(changed, step.changed) << "update " << s;
        EXPECT_EQ(fake.syncs(), step.syncs) << "update " << s;
    }
    if (pinnedAtSync >= 0) {
        EXPECT_EQ(pinnedAtSync, 0) << "synced while the array was pinned";
    }
    Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(jni.env(), nullptr, handle);
    free(jni::recordFromHandle<DeviceRecord>(handle));
}

constexpr const char* kNode = FakeFramebuffer::kPath;

INSTANTIATE_TEST_SUITE_P(Devices, SyncAfterUpdate, testing::Values(
    SyncCase{"node: changed, unchanged, changed", kNode, 16, 3, nullptr, false,
             {{5, true, 1}, {-1, false, 1}, {7, true, 2}, {7, true, 3}}},
    SyncCase{"node opened with the switch set", kNode, 16, 3, "1", false,
             {{5, true, 0}, {6, true, 0}}},
    SyncCase{"switch other than 1 leaves syncs on", kNode, 16, 3, "0", false, {{5, true, 1}}},
    SyncCase{"switch set after the open is not seen", kNode, 16, 3, nullptr, true,
             {{5, true, 1}}},
    SyncCase{"change outside the mapping writes nothing", kNode, 16, 2, nullptr, false,
             {{9, false, 0}, {2, true, 1}}},
    SyncCase{"dummy", "dummy_4x3", 16, 3, nullptr, false, {{5, true, 0}}},
    SyncCase{"32 bpp node", kNode, 32, 3, nullptr, false, {{5, false, 0}}}),
    [](const testing::TestParamInfo<SyncCase>& param) {
        std::string name = param.param.what;
        for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
