#pragma once

// A kind of device as a table of what it does at each step of its life, which the record points
// at: the entry points and openDevice/closeDevice call through it and name no kind. A new kind
// is one more table, with its open chosen by name in openDevice.

#include <cstddef>
#include <cstdint>

#include "device/device.h"
#include "device/device_record.h"
#include "device/frame_cost.h"
#include "frame/frame.h"

namespace fb {

struct DeviceKind {
    // Fills the record from its deviceName. On failure it may leave what it took in the
    // record: release gives that back, as it does at close.
    OpenError (*open)(DeviceRecord& record);
    // Before an update pins its array: what may block (a card waits for its last page flip).
    void (*prepare)(DeviceRecord& record);
    // The pass over the pinned array, the changed box left in record.damage (cleared before).
    // No system call: the array is pinned while it runs.
    bool (*update)(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass);
    // After a changed update, once the array is let go: a node's sync, a card's DIRTYFB or flip.
    void (*show)(DeviceRecord& record);
    // The panel bytes and delivery of a changed box in record.damage (the box is not empty).
    void (*cost)(const DeviceRecord& record, size_t pageSize, FrameCost& cost);
    // Gives back every descriptor, mapping and thread the kind holds, after a failed open as at
    // close. The record's name and last frame are not the kind's: closeDevice frees them after.
    void (*release)(DeviceRecord& record);
};

// The kind of a record that holds no device (kind is null): frames update its memory as a
// framebuffer node's, synced when syncAfterWrite asks, and nothing is released.
const DeviceKind& memoryKind();

inline const DeviceKind& kindOf(const DeviceRecord& record) {
    return record.kind != nullptr ? *record.kind : memoryKind();
}

}  // namespace fb
