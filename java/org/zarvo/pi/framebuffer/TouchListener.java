package org.zarvo.pi.framebuffer;

/** Takes the events of a {@link TouchScreen}, on the screen's own reading thread, in order. */
@FunctionalInterface
public interface TouchListener {

    /**
     * One event; the next waits until this returns.
     *
     * @param event a press, a move or a release
     */
    void touched(TouchEvent event);
}
