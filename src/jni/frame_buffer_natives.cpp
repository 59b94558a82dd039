// The seven JNI entry points: each turns its handle into a record and calls a plain function.

#include "jni/frame_buffer_natives.h"

#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "device/device.h"
#include "device/frame_cost.h"
#include "frame/frame.h"
#include "jni/jni_support.h"

// The header javac writes for the Java class: a native whose descriptor no longer matches our
// declarations fails to compile here, and a constant the two sides share that differs fails
// the asserts below.
#include "org_zarvo_pi_framebuffer_FrameBuffer.h"

static_assert(fb::kLastOpenError <= jni::kLastErrorHandle, "every open error reads as no record");
static_assert(org_zarvo_pi_framebuffer_FrameBuffer_LAST_ERROR_CODE == fb::kCannotMap,
              "the public open codes end where the card's steps begin");
static_assert(org_zarvo_pi_framebuffer_FrameBuffer_CARD_CANNOT_OPEN == fb::kCardCannotOpen &&
                  org_zarvo_pi_framebuffer_FrameBuffer_CARD_MASTER_REFUSED == fb::kCardMasterRefused &&
                  org_zarvo_pi_framebuffer_FrameBuffer_CARD_NO_MODES == fb::kCardNoModes &&
                  org_zarvo_pi_framebuffer_FrameBuffer_CARD_NO_DISPLAY == fb::kCardNoDisplay &&
                  org_zarvo_pi_framebuffer_FrameBuffer_CARD_NO_RGB565 == fb::kCardNoRgb565 &&
                  org_zarvo_pi_framebuffer_FrameBuffer_CARD_NO_BUFFER == fb::kCardNoBuffer &&
                  org_zarvo_pi_framebuffer_FrameBuffer_CARD_NO_MEMORY == fb::kCardNoMemory,
              "a card's open steps");
static_assert(org_zarvo_pi_framebuffer_FrameBuffer_DRAWN_DEPTH == fb::kDrawnDepth &&
                  org_zarvo_pi_framebuffer_FrameBuffer_DUMMY_DEPTH == fb::kDummyDepth,
              "the depths updates handle");

namespace {

// The cost as getDeviceFrameCost hands it over: the box, then what the Java side reads by name.
enum CostSlot { kCostPanelBytes = 4, kCostDelivery = 5, kCostLength = 6 };
static_assert(org_zarvo_pi_framebuffer_FrameBuffer_COST_PANEL_BYTES == kCostPanelBytes &&
                  org_zarvo_pi_framebuffer_FrameBuffer_COST_DELIVERY == kCostDelivery &&
                  org_zarvo_pi_framebuffer_FrameBuffer_COST_LENGTH == kCostLength,
              "the cost's layout");
static_assert(org_zarvo_pi_framebuffer_FrameBuffer_DELIVERED_NOTHING == fb::kDeliveredNothing &&
                  org_zarvo_pi_framebuffer_FrameBuffer_DELIVERED_CLIP == fb::kDeliveredClip &&
                  org_zarvo_pi_framebuffer_FrameBuffer_DELIVERED_FLIP == fb::kDeliveredFlip &&
                  org_zarvo_pi_framebuffer_FrameBuffer_DELIVERED_MEMORY == fb::kDeliveredMemory,
              "how a frame went to the screen");

// Read by the Java loader in the file's bytes before it loads the file, so that a library left
// from another version (an old install on java.library.path) is refused with its version named
// rather than failing later on an entry point it lacks. Not a symbol: the library exports only
// its entry points. The library's target gives the version; the C++ tests, which compile this
// unit into programs of their own, do not.
#ifdef FB_VERSION
[[gnu::used]] const char kVersionMark[] = "piframebuffer-version=" FB_VERSION;
#endif

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice(JNIEnv* env, jclass, jstring deviceName) {
    jni::StringChars name(env, deviceName);
    if (name.failed()) {
        puts("Error: cannot read the device name.");  // the VM has an OutOfMemoryError pending
        return fb::kCannotOpen;
    }
    fb::OpenResult result = fb::openDevice(name.get());
    return result.record != nullptr ? jni::handleFromRecord(result.record) : jlong(result.error);
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(JNIEnv*, jclass, jlong handle) {
    if (DeviceRecord* record = jni::recordFromHandle<DeviceRecord>(handle)) fb::closeDevice(*record);
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth(JNIEnv*, jclass, jlong handle) {
    DeviceRecord* record = jni::recordFromHandle<DeviceRecord>(handle);
    return record != nullptr ? record->width : 0;
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceHeight(JNIEnv*, jclass, jlong handle) {
    DeviceRecord* record = jni::recordFromHandle<DeviceRecord>(handle);
    return record != nullptr ? record->height : 0;
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceBitsPerPixel(JNIEnv*, jclass, jlong handle) {
    DeviceRecord* record = jni::recordFromHandle<DeviceRecord>(handle);
    return record != nullptr ? record->bitsPerPixel : 0;
}

JNIEXPORT jboolean JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(JNIEnv* env, jclass, jlong handle,
                                                             jintArray pixels) {
    DeviceRecord* record = jni::recordFromHandle<DeviceRecord>(handle);
    if (record == nullptr) return JNI_FALSE;
    // A missing array is an empty frame: nothing changes, an unsupported depth is still reported.
    // So is every frame for a depth that is not drawn, before the array is pinned: the message
    // goes to standard error, which may block, and a pinned array holds off garbage collection.
    if (pixels == nullptr || !fb::handlesDepth(*record)) {
        return fb::updateFrame(*record, nullptr, 0) ? JNI_TRUE : JNI_FALSE;
    }
    jsize count = env->GetArrayLength(pixels);
    // The wait for the last frame's flip or send may block: it is done before the array is pinned.
    fb::prepareFrame(*record);
    bool changed;
    {
        jni::PinnedInts pinned(env, pixels);
        if (pinned.get() == nullptr) return JNI_FALSE;
        changed = fb::updateNotingBox(*record, pinned.get(), size_t(count), fb::boundFramePass());
    }
    // After the array is let go: the sync may wait for a flush the driver is running (for fbtft
    // that includes the panel's transfer), and a pinned array holds off the garbage collector.
    if (changed) fb::flushWrites(*record);
    return changed ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceFrameCost(JNIEnv* env, jclass, jlong handle,
                                                             jlongArray cost) {
    DeviceRecord* record = jni::recordFromHandle<DeviceRecord>(handle);
    if (record == nullptr || !jni::holds(env, cost, kCostLength)) return;
    fb::FrameCost last = fb::lastFrameCost(*record, size_t(sysconf(_SC_PAGESIZE)));
    jlong values[kCostLength] = {last.box[0], last.box[1], last.box[2], last.box[3]};
    values[kCostPanelBytes] = jlong(last.panelBytes);
    values[kCostDelivery] = last.delivery;
    env->SetLongArrayRegion(cost, 0, kCostLength, values);
}

}  // extern "C"
