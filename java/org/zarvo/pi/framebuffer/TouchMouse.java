package org.zarvo.pi.framebuffer;

/**
 * Takes a watched dummy window's mouse as a finger: the window calls it on the AWT thread with
 * places in the dummy's pixels, so the touch side needs no AWT class of its own.
 */
interface TouchMouse {

    /** The left button went down at (x, y). */
    void pressed(int x, int y);

    /** The mouse moved with the button down. */
    void dragged(int x, int y);

    /** The button came up. */
    void released(int x, int y);
}
