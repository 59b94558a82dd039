// The seven JNI entry points: each turns its handle into a record and calls a plain function.

#include "jni/frame_buffer_natives.h"

#include <cstdint>
#include <cstdio>

#include "device/device.h"
#include "device/drm_device.h"
#include "frame/frame.h"
#include "device/frame_cost.h"
#include "jni/handle.h"

#include <unistd.h>

// The header javac writes for the Java class: a native whose descriptor no longer matches our
// declarations fails to compile here.
#include "org_zarvo_pi_framebuffer_FrameBuffer.h"

using fb::handleFromRecord;
using fb::recordFromHandle;

namespace {

// Holds a Java string's modified UTF-8 bytes and gives them back on every path.
class StringChars {
public:
    StringChars(JNIEnv* env, jstring string)
        : env_(env), string_(string),
          chars_(string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    ~StringChars() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
    }
    StringChars(const StringChars&) = delete;
    StringChars& operator=(const StringChars&) = delete;
    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring string_;
    const char* chars_;
};

// Pins an int[] in place for the length of one update; no JNI call may happen while it lives.
class PinnedPixels {
public:
    PinnedPixels(JNIEnv* env, jintArray array)
        : env_(env), array_(array),
          elements_(static_cast<jint*>(env->GetPrimitiveArrayCritical(array, nullptr))) {}
    ~PinnedPixels() {
        if (elements_ != nullptr) env_->ReleasePrimitiveArrayCritical(array_, elements_, 0);
    }
    PinnedPixels(const PinnedPixels&) = delete;
    PinnedPixels& operator=(const PinnedPixels&) = delete;
    const uint32_t* get() const { return reinterpret_cast<const uint32_t*>(elements_); }

private:
    JNIEnv* env_;
    jintArray array_;
    jint* elements_;
};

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
    StringChars name(env, deviceName);
    if (deviceName != nullptr && name.get() == nullptr) {
        puts("Error: cannot read the device name.");  // the VM has an OutOfMemoryError pending
        return fb::kCannotOpen;
    }
    fb::OpenResult result = fb::openDevice(name.get());
    return result.record != nullptr ? handleFromRecord(result.record) : jlong(result.error);
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(JNIEnv*, jclass, jlong handle) {
    if (DeviceRecord* record = recordFromHandle(handle)) fb::closeDevice(*record);
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth(JNIEnv*, jclass, jlong handle) {
    DeviceRecord* record = recordFromHandle(handle);
    return record != nullptr ? record->width : 0;
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceHeight(JNIEnv*, jclass, jlong handle) {
    DeviceRecord* record = recordFromHandle(handle);
    return record != nullptr ? record->height : 0;
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceBitsPerPixel(JNIEnv*, jclass, jlong handle) {
    DeviceRecord* record = recordFromHandle(handle);
    return record != nullptr ? record->bitsPerPixel : 0;
}

JNIEXPORT jboolean JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(JNIEnv* env, jclass, jlong handle,
                                                             jintArray pixels) {
    DeviceRecord* record = recordFromHandle(handle);
    if (record == nullptr) return JNI_FALSE;
    // A missing array is an empty frame: nothing changes, an unsupported depth is still reported.
    // So is every frame for a depth that is not drawn, before the array is pinned: the message
    // goes to standard error, which may block, and a pinned array holds off garbage collection.
    if (pixels == nullptr || !fb::handlesDepth(*record)) {
        return fb::updateFrame(*record, nullptr, 0) ? JNI_TRUE : JNI_FALSE;
    }
    jsize count = env->GetArrayLength(pixels);
    // A card's wait for its last page flip may block: it is done before the array is pinned.
    if (record->card != 0) fb::prepareCardFrame(*record, fb::systemCardCalls());
    bool changed;
    {
        PinnedPixels pinned(env, pixels);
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
    DeviceRecord* record = recordFromHandle(handle);
    if (record == nullptr || cost == nullptr || env->GetArrayLength(cost) < 6) return;
    fb::FrameCost last = fb::lastFrameCost(*record, size_t(sysconf(_SC_PAGESIZE)));
    jlong values[6] = {last.box[0], last.box[1], last.box[2], last.box[3], jlong(last.panelBytes),
                       last.delivery};
    env->SetLongArrayRegion(cost, 0, 6, values);
}

}  // extern "C"
