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
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;
import javax.swing.JComponent;
import javax.swing.JFrame;
import javax.swing.WindowConstants;

/**
 * A window that shows a dummy device's frames as a 16-bit panel would, each device pixel a square
 * of zoom x zoom screen pixels; a frame larger than the screen is shown shrunk by a whole
 * fraction (1/2, 1/3, ...), each screen pixel the average of its square of device pixels.
 *
 * <p>Neither the open nor an update waits for the AWT thread: the window is built there later,
 * and the frames pushed meanwhile are shown once it is. A program may hold a lock that a task
 * queued on the AWT thread waits for while it opens a device, as it may unwatched.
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

    /** The windows shown; the AWT thread's alone. */
    private static final Set<Window> SHOWN = new HashSet<>();
    /** How often the windows look whether the program has ended. */
    private static final long ENDED_CHECK_MILLIS = 200;

    private final String deviceName;
    private final int width;
    private final int height;
    /** Screen pixels per device pixel, and device pixels per screen pixel: one of them is 1. */
    private final int zoom;
    private final int shrink;
    /** The size of the shown image: the frame's shrunk, or the frame's where it is not. */
    private final int shownWidth;
    private final int shownHeight;
    /** The whole frame in panel colours; the updating thread's alone. */
    private final int[] frame;
    /** Built on the AWT thread; null until then, and where it could not be. */
    private JFrame window;
    private volatile View view;

    private final Object handover = new Object();
    /** The updating thread's image, the one handed over, and the painter's. */
    private BufferedImage back;
    private BufferedImage ready;
    private BufferedImage front;
    /** Whether ready holds a frame the painter has not taken; guarded by handover. */
    private boolean fresh;
    private volatile boolean closed;
    /** Where the mouse's touches go: each TouchScreen open on this device, as an event device's readers. */
    private final java.util.List<TouchMouse> mice = new java.util.concurrent.CopyOnWriteArrayList<>();

    /** The frame's copies, on the opening thread: a heap too small for them is said at open. */
    private DummyWindow(String deviceName, int width, int height, int zoom, int shrink) {
        this.deviceName = deviceName;
        this.width = width;
        this.height = height;
        this.zoom = zoom;
        this.shrink = shrink;
        this.shownWidth = (width + shrink - 1) / shrink;
        this.shownHeight = (height + shrink - 1) / shrink;
        this.frame = new int[width * height];
        this.back = image();
        this.ready = image();
        this.front = image();
    }

    /** What the title says of the scale: x3 for a zoom of 3, x1/2 for a frame shown at half its size. */
    private String scale() {
        return shrink > 1 ? "x1/" + shrink : "x" + zoom;
    }

    /** Builds and shows the window; on the AWT thread, unless the device closed first. */
    private void build() {
        if (closed) return;
        View built = new View();
        built.setPreferredSize(new Dimension(shownWidth * zoom, shownHeight * zoom));
        window = new JFrame(deviceName + " (" + scale() + ")");
        // Closing the window must not end the program, and the device goes on without it.
        window.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
        JFrame own = window;
        window.addWindowListener(new WindowAdapter() {
            @Override
            public void windowClosing(WindowEvent e) {
                closed = true;
            }

            @Override
            public void windowClosed(WindowEvent e) {
                closed = true;
                SHOWN.remove(own);
            }
        });
        // Escape closes it too: on a bare X server (Xvfb without a window manager) it has no close button.
        window.getRootPane().registerKeyboardAction(
                e -> own.dispatchEvent(new WindowEvent(own, WindowEvent.WINDOW_CLOSING)),
                javax.swing.KeyStroke.getKeyStroke(java.awt.event.KeyEvent.VK_ESCAPE, 0), JComponent.WHEN_IN_FOCUSED_WINDOW);
        window.setResizable(false);
        MouseToTouch touches = new MouseToTouch();
        built.addMouseListener(touches);
        built.addMouseMotionListener(touches);
        window.add(built);
        window.pack();
        window.setLocationByPlatform(true);
        window.setVisible(true);
        if (SHOWN.isEmpty()) startEndedCheck();
        SHOWN.add(window);
        // From here updates ask for a repaint; the frames pushed so far are in ready already.
        view = built;
    }

    /** Builds the window where it is called from the AWT thread; said like a failed open when it cannot be. */
    private void buildOrSay(String display) {
        try {
            build();
        } catch (RuntimeException | LinkageError | java.awt.AWTError | OutOfMemoryError e) {
            closed = true;
            if (window != null) window.dispose();
            noWindow(deviceName, reason(e, display));
        }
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
     *     comfortable, or the smallest shrink that fits a frame larger than the screen on it
     */
    static DummyWatch open(String deviceName, int width, int height, int zoom) {
        String display = System.getenv("DISPLAY");
        String why = WindowSupport.whyNoWindowNow(display);
        if (why != null) {
            WindowSupport.headlessUnlessChosen();
            return noWindow(deviceName, why);
        }
        if (width <= 0 || height <= 0) return noWindow(deviceName, "it has no pixels");
        DummyWindow shown;
        try {
            int[] scale = scaleFor(width, height, zoom);
            shown = new DummyWindow(deviceName, width, height, scale[0], scale[1]);
        } catch (RuntimeException | LinkageError | java.awt.AWTError | OutOfMemoryError e) {
            return noWindow(deviceName, reason(e, display));
        }
        // Waiting for the AWT thread here would hang a program whose AWT tasks wait for it.
        if (EventQueue.isDispatchThread()) {
            shown.buildOrSay(display);
            return shown.closed ? null : shown;
        }
        EventQueue.invokeLater(() -> shown.buildOrSay(display));
        return shown;
    }

    private static String reason(Throwable e, String display) {
        if (e instanceof LinkageError) {
            return "this Java runtime has no display support (" + e.getMessage()
                    + "); install the full runtime, for example openjdk-17-jre, not only -headless";
        }
        if (e instanceof java.awt.HeadlessException) return "the JVM runs headless";
        if (e instanceof OutOfMemoryError) return "the heap has no room for the window's copies of its frame (a larger -Xmx makes it)";
        String message = String.valueOf(e.getMessage()).replaceFirst("\\.$", "");
        return "the display " + display + " cannot be used (" + e.getClass().getName() + ": " + message + ")";
    }

    private static DummyWatch noWindow(String deviceName, String reason) {
        WindowSupport.sayNoWindow(deviceName, reason);
        return null;
    }

    /**
     * The zoom and the shrink: the zoom asked for, or else the largest up to {@link #MAX_ZOOM}
     * that keeps the window comfortable, at least 1; and for a frame larger than the screen
     * without a zoom asked for, the smallest whole fraction that fits it on the screen.
     */
    private static int[] scaleFor(int width, int height, int zoom) {
        Rectangle screen = screenSize();
        if (zoom > 0) return new int[] {zoom, 1};
        int maxWidth = Math.min(COMFORTABLE_WIDTH, screen.width);
        int maxHeight = Math.min(COMFORTABLE_HEIGHT, screen.height);
        int shrink = Math.max(ceilDiv(width, screen.width), ceilDiv(height, screen.height));
        if (shrink > 1) return new int[] {1, shrink};
        return new int[] {Math.max(1, Math.min(MAX_ZOOM, Math.min(maxWidth / width, maxHeight / height))), 1};
    }

    /** Where a window may go on the screen; the comfortable size where the screen does not say. */
    private static Rectangle screenSize() {
        try {
            return GraphicsEnvironment.getLocalGraphicsEnvironment().getMaximumWindowBounds();
        } catch (RuntimeException e) {
            return new Rectangle(COMFORTABLE_WIDTH, COMFORTABLE_HEIGHT);
        }
    }

    private static int ceilDiv(int a, int b) {
        return (a + b - 1) / b;
    }

    private BufferedImage image() {
        return new BufferedImage(shownWidth, shownHeight, BufferedImage.TYPE_INT_RGB);
    }

    private static int[] pixelsOf(BufferedImage image) {
        return ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
    }

    @Override
    public void show(int[] pixels) {
        if (closed) return;
        int count = Math.min(pixels.length, frame.length);
        for (int i = 0; i < count; i++) {
            frame[i] = Rgb565.shown(pixels[i]);
        }
        if (shrink == 1) {
            System.arraycopy(frame, 0, pixelsOf(back), 0, frame.length);
        } else {
            shrinkInto(pixelsOf(back));
        }
        synchronized (handover) {
            BufferedImage handed = ready;
            ready = back;
            back = handed;
            fresh = true;
        }
        View painter = view;
        if (painter != null) painter.repaint();
    }

    /** Each shown pixel the average of its square of the frame's, cut short at the right and bottom edges. */
    private void shrinkInto(int[] shown) {
        for (int sy = 0; sy < shownHeight; sy++) {
            int yEnd = Math.min(height, (sy + 1) * shrink);
            for (int sx = 0; sx < shownWidth; sx++) {
                int xEnd = Math.min(width, (sx + 1) * shrink);
                int r = 0;
                int g = 0;
                int b = 0;
                for (int y = sy * shrink; y < yEnd; y++) {
                    for (int x = sx * shrink, i = y * width + x; x < xEnd; x++, i++) {
                        int p = frame[i];
                        r += p >>> 16 & 0xFF;
                        g += p >>> 8 & 0xFF;
                        b += p & 0xFF;
                    }
                }
                int n = (yEnd - sy * shrink) * (xEnd - sx * shrink);
                shown[sy * shownWidth + sx] = (r + n / 2) / n << 16 | (g + n / 2) / n << 8 | (b + n / 2) / n;
            }
        }
    }

    @Override
    public void close() {
        closed = true;
        // After the build, which is queued before: a window built is disposed.
        EventQueue.invokeLater(() -> {
            if (window != null) window.dispose();
        });
    }

    @Override
    public boolean attachMouse(TouchMouse touches) {
        if (closed) return false;
        mice.add(touches);
        return true;
    }

    @Override
    public void detachMouse(TouchMouse touches) {
        mice.remove(touches);
    }

    /** The left button's press, drag and release, as places in the device's pixels. */
    private final class MouseToTouch extends java.awt.event.MouseAdapter {
        private boolean down;

        @Override
        public void mousePressed(java.awt.event.MouseEvent e) {
            if (mice.isEmpty() || !javax.swing.SwingUtilities.isLeftMouseButton(e)) return;
            down = true;
            for (TouchMouse to : mice) to.pressed(deviceX(e), deviceY(e));
        }

        @Override
        public void mouseDragged(java.awt.event.MouseEvent e) {
            if (!down) return;
            for (TouchMouse to : mice) to.dragged(deviceX(e), deviceY(e));
        }

        @Override
        public void mouseReleased(java.awt.event.MouseEvent e) {
            if (!down || !javax.swing.SwingUtilities.isLeftMouseButton(e)) return;
            down = false;
            for (TouchMouse to : mice) to.released(deviceX(e), deviceY(e));
        }

        /** A shown pixel covers zoom x zoom screen pixels, or shrink x shrink device pixels. */
        private int deviceX(java.awt.event.MouseEvent e) {
            return Math.max(0, Math.min(width - 1, e.getX() / zoom * shrink));
        }

        private int deviceY(java.awt.event.MouseEvent e) {
            return Math.max(0, Math.min(height - 1, e.getY() / zoom * shrink));
        }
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
                g2.drawImage(shown, 0, 0, shownWidth * zoom, shownHeight * zoom, null);
            } finally {
                g2.dispose();
            }
        }
    }
}
