// A 16 bpp device over ordinary memory for the JVM benchmark: the frame goes through the
// library's own updateDeviceBuffer entry point, so the JNI call, the pinning and the pass are
// exactly what a panel gets, without needing one. The record holds no device: it has no kind,
// and updates as a framebuffer node's memory that the display scans out (no sync).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/device.h"
#include "jni/frame_buffer_natives.h"
#include "jni/jni_support.h"

extern "C" {

JNIEXPORT jlong JNICALL
Java_org_zarvo_pi_framebuffer_bench_MemoryDevice_create(JNIEnv*, jclass, jint width, jint height) {
    size_t pixels = size_t(width) * size_t(height);
    size_t words = (pixels * 2 + 4095) / 4096 * 4096;  // page-aligned, as a mapping is
    auto* record = static_cast<DeviceRecord*>(calloc(1, sizeof(DeviceRecord)));
    if (record == nullptr) return 0;
    record->width = width;
    record->height = height;
    record->bitsPerPixel = fb::kDrawnDepth;
    record->mapLength = uint32_t(pixels * 2);
    record->mapping = static_cast<uint8_t*>(aligned_alloc(4096, words));
    record->lastFrame = static_cast<uint32_t*>(calloc(pixels, sizeof(uint32_t)));
    if (record->mapping == nullptr || record->lastFrame == nullptr) {
        free(record->mapping);
        free(record->lastFrame);
        free(record);
        return 0;
    }
    memset(record->mapping, 0, words);
    return jni::handleFromRecord(record);
}

JNIEXPORT jboolean JNICALL
Java_org_zarvo_pi_framebuffer_bench_MemoryDevice_update(JNIEnv* env, jclass type, jlong handle,
                                                        jintArray pixels) {
    return Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(env, type, handle, pixels);
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_bench_MemoryDevice_destroy(JNIEnv* env, jclass type, jlong handle) {
    auto* record = jni::recordFromHandle<DeviceRecord>(handle);
    if (record == nullptr) return;
    // The memory is the bench's own; the library's close lets go of the rest, as of any device.
    free(record->mapping);
    Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(env, type, handle);
    free(record);
}

}  // extern "C"
