package org.zarvo.pi.framebuffer.web;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.zip.Deflater;

/**
 * A device's frames served to browsers over HTTP, and, where it is touchable, their pointer
 * taken as a finger. Not part of the library's API: {@code FrameBuffer} opens one where a
 * property asks, and the command line's {@code view} for a node any program draws on.
 *
 * <p>A small HTTP/1.1 server of java.base's sockets, one request a connection: the JDK's own
 * HTTP server gives no way to drop one stalled viewer (its writes block with no timeout, and
 * only stopping the whole server ends them), and java.base alone keeps the view on a trimmed
 * runtime. The page, its script, the stream and the input all sit under a random token's path;
 * a request without it gets 403, as does one whose {@code Host} is no address of this machine
 * (a name that some DNS answer made point here) or that comes from another origin.
 *
 * <p>The stream is one long response of length-prefixed messages: the whole frame first, then
 * for each change the bounding rectangle of what changed since that viewer's last message, as
 * 5-6-5 words deflated (zlib). {@link #show(int[], int, int, int, int)} takes the box the
 * device's update noted and copies only its rows into the view's frame, {@link #show(int[])}
 * compares the frame with that copy to find the box; either only widens each viewer's
 * rectangle, and each viewer's own thread copies, compresses and writes, so a slow browser
 * skips to the newest frame and never slows the updates.
 */
public final class WebView {

    /** Viewers at once; the next is told so. */
    public static final int MAX_VIEWERS = 8;
    /** Connections at once, viewers and their requests together; more are closed unanswered. */
    static final int MAX_CONNECTIONS = 32;
    /** The longest request head and input body taken. */
    static final int MAX_HEAD_BYTES = 8192;
    static final int MAX_BODY_BYTES = 4096;
    /** How long a request may take to arrive, and a message to be written, before its connection is dropped. */
    static final int REQUEST_MILLIS = 10_000;
    static final long STALL_MILLIS = 5_000;
    /** A viewer with nothing new gets the update count this often: the page's frame rate, and a check that it still reads. */
    static final long IDLE_MILLIS = 1_000;

    static final int MESSAGE_RECTANGLE = 1;
    static final int MESSAGE_COUNT = 2;

    private static final Map<String, WebView> BY_NAME = new ConcurrentHashMap<>();
    private static final SecureRandom RANDOM = new SecureRandom();

    private final String deviceName;
    private final int width;
    private final int height;
    private final boolean touchable;
    private final String token;
    private final ServerSocket server;
    private final String address;

    /** The newest frame and the count of updates that changed it; guarded by frameLock. */
    private final Object frameLock = new Object();
    private final int[] latest;
    private long updates;
    /** Viewers waiting in frameLock.wait: an update wakes them, and costs no wake-up where none waits. */
    private int waiting;
    private volatile boolean hasFrame;
    private final List<Viewer> viewers = new ArrayList<>();
    private volatile boolean closed;
    private final Set<Socket> connections = ConcurrentHashMap.newKeySet();
    private volatile Pointer pointer;

    private WebView(String deviceName, int width, int height, boolean touchable, ServerSocket server) {
        this.deviceName = deviceName;
        this.width = width;
        this.height = height;
        this.touchable = touchable;
        this.server = server;
        byte[] random = new byte[16];
        RANDOM.nextBytes(random);
        StringBuilder hex = new StringBuilder();
        for (byte b : random) hex.append(String.format(Locale.ROOT, "%02x", b));
        this.token = hex.toString();
        this.latest = new int[width * height];
        InetAddress bound = server.getInetAddress();
        String host = bound.isAnyLocalAddress() ? localName() : literal(bound);
        this.address = "http://" + host + ":" + server.getLocalPort() + "/" + token + "/";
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
        ServerSocket server = new ServerSocket();
        try {
            // A name that does not resolve fails here too, said as the address it is.
            server.bind(new InetSocketAddress(where.address(), where.port), MAX_CONNECTIONS);
        } catch (IOException e) {
            server.close();
            throw new IOException("cannot show " + deviceName + " in a browser: cannot listen on "
                    + where.describe() + " (" + e.getMessage() + ")", e);
        }
        WebView view = new WebView(deviceName, width, height, touchable || where.touch, server);
        view.start();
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
        return form.equals("web") || form.startsWith("web:") || form.equals("web+touch");
    }

    /** The address to open, with its token. */
    public String address() {
        return address;
    }

    /** The port listened on. */
    public int port() {
        return server.getLocalPort();
    }

    /** The line said on standard error at open: the address, and the way in over SSH. */
    public String announcement() {
        int port = port();
        String over = server.getInetAddress().isLoopbackAddress()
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
        synchronized (frameLock) {
            return viewers.size();
        }
    }

    /** Whether a frame has been shown since the view opened. */
    public boolean hasFrame() {
        return hasFrame;
    }

    /**
     * Hands the pointer of the open touchable view of a device to a touch panel.
     *
     * @return false where the device has no touchable web view
     */
    public static boolean attachPointer(String deviceName, Pointer to) {
        WebView view = BY_NAME.get(deviceName);
        if (view == null || view.closed || !view.touchable) return false;
        view.pointer = to;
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
        if (closed) return;
        int right = Math.min(width, x + Math.max(w, 0));
        int bottom = Math.min(height, y + Math.max(h, 0));
        int left = Math.max(0, x);
        int top = Math.max(0, y);
        boolean whole = left == 0 && top == 0 && right == width && bottom == height;
        // The first frame is compared with the view's black: the screen held another at open.
        if (!hasFrame || whole || right <= left || bottom <= top) {
            show(pixels);
            return;
        }
        int n = Math.min(pixels.length, latest.length);
        synchronized (frameLock) {
            for (int row = top; row < bottom; row++) {
                int from = row * width + left;
                int to = Math.min(row * width + right, n);
                if (to <= from) break;
                System.arraycopy(pixels, from, latest, from, to - from);
            }
            updates++;
            for (Viewer v : viewers) v.widen(left, top, right, bottom);
            if (waiting > 0) frameLock.notifyAll();
        }
    }

    /**
     * Takes the device's frame after an update: the first pixels of it (a shorter array leaves
     * the rest as it was). Compares it with the view's copy (the first and last difference by
     * whole blocks, then each row between only left and right of the box found so far), copies
     * what differs, and widens each viewer's rectangle by it; nothing here waits for a browser.
     */
    public void show(int[] pixels) {
        if (closed) return;
        int n = Math.min(pixels.length, latest.length);
        // Only this thread writes latest: it is compared outside the lock, which the viewers take to copy from it.
        int first = Arrays.mismatch(latest, 0, n, pixels, 0, n);
        if (first < 0) {
            synchronized (frameLock) {
                updates++;
                hasFrame = true;
            }
            return;
        }
        int last = lastMismatch(latest, pixels, first, n);
        int top = first / width;
        int bottom = last / width;
        int left = first - top * width;
        int right = last - bottom * width;
        // Each row is looked at only left of the box and right of it, where a row of a sprite is equal.
        for (int y = top; y <= bottom; y++) {
            int at = y * width;
            int end = Math.min(at + width, n);
            int leftEnd = Math.min(at + left, end);
            if (left > 0) {
                int m = Arrays.mismatch(latest, at, leftEnd, pixels, at, leftEnd);
                if (m >= 0) left = m;
            }
            int from = at + right + 1;
            if (from < end && Arrays.mismatch(latest, from, end, pixels, from, end) >= 0) {
                right = lastMismatch(latest, pixels, from, end) - at;
            }
        }
        synchronized (frameLock) {
            System.arraycopy(pixels, first, latest, first, last - first + 1);
            updates++;
            hasFrame = true;
            for (Viewer v : viewers) v.widen(left, top, right + 1, bottom + 1);
            if (waiting > 0) frameLock.notifyAll();
        }
    }

    /**
     * The last index in [from, to) where the arrays differ, given that they differ there: by
     * large blocks from the end, then small ones within the block found, each compared at once.
     */
    private static int lastMismatch(int[] a, int[] b, int from, int to) {
        int end = lastBlock(a, b, from, to, 16384);
        end = lastBlock(a, b, Math.max(from, end - 16384), end, 256);
        for (int i = end - 1; i > from; i--) {
            if (a[i] != b[i]) return i;
        }
        return from;
    }

    /** The end of the last block of this size, counted from to, that holds a difference; from + 1 where none past from does. */
    private static int lastBlock(int[] a, int[] b, int from, int to, int block) {
        for (int end = to; end > from; end -= block) {
            int start = Math.max(from, end - block);
            if (Arrays.mismatch(a, start, end, b, start, end) >= 0) return end;
        }
        return from + 1;
    }

    /** Stops serving: the viewers' streams end and their threads with them. Closing again does nothing. */
    public void close() {
        if (closed) return;
        closed = true;
        BY_NAME.remove(deviceName, this);
        try {
            server.close();
        } catch (IOException e) {
            // closed either way
        }
        for (Socket s : connections) closeQuietly(s);
        synchronized (frameLock) {
            frameLock.notifyAll();
        }
    }

    private void start() {
        Thread accepter = new Thread(this::accept, "piframebuffer web view " + deviceName);
        accepter.setDaemon(true);
        accepter.start();
        Thread watchdog = new Thread(this::dropStalled, "piframebuffer web view watchdog " + deviceName);
        watchdog.setDaemon(true);
        watchdog.start();
    }

    private void accept() {
        while (!closed) {
            Socket socket;
            try {
                socket = server.accept();
            } catch (IOException e) {
                if (closed) return;
                continue;
            }
            if (connections.size() >= MAX_CONNECTIONS) {
                closeQuietly(socket);
                continue;
            }
            connections.add(socket);
            if (closed) {
                closeQuietly(socket);
                return;
            }
            Thread handler = new Thread(() -> serve(socket), "piframebuffer web view connection " + deviceName);
            handler.setDaemon(true);
            handler.start();
        }
    }

    /** Closes the connections of viewers whose browser has not taken a message for too long. */
    private void dropStalled() {
        while (!closed) {
            try {
                Thread.sleep(STALL_MILLIS / 5);
            } catch (InterruptedException e) {
                return;
            }
            long now = System.nanoTime();
            List<Viewer> all;
            synchronized (frameLock) {
                all = new ArrayList<>(viewers);
            }
            for (Viewer v : all) {
                long since = v.writingSince;
                if (since != 0 && now - since > STALL_MILLIS * 1_000_000L) closeQuietly(v.socket);
            }
        }
    }

    private void serve(Socket socket) {
        try {
            socket.setSoTimeout(REQUEST_MILLIS);
            socket.setTcpNoDelay(true);
            InputStream in = new java.io.BufferedInputStream(socket.getInputStream(), MAX_HEAD_BYTES);
            OutputStream out = new BufferedOutputStream(socket.getOutputStream(), 1 << 16);
            Request request;
            try {
                request = Request.read(in, MAX_HEAD_BYTES, System.nanoTime() + REQUEST_MILLIS * 1_000_000L);
            } catch (Request.Refused e) {
                respond(out, e.status, e.getMessage());
                return;
            }
            route(request, socket, in, out);
        } catch (IOException | RuntimeException e) {
            // A viewer gone, stalled or sending garbage: its connection alone ends.
        } finally {
            connections.remove(socket);
            closeQuietly(socket);
        }
    }

    private void route(Request request, Socket socket, InputStream in, OutputStream out) throws IOException {
        if (!hostIsThisMachine(request.header("host"))) {
            respond(out, 403, "this view answers only to an address of this machine, not to Host "
                    + request.header("host"));
            return;
        }
        String prefix = "/" + token + "/";
        String path = request.path();
        if (path.length() < prefix.length() || !MessageDigest.isEqual(
                path.substring(0, prefix.length()).getBytes(StandardCharsets.ISO_8859_1),
                prefix.getBytes(StandardCharsets.ISO_8859_1))) {
            respond(out, 403, "this view needs the address printed when it opened, with its token");
            return;
        }
        String resource = path.substring(prefix.length());
        switch (resource) {
            case "":
                if (!request.isMethod("GET")) break;
                respond(out, 200, "text/html; charset=utf-8", Page.html(deviceName, width, height, touchable));
                return;
            case "view.js":
                if (!request.isMethod("GET")) break;
                respond(out, 200, "text/javascript; charset=utf-8", Page.script());
                return;
            case "stream":
                if (!request.isMethod("GET")) break;
                if (!sameOrigin(request)) {
                    respond(out, 403, "the stream is for this view's own page");
                    return;
                }
                stream(socket, out);
                return;
            case "input":
                if (!request.isMethod("POST")) break;
                if (!sameOrigin(request)) {
                    respond(out, 403, "input comes only from this view's own page");
                    return;
                }
                input(request, in, out);
                return;
            default:
                respond(out, 404, "no such thing here");
                return;
        }
        respond(out, 405, "not a method for " + (resource.isEmpty() ? "the page" : resource));
    }

    /** An IP address literal, or localhost: no DNS answer can make such a name point elsewhere. */
    private boolean hostIsThisMachine(String host) {
        if (host == null) return false;
        String name = host;
        if (name.startsWith("[")) {
            int close = name.indexOf(']');
            if (close < 0) return false;
            String rest = name.substring(close + 1);
            if (!rest.isEmpty() && !rest.matches(":[0-9]{1,5}")) return false;
            name = name.substring(1, close);
            return name.matches("[0-9a-fA-F:.]+") && name.contains(":");
        }
        int colon = name.indexOf(':');
        if (colon >= 0) {
            if (!name.substring(colon).matches(":[0-9]{1,5}")) return false;
            name = name.substring(0, colon);
        }
        name = name.toLowerCase(Locale.ROOT);
        if (name.equals("localhost")) return true;
        if (name.matches("[0-9]{1,3}(\\.[0-9]{1,3}){3}")) return true;
        // A wildcard listener is printed under the machine's own name.
        return server.getInetAddress().isAnyLocalAddress() && name.equals(localName().toLowerCase(Locale.ROOT));
    }

    /**
     * A browser names the page's origin on its requests from other pages' scripts: such a
     * request, and one the browser marks as from another site, is not answered.
     */
    private static boolean sameOrigin(Request request) {
        String origin = request.header("origin");
        if (origin != null && !origin.equals("http://" + request.header("host"))) return false;
        String site = request.header("sec-fetch-site");
        return site == null || site.equals("same-origin") || site.equals("none");
    }

    private void stream(Socket socket, OutputStream out) throws IOException {
        Viewer viewer;
        synchronized (frameLock) {
            if (closed) return;
            if (viewers.size() >= MAX_VIEWERS) {
                viewer = null;
            } else {
                viewer = new Viewer(socket);
                // The first message is the whole frame.
                viewer.widen(0, 0, width, height);
                viewers.add(viewer);
            }
        }
        if (viewer == null) {
            respond(out, 503, "at most " + MAX_VIEWERS + " browsers watch " + deviceName
                    + " at once, and " + MAX_VIEWERS + " do now: close one and reload");
            return;
        }
        try {
            socket.setSoTimeout(0);
            writeHead(out, 200, "application/octet-stream", -1);
            out.flush();
            viewer.send(out);
        } finally {
            synchronized (frameLock) {
                viewers.remove(viewer);
            }
        }
    }

    private void input(Request request, InputStream in, OutputStream out) throws IOException {
        if (!touchable) {
            respond(out, 403, deviceName + " is shown to look at: its view takes no touches");
            return;
        }
        byte[] body;
        try {
            body = request.body(in, MAX_BODY_BYTES);
        } catch (Request.Refused e) {
            respond(out, e.status, e.getMessage());
            return;
        }
        List<int[]> touches = new ArrayList<>();
        for (String line : new String(body, StandardCharsets.US_ASCII).split("\n", -1)) {
            if (line.isEmpty()) continue;
            int[] touch = Touches.parse(line, width, height);
            if (touch == null) {
                respond(out, 400, "not a touch: " + line.substring(0, Math.min(line.length(), 40)));
                return;
            }
            touches.add(touch);
        }
        Pointer to = pointer;
        if (to != null) {
            for (int[] t : touches) Touches.deliver(to, t);
        }
        respond(out, 204, null);
    }

    private static void respond(OutputStream out, int status, String text) throws IOException {
        if (text == null) {
            writeHead(out, status, null, 0);
        } else {
            respond(out, status, "text/plain; charset=utf-8", (text + "\n").getBytes(StandardCharsets.UTF_8));
            return;
        }
        out.flush();
    }

    private static void respond(OutputStream out, int status, String type, byte[] body) throws IOException {
        writeHead(out, status, type, body.length);
        out.write(body);
        out.flush();
    }

    private static final Map<Integer, String> REASONS = new HashMap<>();
    static {
        REASONS.put(200, "OK");
        REASONS.put(204, "No Content");
        REASONS.put(400, "Bad Request");
        REASONS.put(403, "Forbidden");
        REASONS.put(404, "Not Found");
        REASONS.put(405, "Method Not Allowed");
        REASONS.put(411, "Length Required");
        REASONS.put(413, "Content Too Large");
        REASONS.put(431, "Request Header Fields Too Large");
        REASONS.put(501, "Not Implemented");
        REASONS.put(503, "Service Unavailable");
    }

    /** The response's head: nothing cached, nothing embedded elsewhere, no address of the page sent on. */
    private static void writeHead(OutputStream out, int status, String type, long length) throws IOException {
        StringBuilder head = new StringBuilder();
        head.append("HTTP/1.1 ").append(status).append(' ').append(REASONS.getOrDefault(status, "Error")).append("\r\n");
        if (type != null) head.append("Content-Type: ").append(type).append("\r\n");
        if (length >= 0) head.append("Content-Length: ").append(length).append("\r\n");
        head.append("Cache-Control: no-store\r\n")
                .append("X-Content-Type-Options: nosniff\r\n")
                .append("Referrer-Policy: no-referrer\r\n")
                .append("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
                        + "connect-src 'self'; frame-ancestors 'none'\r\n")
                .append("Connection: close\r\n\r\n");
        out.write(head.toString().getBytes(StandardCharsets.ISO_8859_1));
    }

    private static void closeQuietly(Socket socket) {
        try {
            socket.close();
        } catch (IOException e) {
            // closed either way
        }
    }

    private static String literal(InetAddress address) {
        String text = address.getHostAddress();
        return text.contains(":") ? "[" + text.replaceFirst("%.*", "") + "]" : text;
    }

    private static String localName() {
        try {
            return InetAddress.getLocalHost().getHostName();
        } catch (UnknownHostException e) {
            return "localhost";
        }
    }

    /** One browser's stream: the rectangle it has not been sent yet, and its own thread that sends it. */
    private final class Viewer {
        final Socket socket;
        /** What changed since the last message, as [left, right) x [top, bottom); empty when right is 0; guarded by frameLock. */
        private int left;
        private int top;
        private int right;
        private int bottom;
        /** When the write in progress began (System.nanoTime), 0 between writes. */
        volatile long writingSince;
        private final Deflater deflater = new Deflater(Deflater.BEST_SPEED);
        private int[] rectangle = new int[0];
        private byte[] words = new byte[0];
        private byte[] packed = new byte[1024];

        Viewer(Socket socket) {
            this.socket = socket;
        }

        /** Must hold frameLock. */
        void widen(int l, int t, int r, int b) {
            if (right == 0) {
                left = l;
                top = t;
                right = r;
                bottom = b;
            } else {
                left = Math.min(left, l);
                top = Math.min(top, t);
                right = Math.max(right, r);
                bottom = Math.max(bottom, b);
            }
        }

        /** Sends the newest of the frame each time it changes, until the view closes or the browser goes. */
        void send(OutputStream out) throws IOException {
            try {
                while (!closed) {
                    int x;
                    int y;
                    int w;
                    int h;
                    long count;
                    synchronized (frameLock) {
                        long deadline = System.nanoTime() + IDLE_MILLIS * 1_000_000L;
                        while (!closed && right == 0) {
                            long idle = (deadline - System.nanoTime()) / 1_000_000L;
                            if (idle <= 0) break;
                            waiting++;
                            try {
                                frameLock.wait(idle);
                            } catch (InterruptedException e) {
                                return;
                            } finally {
                                waiting--;
                            }
                        }
                        if (closed) return;
                        count = updates;
                        x = left;
                        y = top;
                        w = right - left;
                        h = bottom - top;
                        if (right != 0) {
                            if (rectangle.length < w * h) rectangle = new int[w * h];
                            for (int row = 0; row < h; row++) {
                                System.arraycopy(latest, (y + row) * width + x, rectangle, row * w, w);
                            }
                            right = 0;
                        }
                    }
                    writingSince = System.nanoTime() | 1;
                    if (w > 0 && h > 0) {
                        writeRectangle(out, count, x, y, w, h);
                    } else {
                        writeCount(out, count);
                    }
                    out.flush();
                    writingSince = 0;
                }
            } finally {
                deflater.end();
            }
        }

        private void writeCount(OutputStream out, long count) throws IOException {
            byte[] m = new byte[4 + 1 + 4];
            putInt(m, 0, 5);
            m[4] = MESSAGE_COUNT;
            putInt(m, 5, (int) count);
            out.write(m);
        }

        /** Kind, update count, x, y, width, height, then the 5-6-5 words (little-endian) deflated. */
        private void writeRectangle(OutputStream out, long count, int x, int y, int w, int h) throws IOException {
            int n = w * h;
            if (words.length < 2 * n) words = new byte[2 * n];
            for (int i = 0; i < n; i++) {
                int p = rectangle[i];
                int v = (p >>> 8 & 0xF800) | (p >>> 5 & 0x07E0) | (p >>> 3 & 0x001F);
                words[2 * i] = (byte) v;
                words[2 * i + 1] = (byte) (v >>> 8);
            }
            deflater.reset();
            deflater.setInput(words, 0, 2 * n);
            deflater.finish();
            int length = 0;
            while (!deflater.finished()) {
                if (length == packed.length) packed = Arrays.copyOf(packed, packed.length * 2);
                length += deflater.deflate(packed, length, packed.length - length);
            }
            byte[] head = new byte[4 + 1 + 4 + 8];
            putInt(head, 0, head.length - 4 + length);
            head[4] = MESSAGE_RECTANGLE;
            putInt(head, 5, (int) count);
            putShort(head, 9, x);
            putShort(head, 11, y);
            putShort(head, 13, w);
            putShort(head, 15, h);
            out.write(head);
            out.write(packed, 0, length);
        }
    }

    private static void putInt(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 24);
        b[at + 1] = (byte) (v >>> 16);
        b[at + 2] = (byte) (v >>> 8);
        b[at + 3] = (byte) v;
    }

    private static void putShort(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 8);
        b[at + 1] = (byte) v;
    }

    /** Where a form asks to listen. */
    static final class Where {
        final String host;
        final int port;
        final boolean touch;

        private Where(String host, int port, boolean touch) {
            this.host = host;
            this.port = port;
            this.touch = touch;
        }

        static Where parse(String form) {
            boolean touch = form.endsWith("+touch");
            String rest = touch ? form.substring(0, form.length() - 6) : form;
            if (!rest.equals("web") && !rest.startsWith("web:")) throw notAForm(form);
            if (rest.equals("web:")) throw notAForm(form);
            rest = rest.equals("web") ? "" : rest.substring(4);
            String host = null;
            String port = rest;
            int colon = rest.lastIndexOf(':');
            if (colon >= 0) {
                host = rest.substring(0, colon);
                port = rest.substring(colon + 1);
                if (host.startsWith("[") && host.endsWith("]")) host = host.substring(1, host.length() - 1);
                if (host.isEmpty() || host.matches(".*[\\s/\\[\\]].*")) throw notAForm(form);
            }
            if (port.isEmpty() && host == null) return new Where(null, 0, touch);
            if (!port.matches("[0-9]{1,5}") || Integer.parseInt(port) > 65535) throw notAForm(form);
            return new Where(host, Integer.parseInt(port), touch);
        }

        InetAddress address() throws UnknownHostException {
            return host == null ? InetAddress.getLoopbackAddress() : InetAddress.getByName(host);
        }

        String describe() {
            return (host == null ? "loopback" : host) + " port " + port;
        }

        static IllegalArgumentException notAForm(String form) {
            return new IllegalArgumentException(form + " is not a web view: use web (loopback, a free port), web:PORT "
                    + "(loopback) or web:ADDRESS:PORT (the address named; 0.0.0.0 for every one), a port of 0 taking a free "
                    + "one, and +touch at the end for a view whose pointer touches the device");
        }
    }

    /** Lines of the page's input: "down X Y", "move X Y", "up X Y", in the device's pixels. */
    static final class Touches {
        static final int DOWN = 0;
        static final int MOVE = 1;
        static final int UP = 2;

        private Touches() {}

        static int[] parse(String line, int width, int height) {
            String[] words = line.split(" ", -1);
            if (words.length != 3 || !words[1].matches("[0-9]{1,5}") || !words[2].matches("[0-9]{1,5}")) return null;
            int kind;
            switch (words[0]) {
                case "down":
                    kind = DOWN;
                    break;
                case "move":
                    kind = MOVE;
                    break;
                case "up":
                    kind = UP;
                    break;
                default:
                    return null;
            }
            int x = Integer.parseInt(words[1]);
            int y = Integer.parseInt(words[2]);
            if (x >= width || y >= height) return null;
            return new int[] {kind, x, y};
        }

        static void deliver(Pointer to, int[] touch) {
            switch (touch[0]) {
                case DOWN:
                    to.pressed(touch[1], touch[2]);
                    break;
                case MOVE:
                    to.dragged(touch[1], touch[2]);
                    break;
                default:
                    to.released(touch[1], touch[2]);
                    break;
            }
        }
    }
}
