package org.zarvo.pi.framebuffer.web;

/** Takes a web view's pointer as a finger, in the device's pixels; called on the view's own threads. */
public interface Pointer {

    /** The pointer went down at (x, y). */
    void pressed(int x, int y);

    /** It moved while down. */
    void dragged(int x, int y);

    /** It came up. */
    void released(int x, int y);
}
