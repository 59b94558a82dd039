package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The touch panel of a framebuffer: presses, moves and releases in the framebuffer's own pixels.
 *
 * <pre>{@code
 * try (FrameBuffer fb = FrameBuffer.open("/dev/fb1"); TouchScreen touch = TouchScreen.open(fb)) {
 *     for (TouchEvent e; (e = touch.poll(10_000)) != null; ) System.out.println(e);
 * }
 * }</pre>
 *
 * <p>On a board it reads the kernel's event device of the touch controller
 * ({@code /dev/input/eventN}, group {@code input}): single-touch controllers (ADS7846/XPT2046,
 * STMPE610) and multi-touch protocol B ones (FT5x06, Goodix, the official 7" display). Readings
 * are mapped to pixels by one affine matrix (see {@link TouchMatrix}), found as
 * {@link #getCalibrationSource()} says: a calibration file written by
 * {@code java -jar piframebuffer.jar calibrate}, udev's {@code LIBINPUT_CALIBRATION_MATRIX}, or
 * the device's ranges turned as the display's driver turned the panel (fbtft's {@code rotate=}, a
 * DRM panel's {@code rotation} in the device tree).
 * Resistive controllers (single touch with pressure) get {@link TouchFilter#RESISTIVE}, others
 * none. After an overflow of the kernel's buffer the state is read again from the device, so a
 * lift lost in it still comes as a release.
 *
 * <p>On a dummy device watched in a window ({@code -Dorg.zarvo.pi.framebuffer.dummy=window}) the
 * window's left mouse button is the finger, in the dummy's pixels whatever the window's zoom,
 * for every screen open on it (as a device's events go to each of its readers; a grab is not
 * kept on a dummy), until each is closed; an unwatched dummy has no touches (one line on
 * standard error says so). {@link #scripted} feeds
 * a list of events through the same API, for a program's tests.
 *
 * <p>Events come either from {@link #poll(long)} or to a {@link #setListener listener}, not
 * both. Instances are safe to use from several threads.
 */
public final class TouchScreen implements AutoCloseable {

    /** System property that overrides the framebuffer's rotation for the default mapping: 0, 90, 180 or 270. */
    public static final String ROTATE_PROPERTY = "org.zarvo.pi.framebuffer.touch.rotate";

    private static final Pattern FB_NODE = Pattern.compile("/dev/(fb[0-9]{1,9})");
    private static final Pattern CARD_NODE = Pattern.compile("/dev/dri/(card[0-9]{1,9})(:.*)?");

    /** What an unwatched dummy's screen says of its calibration: it has no touches to map. */
    static final String UNWATCHED_SOURCE = "none: an unwatched dummy has no touches (no window, no mouse)";

    /** How long the listener's thread waits at a time, so that close() stops it soon. */
    private static final long LISTENER_WAIT_MILLIS = 100;
    /** A native wait is kept short for the same reason: close waits for it. */
    private static final int DEVICE_WAIT_MILLIS = 250;

    /** Where events come from: a device, a window's mouse, a script. */
    interface Source {
        /** Adds what came within the time given, waiting at most that long for the first. */
        void read(long timeoutMillis, List<TouchEvent> out) throws IOException, InterruptedException;

        void close();
    }

    private final String name;
    private final String path;
    private final int width;
    private final int height;
    private final Source source;
    /** The kernel device's readings and their map; null for a window's mouse or a script. */
    private final TouchFrames frames;
    private final TouchDevice device;
    private final String calibrationSource;

    private final Object polling = new Object();
    /** Events read but not yet taken; guarded by polling. */
    private final ArrayDeque<TouchEvent> pending = new ArrayDeque<>();
    private volatile boolean closed;
    /** The listener's thread, or null; guarded by this. */
    private Thread listening;

    private TouchScreen(String name, String path, int width, int height, Source source, TouchFrames frames,
            TouchDevice device, String calibrationSource) {
        this.name = name;
        this.path = path;
        this.width = width;
        this.height = height;
        this.source = source;
        this.frames = frames;
        this.device = device;
        this.calibrationSource = calibrationSource;
    }

    /**
     * The touch panel of a framebuffer: the touchscreen on the same bus as the panel's
     * controller, else the only touchscreen of the machine; a dummy's window mouse.
     *
     * @param fb an open framebuffer
     * @return the open touch panel; close it when done
     * @throws NullPointerException if fb is null
     * @throws IOException if no touchscreen can be told to be the panel's (the message lists the
     *     touchscreens there are), it cannot be opened (the message says why and what to do), or
     *     its calibration file is wrong
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     */
    public static TouchScreen open(FrameBuffer fb) throws IOException {
        return open(fb, false);
    }

    /**
     * As {@link #open(FrameBuffer)}, optionally grabbing the device (see
     * {@link #open(FrameBuffer, String, boolean)}).
     *
     * @param fb an open framebuffer
     * @param grab whether this process alone gets its events
     * @return the open touch panel; close it when done
     * @throws NullPointerException if fb is null
     * @throws IOException as {@link #open(FrameBuffer)}, or another reader holds a grab
     */
    public static TouchScreen open(FrameBuffer fb, boolean grab) throws IOException {
        Objects.requireNonNull(fb, "fb");
        if (fb.isDummy()) return openDummy(fb);
        List<TouchDeviceInfo> touchscreens = TouchDeviceInfo.list();
        TouchDeviceInfo found = TouchDeviceInfo.forFramebuffer(fb.getDeviceName(), touchscreens, Paths.get("/"));
        if (found == null) throw new IOException(noneFound(fb.getDeviceName(), touchscreens));
        return openDevice(fb, found.getPath(), grab);
    }

    /**
     * A touch device named for a framebuffer: by its node's path or by the name its driver
     * gives ({@code list} shows both).
     *
     * @param fb an open framebuffer, whose pixels the events are in
     * @param device {@code /dev/input/eventN}, or a name such as {@code ADS7846 Touchscreen}
     * @return the open touch panel; close it when done
     * @throws NullPointerException if an argument is null
     * @throws IOException as {@link #open(FrameBuffer)}, or no touchscreen has the name
     */
    public static TouchScreen open(FrameBuffer fb, String device) throws IOException {
        return open(fb, device, false);
    }

    /**
     * As {@link #open(FrameBuffer, String)}, optionally grabbing the device ({@code EVIOCGRAB}) so
     * that no other reader, the text console or X among them, acts on its touches until close.
     *
     * @param fb an open framebuffer, whose pixels the events are in
     * @param device {@code /dev/input/eventN}, or a name such as {@code ADS7846 Touchscreen}
     * @param grab whether this process alone gets its events
     * @return the open touch panel; close it when done
     * @throws NullPointerException if an argument is null
     * @throws IOException as {@link #open(FrameBuffer, String)}, or another reader holds a grab
     */
    public static TouchScreen open(FrameBuffer fb, String device, boolean grab) throws IOException {
        Objects.requireNonNull(fb, "fb");
        Objects.requireNonNull(device, "device");
        if (device.startsWith("/")) return openDevice(fb, device, grab);
        List<TouchDeviceInfo> touchscreens = TouchDeviceInfo.list();
        for (TouchDeviceInfo info : touchscreens) {
            if (info.getName().equals(device)) return openDevice(fb, info.getPath(), grab);
        }
        throw new IOException("no touchscreen is named \"" + device + "\": " + listing(touchscreens));
    }

    /**
     * A touch panel that delivers the given events and then none, for testing a program's
     * interface without hardware.
     *
     * @param fb the framebuffer the events are meant for (its size is the screen's)
     * @param events the events in order; copied
     * @return the scripted panel
     * @throws NullPointerException if an argument or an event is null
     */
    public static TouchScreen scripted(FrameBuffer fb, List<TouchEvent> events) {
        Objects.requireNonNull(fb, "fb");
        List<TouchEvent> script = new ArrayList<>(events);
        for (TouchEvent e : script) Objects.requireNonNull(e, "event");
        Source source = new ScriptSource(script.iterator());
        return new TouchScreen("script", "", fb.getWidth(), fb.getHeight(), source, null, null, "the script");
    }

    private static TouchScreen openDummy(FrameBuffer fb) {
        MouseSource mouse = new MouseSource(fb.getDeviceName());
        // Only a window's form of the property reaches the AWT classes, which a runtime of
        // java.base alone has not.
        boolean window = System.getProperty(FrameBuffer.DUMMY_PROPERTY, "").startsWith("window");
        mouse.attached = window && DummyWindow.attachMouse(fb.getDeviceName(), mouse);
        if (!mouse.attached) {
            System.err.println("piframebuffer: no touches for " + fb.getDeviceName() + ": a dummy device is touched"
                    + " through its window's mouse (-D" + FrameBuffer.DUMMY_PROPERTY + "=window), and it has none");
            return new TouchScreen("mouse", "", fb.getWidth(), fb.getHeight(), mouse, null, null, UNWATCHED_SOURCE);
        }
        return new TouchScreen("mouse", "", fb.getWidth(), fb.getHeight(), mouse, null, null, "the window's zoom");
    }

    /** A screen of the given source, as a test needs one. */
    static TouchScreen ofSource(FrameBuffer fb, Source source) {
        return new TouchScreen("test", "", fb.getWidth(), fb.getHeight(), source, null, null, "the test");
    }

    private static TouchScreen openDevice(FrameBuffer fb, String path, boolean grab) throws IOException {
        int width = fb.getWidth();
        int height = fb.getHeight();
        TouchDevice device = TouchDevice.open(path, grab);
        try {
            int rotation = rotationOf(fb.getDeviceName());
            TouchCalibration calibration = TouchCalibration.find(device.name(), path, rotation);
            int xAxis = device.positionAxis(false);
            int yAxis = device.positionAxis(true);
            String unreadable = device.unreadableReason();
            if (unreadable != null) throw new IOException(unreadable);
            boolean pressure = device.hasAxis(device.pressureAxis());
            boolean resistive = !device.isMultiTouch() && pressure;
            boolean filtered = calibration.filter != null ? calibration.filter : resistive;
            TouchFrames.Geometry geometry = new TouchFrames.Geometry(device.minimum(xAxis), device.maximum(xAxis),
                    device.minimum(yAxis), device.maximum(yAxis), width, height);
            TouchFrames frames = new TouchFrames(geometry, pressure, calibration.matrix,
                    filtered ? TouchFilter.RESISTIVE : TouchFilter.NONE);
            return new TouchScreen(device.name(), path, width, height, new DeviceSource(device, frames), frames,
                    device, calibration.source);
        } catch (IOException | RuntimeException e) {
            device.close();
            throw e;
        }
    }

    /** The rotation the property gives, else the one the display's driver turns the picture by. */
    static int rotationOf(String framebufferPath) {
        return rotationOf(framebufferPath, Machine.THIS);
    }

    static int rotationOf(String framebufferPath, Machine machine) {
        String asked = System.getProperty(ROTATE_PROPERTY, "");
        if (asked.isEmpty()) return driverRotation(framebufferPath, machine);
        if (!isAngle(asked)) {
            throw new IllegalArgumentException("-D" + ROTATE_PROPERTY + "=" + asked + " is no rotation: use 0, 90, 180 or 270");
        }
        return Integer.parseInt(asked);
    }

    /**
     * fbtft turns the picture by its rotate= and reports it in the framebuffer's sysfs entry. The
     * DRM panel drivers (ili9341, st7735r, hx8357d, ili9486, mi0283qt...) take theirs from the
     * rotation property of the panel's device tree node, once at probe, and show nothing of it
     * in the fbdev emulation, whose rotate stays 0: that property is read for the card, and for
     * a framebuffer that is a DRM driver's emulation through the device it shares with its card.
     */
    static int driverRotation(String devicePath, Machine machine) {
        Matcher fb = FB_NODE.matcher(devicePath);
        if (fb.matches()) {
            Path entry = machine.sysClassGraphics().resolve(fb.group(1));
            if (!isDrmEmulation(Machine.firstLine(entry.resolve("name")))) {
                String rotate = Machine.firstLine(entry.resolve("rotate"));
                return isAngle(rotate) ? Integer.parseInt(rotate) : 0;
            }
            return deviceTreeRotation(entry.resolve("device"));
        }
        Matcher card = CARD_NODE.matcher(devicePath);
        if (card.matches()) return deviceTreeRotation(machine.resolve("/sys/class/drm").resolve(card.group(1)).resolve("device"));
        return 0;
    }

    private static boolean isDrmEmulation(String fbName) {
        switch (Drivers.kindOf(fbName)) {
            case VC4_KMS:
            case DRM_PANEL:
            case DRM_VM:
            case DRM_OTHER:
                return true;
            default:
                return false;
        }
    }

    /**
     * The rotation property of a device's device tree node: one u32, big-endian as the tree
     * stores every cell. A value the drivers refuse (they fail to probe on it) or no node or
     * property means an unturned panel.
     */
    private static int deviceTreeRotation(Path device) {
        if (isCommandFilePanel(device)) return 0;
        byte[] cell;
        try {
            cell = Files.readAllBytes(device.resolve("of_node").resolve("rotation"));
        } catch (IOException | SecurityException e) {
            return 0;
        }
        if (cell.length != 4) return 0;
        long degrees = ByteBuffer.wrap(cell).order(ByteOrder.BIG_ENDIAN).getInt() & 0xFFFFFFFFL;
        if (degrees != 90 && degrees != 180 && degrees != 270) return 0;
        // DRM's ili9341 counts its quarter turns the other way round from fb_ili9341 (its MADCTL
        // for 90 is fbtft's for 270, and 0 and 180 agree), and the map follows fbtft's sense.
        return "ili9341".equals(driverName(device)) ? (int) (360 - degrees) % 360 : (int) degrees;
    }

    /** The name of the driver bound to a device, or null. */
    private static String driverName(Path device) {
        try {
            Path driver = device.resolve("driver").toRealPath().getFileName();
            return driver == null ? null : driver.toString();
        } catch (IOException | SecurityException e) {
            return null;
        }
    }

    /**
     * panel-mipi-dbi reads no rotation: the MADCTL of its command file turns the picture, which
     * the driver never looks into.
     */
    private static boolean isCommandFilePanel(Path device) {
        String driver = driverName(device);
        return driver != null && driver.startsWith("panel-mipi-dbi");
    }

    private static boolean isAngle(String text) {
        return text.matches("0|90|180|270");
    }

    private static String noneFound(String fbPath, List<TouchDeviceInfo> touchscreens) {
        if (touchscreens.isEmpty()) {
            return "no touchscreen found for " + fbPath + ": /sys/class/input lists no input device with absolute X"
                    + " and Y axes and a touch key or the direct-input property; load the touch controller's driver (for an"
                    + " XPT2046 the panel's overlay with its touch part, see docs/touch.md)";
        }
        return "no touchscreen can be told to be " + fbPath + "'s: " + listing(touchscreens)
                + "; name one with TouchScreen.open(fb, device)";
    }

    private static String listing(List<TouchDeviceInfo> touchscreens) {
        if (touchscreens.isEmpty()) return "there is no touchscreen";
        StringBuilder text = new StringBuilder("the touchscreens are ");
        for (int i = 0; i < touchscreens.size(); i++) {
            text.append(i == 0 ? "" : ", ").append(touchscreens.get(i));
        }
        return text.toString();
    }

    /**
     * The next event, waiting up to the time given for one. A close from another thread ends
     * the wait at once, and this returns null.
     *
     * @param timeoutMillis how long to wait at most; 0 takes only what has come
     * @return the event, or null if none came in time, or none will (closed, or a script's end)
     * @throws IllegalArgumentException if the timeout is negative
     * @throws IllegalStateException if a listener takes the events
     * @throws IOException if the device failed or went away (the contacts still down are first
     *     released)
     * @throws InterruptedException if the thread is interrupted while it waits, or was as the wait
     *     began: the wait ends at once, the interrupt status is cleared and no event is lost
     *     (one read as the interrupt came is the next poll's)
     */
    public TouchEvent poll(long timeoutMillis) throws IOException, InterruptedException {
        if (timeoutMillis < 0) throw new IllegalArgumentException("the timeout is 0 or more milliseconds, not " + timeoutMillis);
        synchronized (this) {
            if (listening != null && Thread.currentThread() != listening) {
                throw new IllegalStateException("a listener takes this touch panel's events: poll or listen, not both");
            }
        }
        return next(timeoutMillis);
    }

    private TouchEvent next(long timeoutMillis) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.min(timeoutMillis, Long.MAX_VALUE / 2_000_000));
        List<TouchEvent> read = new ArrayList<>();
        synchronized (polling) {
            boolean first = true;
            while (pending.isEmpty() && !closed) {
                long remaining = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (remaining <= 0 && !first) break;
                first = false;
                source.read(Math.max(0, remaining), read);
                pending.addAll(read);
                read.clear();
                if (pending.isEmpty() && source instanceof ScriptEnd) break;
            }
            return pending.poll();
        }
    }

    /** Marks a source that never has more once it returned nothing. */
    private interface ScriptEnd {
    }

    /** A list's events, one a read, then none. */
    private static final class ScriptSource implements Source, ScriptEnd {
        private final Iterator<TouchEvent> next;

        ScriptSource(Iterator<TouchEvent> next) {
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

    /**
     * Delivers the events to a listener, on a daemon thread of its own, until close; null stops it.
     *
     * @param listener takes each event in order; an exception or error it throws is printed
     *     (the first only) and the events go on to it; where the panel fails, the listener
     *     stops and {@link #poll} throws the failure
     */
    public synchronized void setListener(TouchListener listener) {
        Thread old = listening;
        listening = null;
        if (old != null) {
            old.interrupt();
        }
        if (listener == null || closed) return;
        Thread thread = new Thread(() -> listen(listener), "piframebuffer touch " + name);
        thread.setDaemon(true);
        listening = thread;
        thread.start();
    }

    private void listen(TouchListener listener) {
        Thread self = Thread.currentThread();
        boolean told = false;
        try {
            while (!closed && listeningIs(self)) {
                TouchEvent e;
                try {
                    e = next(LISTENER_WAIT_MILLIS);
                } catch (InterruptedException stopped) {
                    return;
                } catch (IOException failed) {
                    listener.deviceLost(failed);
                    return;
                }
                if (e == null) continue;
                try {
                    listener.touched(e);
                } catch (RuntimeException | Error thrown) {
                    // One bad event must not cost the program its panel; a listener that throws
                    // at every event must not flood standard error either.
                    if (!told) {
                        told = true;
                        System.err.println("piframebuffer: the touch listener of " + this + " threw at " + e
                                + "; the events go on to it (said once):");
                        thrown.printStackTrace();
                    }
                }
            }
        } finally {
            // A listener thread that ended leaves the events to poll.
            synchronized (this) {
                if (listening == self) listening = null;
            }
        }
    }

    private synchronized boolean listeningIs(Thread thread) {
        return listening == thread;
    }

    /** @return the device's name as its driver gives it; {@code mouse} or {@code script} on a PC */
    public String getName() {
        return name;
    }

    /** @return the event device's node, "" for a window's mouse or a script */
    public String getPath() {
        return path;
    }

    /** @return the framebuffer's width: the events' x lie from 0 to this - 1 */
    public int getWidth() {
        return width;
    }

    /** @return the framebuffer's height: the events' y lie from 0 to this - 1 */
    public int getHeight() {
        return height;
    }

    /** @return whether the device reports several contacts at once */
    public boolean isMultiTouch() {
        return device != null && device.isMultiTouch();
    }

    /** @return the map from readings to pixels in effect; the identity for a mouse or a script */
    public TouchMatrix getMatrix() {
        return frames != null ? frames.matrix() : TouchMatrix.IDENTITY;
    }

    /**
     * Maps the readings from now on by another matrix, as after a calibration; the files are not
     * touched. A window's mouse or a script keeps its own places.
     *
     * @param matrix the new map
     * @throws NullPointerException if matrix is null
     */
    public void setMatrix(TouchMatrix matrix) {
        Objects.requireNonNull(matrix, "matrix");
        if (frames != null) frames.setMatrix(matrix);
    }

    /** @return the filter in effect; {@link TouchFilter#NONE} for a mouse or a script */
    public TouchFilter getFilter() {
        return frames != null ? frames.filter() : TouchFilter.NONE;
    }

    /**
     * Filters the contacts pressed from now on by another filter.
     *
     * @param filter for example {@link TouchFilter#NONE} or {@link TouchFilter#RESISTIVE}
     * @throws NullPointerException if filter is null
     */
    public void setFilter(TouchFilter filter) {
        Objects.requireNonNull(filter, "filter");
        if (frames != null) frames.setFilter(filter);
    }

    /**
     * @return where the matrix came from: a calibration file's path, udev, or the device's
     *     ranges; {@code the window's zoom} for a watched dummy's mouse, and for an unwatched
     *     dummy a text that begins with {@code none:}
     */
    public String getCalibrationSource() {
        return calibrationSource;
    }

    /**
     * The per-user calibration file of a device, which the library reads first and the
     * calibrate command writes: {@code ~/.config/piframebuffer/touch-NAME.conf}.
     *
     * @param deviceName the name its driver gives
     * @return the file's path
     */
    public static Path userCalibrationFile(String deviceName) {
        return TouchCalibration.userFile(deviceName);
    }

    /**
     * The system-wide calibration file of a device, read where the user has none:
     * {@code /etc/piframebuffer/touch-NAME.conf}.
     *
     * @param deviceName the name its driver gives
     * @return the file's path
     */
    public static Path systemCalibrationFile(String deviceName) {
        return TouchCalibration.systemFile(deviceName);
    }

    /**
     * Writes a matrix into a calibration file, as the calibrate command does, keeping the
     * {@code filter} line of the file it replaces. The new file is written beside it under a
     * name of its own, never through a link, and moved over it whole.
     *
     * @param file for example {@link #userCalibrationFile(String)}
     * @param matrix the matrix
     * @param comment a line saying where it came from
     * @throws IOException if the file or its folder cannot be written
     */
    public static void saveCalibration(Path file, TouchMatrix matrix, String comment) throws IOException {
        TouchCalibration.write(file, matrix, comment);
    }

    /** Stops the listener and releases the device (and its grab). */
    @Override
    public void close() {
        closed = true;
        setListener(null);
        source.close();
    }

    @Override
    public String toString() {
        return "TouchScreen " + (path.isEmpty() ? name : path + " \"" + name + "\"") + " " + width + "x" + height;
    }

    /** A kernel device's frames, mapped. */
    private static final class DeviceSource implements Source {
        private final TouchDevice device;
        private final TouchFrames frames;
        private final int[] frame = new int[TouchDevice.FRAME_LENGTH];
        private IOException failure;

        DeviceSource(TouchDevice device, TouchFrames frames) {
            this.device = device;
            this.frames = frames;
        }

        @Override
        public void read(long timeoutMillis, List<TouchEvent> out) throws IOException, InterruptedException {
            if (failure != null) throw failure;
            try {
                if (device.poll((int) Math.min(timeoutMillis, DEVICE_WAIT_MILLIS), frame) == 1) frames.take(frame, out);
            } catch (IOException e) {
                // The contacts down end here, at the device's last time; the failure comes with the next read.
                failure = e;
                frames.releaseAll(frames.lastTime(), out);
                if (out.isEmpty()) throw e;
            }
        }

        @Override
        public void close() {
            device.close();
        }
    }

    /**
     * A window's mouse as one finger: each press a new contact. Closed, it leaves the window
     * and takes no more events, and a read waiting for one returns.
     */
    static final class MouseSource implements Source, TouchMouse {
        /** Put in the queue by close, to wake a read; never delivered. */
        private static final TouchEvent CLOSED = new TouchEvent(TouchEvent.Type.RELEASE, -1, 0, 0, 0, 0);

        private final LinkedBlockingQueue<TouchEvent> queue = new LinkedBlockingQueue<>();
        private final String deviceName;
        /** Whether a window has it, so that close needs the window's (AWT's) classes. */
        volatile boolean attached;
        private boolean closed;
        private int id = -1;
        private int nextId;
        private int lastX;
        private int lastY;

        MouseSource(String deviceName) {
            this.deviceName = deviceName;
        }

        @Override
        public synchronized void pressed(int x, int y) {
            if (closed || id >= 0) return;
            id = nextId++;
            lastX = x;
            lastY = y;
            queue.add(new TouchEvent(TouchEvent.Type.PRESS, id, x, y, 0, System.currentTimeMillis()));
        }

        @Override
        public synchronized void dragged(int x, int y) {
            if (closed || id < 0 || (x == lastX && y == lastY)) return;
            lastX = x;
            lastY = y;
            queue.add(new TouchEvent(TouchEvent.Type.MOVE, id, x, y, 0, System.currentTimeMillis()));
        }

        @Override
        public synchronized void released(int x, int y) {
            if (closed || id < 0) return;
            dragged(x, y);
            queue.add(new TouchEvent(TouchEvent.Type.RELEASE, id, lastX, lastY, 0, System.currentTimeMillis()));
            id = -1;
        }

        @Override
        public void read(long timeoutMillis, List<TouchEvent> out) throws InterruptedException {
            TouchEvent first = queue.poll(timeoutMillis, TimeUnit.MILLISECONDS);
            if (first == null) return;
            if (first == CLOSED) {
                queue.add(CLOSED);
                return;
            }
            out.add(first);
            queue.drainTo(out);
            if (out.remove(CLOSED)) queue.add(CLOSED);
        }

        @Override
        public void close() {
            synchronized (this) {
                if (closed) return;
                closed = true;
            }
            if (attached) DummyWindow.detachMouse(deviceName, this);
            queue.clear();
            queue.add(CLOSED);
        }
    }
}
