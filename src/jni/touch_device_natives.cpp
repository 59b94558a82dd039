// The entry points of TouchDevice, the Java side of a touch controller's event device: each
// turns its handle into a record and calls a plain function of the touch units.

#include <errno.h>

#include <cstdint>

#include "jni/jni_support.h"
#include "touch/touch_device.h"

// The header javac writes for the Java class: a native whose descriptor no longer matches
// these definitions fails to compile here, and a constant the two sides share that differs
// fails the asserts below.
#include "org_zarvo_pi_framebuffer_TouchDevice.h"

using touch::TouchRecord;

static_assert(org_zarvo_pi_framebuffer_TouchDevice_LAST_ERROR == jni::kLastErrorHandle,
              "an errno in place of a handle is told from a record alike on both sides");
// FRAME_LENGTH is also the shortest array pollTouchDevice accepts and the number of ints it
// copies, so a difference would have Java read slots at the wrong offsets or be refused every
// time.
static_assert(org_zarvo_pi_framebuffer_TouchDevice_MAX_SLOTS == touch::kMaxContacts &&
                  org_zarvo_pi_framebuffer_TouchDevice_FRAME_HEADER == touch::kFrameHeader &&
                  org_zarvo_pi_framebuffer_TouchDevice_FRAME_LENGTH == touch::kFrameLength,
              "a frame's layout");
static_assert(org_zarvo_pi_framebuffer_TouchDevice_AXES == touch::kDescribedAxes &&
                  org_zarvo_pi_framebuffer_TouchDevice_AXIS_FIELDS == touch::kAxisFields &&
                  org_zarvo_pi_framebuffer_TouchDevice_DESCRIPTION_LENGTH == touch::kDescriptionLength,
              "a description's layout");
// Both sides index one flat int array by these, so two swapped positions would still run and only
// mix up the axes.
static_assert(org_zarvo_pi_framebuffer_TouchDevice_AXIS_X == touch::kAxisX &&
                  org_zarvo_pi_framebuffer_TouchDevice_AXIS_Y == touch::kAxisY &&
                  org_zarvo_pi_framebuffer_TouchDevice_AXIS_PRESSURE == touch::kAxisPressure &&
                  org_zarvo_pi_framebuffer_TouchDevice_AXIS_MT_X == touch::kAxisMtX &&
                  org_zarvo_pi_framebuffer_TouchDevice_AXIS_MT_Y == touch::kAxisMtY &&
                  org_zarvo_pi_framebuffer_TouchDevice_AXIS_MT_PRESSURE == touch::kAxisMtPressure,
              "where each axis stands in a description");
// openTouchDevice returns the errno itself as its result, so Java can compare it with these
// constants without a translation table.
static_assert(org_zarvo_pi_framebuffer_TouchDevice_ENOENT == ENOENT &&
                  org_zarvo_pi_framebuffer_TouchDevice_EACCES == EACCES &&
                  org_zarvo_pi_framebuffer_TouchDevice_EBUSY == EBUSY &&
                  org_zarvo_pi_framebuffer_TouchDevice_ENODEV == ENODEV &&
                  org_zarvo_pi_framebuffer_TouchDevice_ENOTTY == ENOTTY,
              "the errno values the Java side words");

extern "C" {

JNIEXPORT jlong JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_openTouchDevice(JNIEnv* env, jclass, jstring path, jboolean grab) {
    // StringChars does not count a null string as failed, so without this test a null path would
    // reach openTouch.
    if (path == nullptr) return ENOENT;
    jni::StringChars chars(env, path);
    if (chars.failed()) return ENOMEM;  // the VM has an OutOfMemoryError pending
    int error = 0;
    // The path's bytes are released when this function returns, so the pointer is good only for
    // the length of the call.
    TouchRecord* record = touch::openTouch(chars.get(), grab == JNI_TRUE, &error);
    // One jlong carries either outcome: a missing path gives 2 (ENOENT on Linux), which
    // recordFromHandle later reads as no record because it lies in 0 to 4095.
    return record != nullptr ? jni::handleFromRecord(record) : jlong(error);
}

JNIEXPORT jstring JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_describeTouchDevice(JNIEnv* env, jclass, jlong handle,
                                                               jintArray description) {
    TouchRecord* record = jni::recordFromHandle<TouchRecord>(handle);
    // The length is checked first because SetIntArrayRegion throws on an array that is too short;
    // a longer one keeps its tail.
    if (record == nullptr || !jni::holds(env, description, touch::kDescriptionLength)) return nullptr;
    jint values[touch::kDescriptionLength];
    touch::describeTouch(*record, reinterpret_cast<int32_t*>(values));
    env->SetIntArrayRegion(description, 0, touch::kDescriptionLength, values);
    char name[256];
    touch::nameOfTouch(*record, name, sizeof name);
    // NewStringUTF reads up to a zero byte, so the name has at most 255 bytes of text. If it
    // fails, null is returned with the array already filled.
    return env->NewStringUTF(name);
}

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_pollTouchDevice(JNIEnv* env, jclass, jlong handle,
                                                           jint timeoutMillis, jintArray frame) {
    TouchRecord* record = jni::recordFromHandle<TouchRecord>(handle);
    if (record == nullptr || !jni::holds(env, frame, touch::kFrameLength)) return -EINVAL;
    // A local buffer rather than PinnedInts: the call takes a timeout and may wait, which must not
    // happen while an array is pinned.
    jint values[touch::kFrameLength];
    int result = touch::pollTouch(*record, timeoutMillis, reinterpret_cast<int32_t*>(values));
    // For any other result the Java array keeps its old contents, and values, which starts
    // uninitialized, is not copied out.
    if (result == 1) env->SetIntArrayRegion(frame, 0, touch::kFrameLength, values);
    return result;
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_wakeTouchDevice(JNIEnv*, jclass, jlong handle, jboolean closing) {
    TouchRecord* record = jni::recordFromHandle<TouchRecord>(handle);
    if (record != nullptr) touch::wakeTouch(*record, closing == JNI_TRUE);
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_TouchDevice_closeTouchDevice(JNIEnv*, jclass, jlong handle) {
    // Handles 0 to 4095 arrive here as null, unlike in wakeTouchDevice, which stops them itself.
    // Only that range is checked: a handle already closed still converts to its old address, so
    // the caller must not pass it again.
    touch::closeTouch(jni::recordFromHandle<TouchRecord>(handle));
}

}  // extern "C"
