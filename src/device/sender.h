#pragma once

// A thread of a device's own that hands an update's frame to the driver while the program draws
// its next one: a panel's driver answers DIRTYFB (a DRM card) or fsync (fbtft, a DRM panel's
// fbdev emulation) once the frame is on the bus, some tens of milliseconds at the bus's usual
// clocks. The thread is made once (a card's at the open, a node's with its first sync), with
// every signal blocked (the JVM's signals stay on its own threads), and calls nothing of the
// JVM; it runs one job at a time, the one handed over after an update. Whatever a job touches in the record is touched only while it is pending:
// every other reader of it waits for the job first (awaitSent), which the next update does
// before its pass writes device memory, and close before it lets the device go.

#include <cstdint>

#include "device/device_record.h"

struct Sender;

namespace fb {

// What a device's thread runs for an update: it may write the record's fields that its device
// keeps for the send alone. Its result is kept for the next awaitSent.
using SendJob = int32_t (*)(DeviceRecord& record, const void* context);

// Set to 1 when a device is opened: the frame goes to the driver inside update (DIRTYFB on a
// card, fsync on a node), as without a sending thread; for comparisons, and for tests whose
// fake driver answers on the caller's thread only.
constexpr const char* kSendInUpdateVariable = "PIFRAMEBUFFER_SEND_IN_UPDATE";
// The same switch by the name it had when only cards sent from a thread; still read.
constexpr const char* kDrmSendInlineVariable = "PIFRAMEBUFFER_DRM_SEND_INLINE";

// Whether either variable is 1 (read at the open: a device opened so sends inside update).
bool sendsInUpdate();

// The record's thread, or null where none could be made: the caller then runs its job inside
// update. The record must stay where it is until stopSender.
Sender* startSender(DeviceRecord& record);

// Gives the thread its next job and returns: job(record, context) runs on the thread. The job
// before it is waited for first; context must live until the job is done.
void handOver(Sender& sender, SendJob job, const void* context);

// Waits until the job handed over is done (at once without a sender or a pending job) and
// returns what the jobs done since the last call returned, the first that was not 0; 0 else.
int32_t awaitSent(Sender* sender);

// Runs what is pending, ends the thread, frees it and clears the pointer (null: nothing to do).
void stopSender(Sender*& sender);

}  // namespace fb
