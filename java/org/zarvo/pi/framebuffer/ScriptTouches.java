package org.zarvo.pi.framebuffer;

import java.util.Iterator;
import java.util.List;

/** A list's events, one a read, then none: a source that never has more once it returned nothing. */
final class ScriptTouches implements TouchScreen.Source {
    private final Iterator<TouchEvent> next;

    ScriptTouches(Iterator<TouchEvent> next) {
        this.next = next;
    }

    @Override
    public synchronized void read(long timeoutMillis, List<TouchEvent> out) {
        if (next.hasNext()) out.add(next.next());
    }

    @Override
    public void close() {
    }
}
