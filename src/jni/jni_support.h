#pragma once

// What every JNI entry point of the library needs around its plain function: a handle turned
// into its record and back, a Java string's bytes, a Java int[] pinned for one pass, and the
// check that an array holds what the native side writes into it.

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace jni {

// A handle is a record's address, sign-extended to 64 bits on a 32-bit system: a record above
// 2 GiB (where a Raspberry Pi's 3G/1G split puts the mmap area) has a negative handle. Going
// back, a 32-bit system uses the low 32 bits. No record lies in the first page of the address
// space, so 0 to kLastErrorHandle are never a record's: an open that fails returns its reason
// there (FrameBuffer's codes, TouchDevice's errno values), and such a handle reads as no record.
constexpr jlong kLastErrorHandle = 4095;

template <class Record>
Record* recordFromHandle(jlong handle) {
    if (handle >= 0 && handle <= kLastErrorHandle) return nullptr;
    return reinterpret_cast<Record*>(static_cast<intptr_t>(handle));
}

template <class Record>
jlong handleFromRecord(Record* record) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(record));
}

// Holds a Java string's modified UTF-8 bytes and gives them back on every path. get() is null
// for a null string, and for one whose bytes could not be had (the VM then has an
// OutOfMemoryError pending: failed() tells the two apart).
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
    bool failed() const { return string_ != nullptr && chars_ == nullptr; }

private:
    JNIEnv* env_;
    jstring string_;
    const char* chars_;
};

// Pins an int[] in place for the length of one pass; no JNI call may happen while it lives, so
// whatever may block (a sync, a wait for a flip) runs before or after it.
class PinnedInts {
public:
    PinnedInts(JNIEnv* env, jintArray array)
        : env_(env), array_(array),
          elements_(static_cast<jint*>(env->GetPrimitiveArrayCritical(array, nullptr))) {}
    ~PinnedInts() {
        if (elements_ != nullptr) env_->ReleasePrimitiveArrayCritical(array_, elements_, 0);
    }
    PinnedInts(const PinnedInts&) = delete;
    PinnedInts& operator=(const PinnedInts&) = delete;
    const uint32_t* get() const { return reinterpret_cast<const uint32_t*>(elements_); }

private:
    JNIEnv* env_;
    jintArray array_;
    jint* elements_;
};

// Whether a Java array the natives fill is there and long enough for length values.
inline bool holds(JNIEnv* env, jarray array, jsize length) {
    return array != nullptr && env->GetArrayLength(array) >= length;
}

}  // namespace jni
