// The entry points of TouchDevice, the Java side of a touch controller's event device: each
// turns its handle into a record and calls a plain function of the touch units.

#include <jni.h>

#include <errno.h>

#include <cstdint>

#include "touch/touch_device.h"

// The header javac writes for the Java class: a native whose descriptor no longer matches
// these definitions fails to compile here.
#include "org_zarvo_pi_framebuffer_TouchDevice.h"

using touch::TouchRecord;

namespace {

// errno values stand in for a handle where the open failed; no record lies in the first page.
constexpr jlong kLastOpenError = 4095;

TouchRecord* recordFromHandle(jlong handle) {
    if (handle >= 0 && handle <= kLastOpenError) return nullptr;
    return reinterpret_cast<TouchRecord*>(static_cast<intptr_t>(handle));
}

jlong handleFromRecord(TouchRecord* record) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(record));
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_openTouchDevice(JNIEnv* env, jclass, jstring path, jboolean grab) {
    if (path == nullptr) return ENOENT;
    const char* chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) return ENOMEM;  // the VM has an OutOfMemoryError pending
    int error = 0;
    TouchRecord* record = touch::openTouch(chars, grab == JNI_TRUE, &error);
    env->ReleaseStringUTFChars(path, chars);
    return record != nullptr ? handleFromRecord(record) : jlong(error);
}

JNIEXPORT jstring JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_describeTouchDevice(JNIEnv* env, jclass, jlong handle,
                                                               jintArray description) {
    TouchRecord* record = recordFromHandle(handle);
    if (record == nullptr || description == nullptr ||
        env->GetArrayLength(description) < touch::kDescriptionLength) {
        return nullptr;
    }
    jint values[touch::kDescriptionLength];
    touch::describeTouch(*record, reinterpret_cast<int32_t*>(values));
    env->SetIntArrayRegion(description, 0, touch::kDescriptionLength, values);
    char name[256];
    touch::nameOfTouch(*record, name, sizeof name);
    return env->NewStringUTF(name);
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_pollTouchDevice(JNIEnv* env, jclass, jlong handle,
                                                           jint timeoutMillis, jintArray frame) {
    TouchRecord* record = recordFromHandle(handle);
    if (record == nullptr || frame == nullptr || env->GetArrayLength(frame) < touch::kFrameLength) {
        return -EINVAL;
    }
    jint values[touch::kFrameLength];
    int result = touch::pollTouch(*record, timeoutMillis, reinterpret_cast<int32_t*>(values));
    if (result == 1) env->SetIntArrayRegion(frame, 0, touch::kFrameLength, values);
    return result;
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_wakeTouchDevice(JNIEnv*, jclass, jlong handle, jboolean closing) {
    TouchRecord* record = recordFromHandle(handle);
    if (record != nullptr) touch::wakeTouch(*record, closing == JNI_TRUE);
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_closeTouchDevice(JNIEnv*, jclass, jlong handle) {
    touch::closeTouch(recordFromHandle(handle));
}

}  // extern "C"
