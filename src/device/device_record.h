#pragma once

#include <cstdint>

// The whole state of one opened device. The Java side holds its address as a handle.
// A plain record: cleared to zeros when it is created and again when the device is closed,
// so every field that opening does not set reads as 0 or null.
struct DeviceRecord {
    char* deviceName;      // owned copy of the name given to openDevice (modified UTF-8)
    int32_t fd;            // device node descriptor; 0 means no device (dummy or closed)
    int32_t width;         // pixels per row
    int32_t height;        // rows
    int32_t bitsPerPixel;  // depth reported by the driver; 0 for a dummy device
    uint32_t mapLength;    // bytes of device memory mapped; 0 without a device
    uint8_t* mapping;      // shared mapping of device memory; null without a device
    uint32_t* lastFrame;   // owned, width * height pixels of the last frame seen
    uint32_t rowStride;    // bytes from one row of device memory to the next (16 bpp devices)
    int32_t syncAfterWrite;  // 1 on a 16 bpp node: an update that wrote words is followed by
                             // fsync; 0 once the driver answered that it has none
    int32_t syncOnThread;    // 1: the node's syncs go to its sending thread, made at the first
                             // of them; 0 where they stay inside update

    // A DRM card (/dev/dri/cardN): everything below stays 0 for fbdev nodes and dummies.
    // mapping is the dumb buffer updates draw into, one of cardMapping; the mappings are owned
    // here, and mapLength is the length of each.
    int32_t card;                  // 1 for a DRM card
    uint32_t cardCrtc;             // CRTC the buffers are shown on
    uint32_t cardConnector;        // connector driven through that CRTC
    uint32_t cardBuffers;          // dumb buffers: 1, or 2 when frames are page-flipped
    uint32_t cardDrawn;            // index of the buffer updates draw into
    uint32_t cardFramebuffer[2];   // framebuffer ids of the dumb buffers
    uint32_t cardDumbHandle[2];    // dumb buffer handles
    uint8_t* cardMapping[2];       // owned mappings of the dumb buffers
    uint64_t cardFlipPending;      // the tag (user_data) of the page flip whose event is awaited, or 0
    uint64_t cardFlipsQueued;      // page flips queued so far: the next flip's tag is one more
    int32_t cardDirtyRefused;      // 1 once the driver needs no DIRTYFB, or refused it for good
    int32_t cardGone;              // 1 once the card answered ENODEV: no more calls into it
    int32_t cardFailing;           // the errno of the failure last said for this card, or 0
    int32_t damage[4];             // left, top, right, bottom (exclusive) the last update changed
    int32_t undrawnDamage[4];      // what the buffer not drawn lacks of the frame last shown
    int32_t unshownDamage[4];      // what the screen lacks after a refused DIRTYFB or flip
    struct SavedCrtc* cardConsole; // owned: the CRTC as it was before the open, set back at close

    // Owned: the thread that hands an update's frame to the driver (sender.h) on a one-buffer
    // card or a node whose driver sends after the sync, or null.
    struct Sender* sender;
};
