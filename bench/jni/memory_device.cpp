// A 16 bpp device over ordinary memory for the JVM benchmark: the frame goes through the
// library's own updateDeviceBuffer entry point, so the JNI call, the pinning and the pass are
// exactly what a panel gets, without needing one.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jni/frame_buffer_natives.h"

extern "C" {

JNIEXPORT jlong JNICALL
Java_org_zarvo_pi_framebuffer_bench_MemoryDevice_create(JNIEnv*, jclass, jint width, jint height) {
    size_t pixels = size_t(width) * size_t(height);
    size_t words = (pixels * 2 + 4095) / 4096 * 4096;  // page-aligned, as a mapping is
    auto* record = static_cast<DeviceRecord*>(calloc(1, sizeof(DeviceRecord)));
    if (record == nullptr) return 0;
    record->width = width;
    record->height = height;
    record->bitsPerPixel = 16;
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
    return static_cast<jlong>(reinterpret_cast<intptr_t>(record));
}

JNIEXPORT jboolean JNICALL
Java_org_zarvo_pi_framebuffer_bench_MemoryDevice_update(JNIEnv* env, jclass type, jlong handle,
                                                        jintArray pixels) {
    return Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(env, type, handle, pixels);
}

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_bench_MemoryDevice_destroy(JNIEnv*, jclass, jlong handle) {
    auto* record = reinterpret_cast<DeviceRecord*>(static_cast<intptr_t>(handle));
    if (record == nullptr) return;
    free(record->mapping);
    free(record->lastFrame);
    free(record);
}

}  // extern "C"
