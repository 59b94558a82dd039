#pragma once

// The seven native methods of org.zarvo.pi.framebuffer.FrameBuffer. The Java side declares them
// static, so the second argument is the class; it is never used. JNIEXPORT gives these seven
// default visibility; everything else in the library is built hidden.

#include <jni.h>

#include "device/device_record.h"

extern "C" {

JNIEXPORT jlong JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice(JNIEnv* env, jclass, jstring deviceName);

JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(JNIEnv* env, jclass, jlong handle);

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceWidth(JNIEnv* env, jclass, jlong handle);

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceHeight(JNIEnv* env, jclass, jlong handle);

JNIEXPORT jint JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceBitsPerPixel(JNIEnv* env, jclass, jlong handle);

JNIEXPORT jboolean JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_updateDeviceBuffer(JNIEnv* env, jclass, jlong handle,
                                                             jintArray pixels);

// The last update's cost: left, top, right, bottom, the bytes a panel is sent, how it was sent.
JNIEXPORT void JNICALL
Java_org_zarvo_pi_framebuffer_FrameBuffer_getDeviceFrameCost(JNIEnv* env, jclass, jlong handle,
                                                             jlongArray cost);
}
