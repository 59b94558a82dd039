package org.zarvo.pi.framebuffer;

import java.io.IOException;

/** Takes the events of a {@link TouchScreen}, on the screen's own reading thread, in order. */
@FunctionalInterface
public interface TouchListener {

    /**
     * One event; the next waits until this returns.
     *
     * @param event a press, a move or a release
     */
    void touched(TouchEvent event);

    /**
     * The device failed or went away (unplugged, its driver unloaded): no event comes after this,
     * and the contacts that were down have been released. By default the reason is printed on
     * standard error.
     *
     * @param reason what the read said
     */
    default void deviceLost(IOException reason) {
        System.err.println("piframebuffer: the touch panel stopped: " + reason.getMessage());
    }
}
