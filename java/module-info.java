/**
 * Drawing on a Linux framebuffer from Java: see the package {@link org.zarvo.pi.framebuffer}.
 * java.desktop is read only where the module graph holds it, for the image half of the API.
 */
module org.zarvo.pi.framebuffer {
    requires static java.desktop;

    exports org.zarvo.pi.framebuffer;
}
