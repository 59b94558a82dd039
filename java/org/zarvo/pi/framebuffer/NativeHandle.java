package org.zarvo.pi.framebuffer;

import java.lang.ref.Cleaner;
import java.util.function.LongConsumer;

/**
 * A native record's handle, apart from the instance that uses it so that the library's cleaner
 * can close a record nobody closed: it must not refer back to that instance. Its monitor
 * serialises the calls on the record, so a cleaning that comes while a call still runs waits for
 * it. A wake, which ends a native wait from another thread than the waiting one, cannot wait for
 * the monitor the waiting call holds: it takes a lock of its own, which the close takes too.
 */
class NativeHandle implements Runnable {

    /** The library's one cleaning thread, started when the first record opens. */
    static final Cleaner CLEANER = Cleaner.create();

    private final LongConsumer close;
    private final Object waking = new Object();
    /** The record, 0 once closed; written under this and waking, read under either. */
    long handle;

    NativeHandle(long handle, LongConsumer close) {
        this.handle = handle;
        this.close = close;
    }

    /** Closes the record; the Cleanable runs it at most once, from close() or the cleaner. */
    @Override
    public final synchronized void run() {
        synchronized (waking) {
            if (handle == 0) return;
            close.accept(handle);
            handle = 0;
        }
        closed();
    }

    /** What goes with the record, once it is closed; under the monitor. */
    void closed() {
    }

    /** Calls the action with the record unless it is closed, without waiting for a call in progress. */
    final void wake(LongConsumer action) {
        synchronized (waking) {
            if (handle != 0) action.accept(handle);
        }
    }
}
