#pragma once

// The one place where a Java handle and a device record turn into each other.

#include <jni.h>

#include <cstdint>

#include "device/device_record.h"
#include "device/device.h"

namespace fb {

// A handle is the record's address, sign-extended to 64 bits on a 32-bit system: a record
// above 2 GiB (where a Raspberry Pi's 3G/1G split puts the mmap area) has a negative handle.
// Going back, a 32-bit system uses the low 32 bits. 0 and the open error codes are never
// addresses of a record; they read as a device with nothing in it.
inline DeviceRecord* recordFromHandle(jlong handle) {
    if (handle >= 0 && handle <= kLastOpenError) return nullptr;
    return reinterpret_cast<DeviceRecord*>(static_cast<intptr_t>(handle));
}

inline jlong handleFromRecord(DeviceRecord* record) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(record));
}

}  // namespace fb
