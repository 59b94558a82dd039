package org.zarvo.pi.framebuffer.web;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.security.SecureRandom;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * A device's frames served to browsers over HTTP, and, where it is touchable, their pointer
 * taken as a finger. Not part of the library's API: {@code FrameBuffer} opens one where a
 * property asks, and the command line's {@code view} for a node any program draws on.
 *
 * <p>Its parts: {@link ViewServer} answers the browsers (the page, its script, the stream and
 * the input, under a random token's path); {@link ViewFrame} keeps the view's copy of the frame
 * and each viewer's rectangle of what changed; each {@link Viewer}'s own thread copies,
 * compresses and writes that rectangle, so a slow browser skips to the newest frame and never
 * slows the updates. {@link #show(int[], int, int, int, int)} takes the box the device's update
 * noted and copies only its rows, {@link #show(int[])} compares the frame with the copy to find
 * the box.
 */
public final class WebView {

    /** Viewers at once; the next is told so. */
    public static final int MAX_VIEWERS = ViewFrame.MAX_VIEWERS;

    private static final Map<String, WebView> BY_NAME = new ConcurrentHashMap<>();
    private static final SecureRandom RANDOM = new SecureRandom();

    private final String deviceName;
    private final boolean touchable;
    private final String token;
    private final ServerSocket socket;
    private final String address;
    private final ViewFrame frame;
    private final ViewServer server;
    private volatile boolean closed;

    private WebView(String deviceName, int width, int height, boolean touchable, ServerSocket socket) {
        this.deviceName = deviceName;
        this.touchable = touchable;
        this.socket = socket;
        byte[] random = new byte[16];
        RANDOM.nextBytes(random);
        StringBuilder hex = new StringBuilder();
        for (byte b : random) hex.append(String.format(Locale.ROOT, "%02x", b));
        this.token = hex.toString();
        InetAddress bound = socket.getInetAddress();
        String host = bound.isAnyLocalAddress() ? ViewServer.localName() : literal(bound);
        this.address = "http://" + host + ":" + socket.getLocalPort() + "/" + token + "/";
        this.frame = new ViewFrame(width, height);
        this.server = new ViewServer(deviceName, socket, token, frame, touchable);
    }

    /**
     * Starts serving a device's view: where the form ({@code web}, {@code web:PORT},
     * {@code web:ADDRESS:PORT}, each optionally ending in {@code +touch}) says, on loopback
     * where it names no address, a free port where it names none or 0.
     *
     * @param deviceName the device's name, shown on the page
     * @param touchable whether the page's pointer is a finger (see {@link #attachPointer})
     * @throws IllegalArgumentException if the form is none of these
     * @throws IOException if the address cannot be listened on
     */
    public static WebView open(String deviceName, int width, int height, String form, boolean touchable)
            throws IOException {
        Where where = Where.parse(form);
        if (width <= 0 || height <= 0 || (long) width * height > Integer.MAX_VALUE / 4) {
            throw new IOException("cannot show " + deviceName + " in a browser: " + width + "x" + height + " is no size to show");
        }
        if (width > 0xFFFF || height > 0xFFFF) throw new IOException("cannot show " + deviceName + ": it is too large");
        ServerSocket socket = new ServerSocket();
        try {
            // A name that does not resolve fails here too, said as the address it is.
            socket.bind(new InetSocketAddress(where.address(), where.port), ViewServer.MAX_CONNECTIONS);
        } catch (IOException e) {
            socket.close();
            throw new IOException("cannot show " + deviceName + " in a browser: cannot listen on "
                    + where.describe() + " (" + e.getMessage() + ")", e);
        }
        WebView view = new WebView(deviceName, width, height, touchable || where.touch, socket);
        view.server.start();
        BY_NAME.put(deviceName, view);
        return view;
    }

    /** The open view of a device, or null. */
    public static WebView find(String deviceName) {
        WebView view = BY_NAME.get(deviceName);
        return view == null || view.closed ? null : view;
    }

    /** Whether a form names a web view ({@code web} or {@code web:...}); others are not this class's. */
    public static boolean isWebForm(String form) {
        return Where.isWebForm(form);
    }

    /** The address to open, with its token. */
    public String address() {
        return address;
    }

    /** The port listened on. */
    public int port() {
        return socket.getLocalPort();
    }

    /** The line said on standard error at open: the address, and the way in over SSH. */
    public String announcement() {
        int port = port();
        String over = socket.getInetAddress().isLoopbackAddress()
                ? "; from another machine: ssh -L " + port + ":localhost:" + port + " THIS-MACHINE, then http://localhost:"
                        + port + "/" + token + "/"
                : "";
        return "piframebuffer: " + deviceName + " is shown at " + address + " (open it in a browser"
                + (touchable ? ", whose pointer touches it" : ", to look at") + over + ")";
    }

    /** Whether the page's pointer is taken as a finger. */
    public boolean isTouchable() {
        return touchable;
    }

    /** How many viewers watch now. */
    public int viewerCount() {
        return frame.viewerCount();
    }

    /** Whether a frame has been shown since the view opened. */
    public boolean hasFrame() {
        return frame.hasFrame();
    }

    /**
     * Hands the pointer of the open touchable view of a device to a touch panel.
     *
     * @return false where the device has no touchable web view
     */
    public static boolean attachPointer(String deviceName, Pointer to) {
        WebView view = BY_NAME.get(deviceName);
        if (view == null || view.closed || !view.touchable) return false;
        view.server.attach(to);
        return true;
    }

    /**
     * Takes the device's frame after an update that noted the box its changes lie in (a dummy's,
     * a DRM card's, a deferred-I/O node's): the first pixels of it, where a shorter array leaves
     * the rest as it was. Only the box's rows are copied into the view's frame, nothing compared:
     * every pixel outside it must equal the frame shown last. A box of the whole frame is
     * narrowed by comparing ({@link #show(int[])}): a framebuffer node the display scans out
     * notes no box and gives the whole frame for any change. So is the view's first frame, and
     * an empty box (a device that noted none).
     *
     * @param x the box's left column
     * @param y its top row
     * @param w its width
     * @param h its height
     */
    public void show(int[] pixels, int x, int y, int w, int h) {
        if (!closed) frame.show(pixels, x, y, w, h);
    }

    /**
     * Takes the device's frame after an update: the first pixels of it (a shorter array leaves
     * the rest as it was). Compares it with the view's copy, copies what differs, and widens each
     * viewer's rectangle by it; nothing here waits for a browser.
     */
    public void show(int[] pixels) {
        if (!closed) frame.show(pixels);
    }

    /** Stops serving: the viewers' streams end and their threads with them. Closing again does nothing. */
    public void close() {
        if (closed) return;
        closed = true;
        BY_NAME.remove(deviceName, this);
        server.close();
        frame.close();
    }

    private static String literal(InetAddress address) {
        String text = address.getHostAddress();
        return text.contains(":") ? "[" + text.replaceFirst("%.*", "") + "]" : text;
    }
}
