/**
 * Drawing on a Linux framebuffer from Java: a small panel on a Raspberry Pi's SPI bus
 * ({@code /dev/fb1}, 16 bits per pixel) or, on any machine, a dummy device that keeps its frames
 * and can be watched in a window. A frame is an {@code int[]} of 0x00RRGGBB pixels, or a
 * {@link java.awt.image.BufferedImage}; only the pixels that changed since the last frame are
 * written, as 5-6-5 words, by a native library that the jar carries and loads itself.
 *
 * <pre>{@code
 * try (FrameBuffer fb = FrameBuffer.open("/dev/fb1")) {   // or "dummy_320x240" on a PC
 *     int[] frame = new int[fb.getWidth() * fb.getHeight()];
 *     java.util.Arrays.fill(frame, 0x00FF8000);
 *     fb.update(frame);
 * }
 * }</pre>
 *
 * <p>{@link org.zarvo.pi.framebuffer.FrameBuffer} opens a device and takes its frames;
 * {@link org.zarvo.pi.framebuffer.FrameBufferInfo} lists the framebuffers of the machine and says
 * what stands in the way of drawing on one (its depth, this user's access).
 *
 * <p>Threads: a device may be shared between threads, its calls are serialised; different
 * devices never wait for each other, and the library starts no Java thread of its own but a
 * cleaner that closes a device left unreachable (a small panel's device has a native one that
 * hands each frame to the driver, and runs no Java code).
 *
 * <p>AWT is optional. Only {@link org.zarvo.pi.framebuffer.FrameBuffer#update(java.awt.image.BufferedImage)}
 * and {@link org.zarvo.pi.framebuffer.FrameBuffer#createImage()} need the module java.desktop
 * (and watching a dummy in a window, or recording it); a program of {@code int[]} frames runs on a
 * runtime of java.base alone ({@code jlink --add-modules java.base}). On the module path the
 * module is {@code org.zarvo.pi.framebuffer}; it requires java.desktop as optional
 * ({@code requires static}), so a module that pushes images requires java.desktop itself. The
 * native library is loaded with {@code System.load}, which JDK 24 and later warn about unless
 * native access is granted: {@code --enable-native-access=org.zarvo.pi.framebuffer} on the module
 * path, {@code --enable-native-access=ALL-UNNAMED} on the class path.
 */
package org.zarvo.pi.framebuffer;
