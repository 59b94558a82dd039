package org.zarvo.pi.framebuffer;

import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Graphics;
import java.awt.Graphics2D;
import java.awt.GraphicsEnvironment;
import java.awt.Rectangle;
import java.awt.RenderingHints;
import java.awt.Window;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.lang.reflect.InvocationTargetException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.atomic.AtomicBoolean;
import javax.swing.JComponent;
import javax.swing.JFrame;
import javax.swing.WindowConstants;

/**
 * A window that shows a dummy device's frames as a 16-bit panel would, each device pixel a square
 * of zoom x zoom screen pixels.
 *
 * <p>The updating thread converts a frame into an image of its own and hands it over by swapping
 * it with the one waiting for the painter; the AWT thread paints the newest one it finds. The
 * lock is held for the swaps only, so an update never waits for a paint, and frames that come
 * faster than the screen repaints are skipped, never queued. Closing the window stops the
 * copying and leaves the device as it was.
 *
 * <p>A shown window keeps AWT's thread, and with it the JVM, running. So that a program ends
 * where it would have ended unwatched (its main returned, the device left open), the windows
 * are closed once nothing but AWT keeps the JVM running and no other window is shown.
 */
final class DummyWindow implements DummyWatch {

    /** A chosen zoom keeps the window within this size, or within the screen where it is smaller. */
    private static final int COMFORTABLE_WIDTH = 960;
    private static final int COMFORTABLE_HEIGHT = 720;

    /** Whether the line that no window can be had was printed: once per process is enough. */
    private static final AtomicBoolean TOLD_NO_WINDOW = new AtomicBoolean();
    /** The windows shown; the AWT thread's alone. */
    private static final Set<Window> SHOWN = new HashSet<>();
    /** How often the windows look whether the program has ended. */
    private static final long ENDED_CHECK_MILLIS = 200;

    private final int width;
    private final int height;
    private final int zoom;
    /** The whole frame in panel colours; the updating thread's alone. */
    private final int[] frame;
    private final JFrame window;
    private final View view;

    private final Object handover = new Object();
    /** The updating thread's image, the one handed over, and the painter's. */
    private BufferedImage back;
    private BufferedImage ready;
    private BufferedImage front;
    /** Whether ready holds a frame the painter has not taken; guarded by handover. */
    private boolean fresh;
    private volatile boolean closed;

    /** Builds and shows the window; on the AWT thread. */
    private DummyWindow(String deviceName, int width, int height, int zoom) {
        this.width = width;
        this.height = height;
        this.zoom = zoom > 0 ? zoom : comfortableZoom(width, height);
        this.frame = new int[width * height];
        this.back = image();
        this.ready = image();
        this.front = image();
        this.view = new View();
        view.setPreferredSize(new Dimension(width * this.zoom, height * this.zoom));
        window = new JFrame(deviceName + " (x" + this.zoom + ")");
        // Closing the window must not end the program, and the device goes on without it.
        window.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
        window.addWindowListener(new WindowAdapter() {
            @Override
            public void windowClosing(WindowEvent e) {
                closed = true;
            }

            @Override
            public void windowClosed(WindowEvent e) {
                closed = true;
                SHOWN.remove(window);
            }
        });
        window.setResizable(false);
        window.add(view);
        window.pack();
        window.setLocationByPlatform(true);
        window.setVisible(true);
        if (SHOWN.isEmpty()) startEndedCheck();
        SHOWN.add(window);
    }

    /** A daemon thread that closes the windows once the program has ended but for them. */
    private static void startEndedCheck() {
        Thread check = new Thread(() -> {
            try {
                boolean[] left = {true};
                while (left[0]) {
                    Thread.sleep(ENDED_CHECK_MILLIS);
                    boolean ended = onlyAwtKeepsTheJvm();
                    EventQueue.invokeAndWait(() -> {
                        boolean othersShown = Arrays.stream(Window.getWindows())
                                .anyMatch(w -> w.isDisplayable() && !SHOWN.contains(w));
                        if (ended && !othersShown) new ArrayList<>(SHOWN).forEach(Window::dispose);
                        // Decided on the AWT thread, where a new window would start a new check.
                        left[0] = !SHOWN.isEmpty();
                    });
                }
            } catch (InterruptedException | InvocationTargetException e) {
                // The check ends; the windows stay until closed.
            }
        }, "piframebuffer dummy windows");
        check.setDaemon(true);
        check.start();
    }

    /**
     * Whether the only threads that keep the JVM from ending are AWT's (its event thread and
     * shutdown thread, which live while a window is shown) and the launcher's DestroyJavaVM,
     * which waits for them once main has returned.
     */
    private static boolean onlyAwtKeepsTheJvm() {
        ThreadGroup root = Thread.currentThread().getThreadGroup();
        while (root.getParent() != null) root = root.getParent();
        Thread[] threads = new Thread[root.activeCount() + 16];
        int count = root.enumerate(threads, true);
        for (int i = 0; i < count; i++) {
            Thread t = threads[i];
            if (t.isDaemon() || !t.isAlive()) continue;
            String name = t.getName();
            if (!name.startsWith("AWT-") && !name.equals("DestroyJavaVM")) return false;
        }
        return count < threads.length;
    }

    /**
     * A window for the device, or null after saying once on standard error why there is none:
     * a headless JVM, no DISPLAY, a runtime without display support, an X server that does not
     * answer. The frames then go on unwatched.
     *
     * @param zoom screen pixels per device pixel, or 0 for the largest that keeps the window
     *     comfortable
     */
    static DummyWatch open(String deviceName, int width, int height, int zoom) {
        String display = System.getenv("DISPLAY");
        if (Boolean.getBoolean("java.awt.headless")) {
            return noWindow(deviceName, "the JVM runs headless (-Djava.awt.headless=true)");
        }
        if (display == null || display.isEmpty()) {
            return noWindow(deviceName, "there is no display (DISPLAY is not set)");
        }
        if (width <= 0 || height <= 0) return noWindow(deviceName, "it has no pixels");
        // A -headless Java package lacks AWT's X11 part; AWT would say only that it runs headless.
        if (!Files.exists(Paths.get(System.getProperty("java.home"), "lib", "libawt_xawt.so"))) {
            return noWindow(deviceName, "this Java runtime has no display support (no lib/libawt_xawt.so); "
                    + "install the full runtime, for example openjdk-17-jre, not only -headless");
        }
        try {
            DummyWindow[] opened = new DummyWindow[1];
            Runnable build = () -> opened[0] = new DummyWindow(deviceName, width, height, zoom);
            if (EventQueue.isDispatchThread()) {
                build.run();
            } else {
                EventQueue.invokeAndWait(build);
            }
            return opened[0];
        } catch (InvocationTargetException e) {
            return noWindow(deviceName, reason(e.getCause(), display));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return noWindow(deviceName, "the thread was interrupted while the window was made");
        } catch (RuntimeException | LinkageError | java.awt.AWTError | OutOfMemoryError e) {
            return noWindow(deviceName, reason(e, display));
        }
    }

    private static String reason(Throwable e, String display) {
        if (e instanceof LinkageError) {
            return "this Java runtime has no display support (" + e.getMessage()
                    + "); install the full runtime, for example openjdk-17-jre, not only -headless";
        }
        if (e instanceof java.awt.HeadlessException) return "the JVM runs headless";
        if (e instanceof OutOfMemoryError) return "the heap has no room for the window's four copies of its frame (a larger -Xmx makes it)";
        String message = String.valueOf(e.getMessage()).replaceFirst("\\.$", "");
        return "the display " + display + " cannot be used (" + e.getClass().getName() + ": " + message + ")";
    }

    private static DummyWatch noWindow(String deviceName, String reason) {
        if (TOLD_NO_WINDOW.compareAndSet(false, true)) {
            System.err.println("piframebuffer: no window for " + deviceName + " (-D" + FrameBuffer.DUMMY_PROPERTY
                    + "=" + System.getProperty(FrameBuffer.DUMMY_PROPERTY) + "): " + reason
                    + "; its frames go on unwatched");
        }
        return null;
    }

    /** The largest zoom up to {@link #MAX_ZOOM} that keeps the window comfortable, at least 1. */
    private static int comfortableZoom(int width, int height) {
        int maxWidth = COMFORTABLE_WIDTH;
        int maxHeight = COMFORTABLE_HEIGHT;
        try {
            Rectangle screen = GraphicsEnvironment.getLocalGraphicsEnvironment().getMaximumWindowBounds();
            maxWidth = Math.min(maxWidth, screen.width);
            maxHeight = Math.min(maxHeight, screen.height);
        } catch (RuntimeException e) {
            // No screen size to go by: the comfortable size alone.
        }
        return Math.max(1, Math.min(MAX_ZOOM, Math.min(maxWidth / width, maxHeight / height)));
    }

    private BufferedImage image() {
        return new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
    }

    private static int[] pixelsOf(BufferedImage image) {
        return ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
    }

    @Override
    public void show(int[] pixels) {
        if (closed) return;
        int count = Math.min(pixels.length, frame.length);
        for (int i = 0; i < count; i++) {
            frame[i] = DummyWatch.panelColour(pixels[i]);
        }
        System.arraycopy(frame, 0, pixelsOf(back), 0, frame.length);
        synchronized (handover) {
            BufferedImage handed = ready;
            ready = back;
            back = handed;
            fresh = true;
        }
        view.repaint();
    }

    @Override
    public void close() {
        closed = true;
        EventQueue.invokeLater(window::dispose);
    }

    /** The device's frame, zoomed without smoothing: each device pixel a sharp square. */
    private final class View extends JComponent {
        private static final long serialVersionUID = 1L;

        View() {
            setOpaque(true);
        }

        @Override
        protected void paintComponent(Graphics g) {
            BufferedImage shown;
            synchronized (handover) {
                if (fresh) {
                    BufferedImage taken = ready;
                    ready = front;
                    front = taken;
                    fresh = false;
                }
                shown = front;
            }
            Graphics2D g2 = (Graphics2D) g.create();
            try {
                g2.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_NEAREST_NEIGHBOR);
                g2.drawImage(shown, 0, 0, width * zoom, height * zoom, null);
            } finally {
                g2.dispose();
            }
        }
    }
}
