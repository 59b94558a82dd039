#pragma once

// What an update cost: the box it changed and the bytes a panel is sent for it, as each kind of
// device sends them.

#include <cstddef>
#include <cstdint>

#include "device/device_record.h"
#include "frame/frame.h"

namespace fb {

// How the last update's changes went to the screen.
enum FrameDelivery : int32_t {
    kDeliveredNothing = 0,  // nothing changed
    kDeliveredClip = 1,     // a card's DIRTYFB with the changed box
    kDeliveredFlip = 2,     // a card's page flip to the buffer just drawn
    kDeliveredMemory = 3,   // written into an fbdev node's memory (or a dummy's frame)
};

struct FrameCost {
    int32_t box[4];       // left, top, right, bottom (exclusive); all 0 when nothing changed
    uint64_t panelBytes;  // the pixel bytes a panel on a bus is sent for it
    FrameDelivery delivery;
};

// The frame pass of any device, through its kind, with the box it changed kept in
// record.damage (all 0 when nothing changed).
bool updateNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass);

// The frame pass with the bounding rectangle of the changed pixels kept in the record's damage
// (right and bottom exclusive; all 0 when nothing changed), for a device whose driver sends the
// box (a card's DIRTYFB or flip, a deferred-I/O node's rows): the pass's own twin that notes the
// box runs, in the same single pass over the frame, each block it writes adding its changed
// lanes to the box. A depth the pass does not draw counts a change as the whole frame. Makes no
// system call: it runs while the array is pinned.
bool updateFrameNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass);

// The pass of a device whose frames live in memory (a framebuffer node, a dummy): a deferred-I/O
// node's pass (one that takes a sync) notes the box from the blocks it writes
// (updateFrameNotingBox), a dummy's rows are compared and copied whole where they differ; another
// 16 bpp node runs the plain pass and a change counts as the whole frame. Any other depth runs
// the pass alone and changes no box.
bool updateMemoryNotingBox(DeviceRecord& record, const uint32_t* pixels, size_t count, const FramePass& pass);

// The bytes a driver with deferred I/O (fbtft, a DRM panel driver's fbdev emulation) sends for a
// changed box: whole rows, from the row of the first page the box's bytes touch to the row the
// last touched page ends in (the kernel takes the first and the last page written, both drivers
// send every row between), at most the frame.
uint64_t deferredIoBytes(const int32_t box[4], int32_t height, size_t stride, size_t pageSize);

// The last update's cost on this record, as its kind sends a changed box (below).
FrameCost lastFrameCost(const DeviceRecord& record, size_t pageSize);

// On an fbdev node what deferred I/O sends (nothing where the display scans the memory out: no
// sync), on a dummy the box's bytes at 16 bpp (what a card would send).
void memoryFrameCost(const DeviceRecord& record, size_t pageSize, FrameCost& cost);

// On a card the box's own bytes, what a panel driver's DIRTYFB sends, clipped or flipped to.
void cardFrameCost(const DeviceRecord& record, size_t pageSize, FrameCost& cost);

}  // namespace fb
