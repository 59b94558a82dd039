package org.zarvo.pi.framebuffer.web;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * A small HTTP/1.1 server of java.base's sockets, one request a connection, and its routes: the
 * page, its script, the stream and the input, all under the token's path. The JDK's own HTTP
 * server gives no way to drop one stalled viewer (its writes block with no timeout, and only
 * stopping the whole server ends them), and java.base alone keeps the view on a trimmed runtime.
 * A request without the token gets 403, as does one whose {@code Host} is no address of this
 * machine (a name that some DNS answer made point here) or that comes from another origin.
 */
final class ViewServer {

    /** Connections at once, viewers and their requests together; more are closed unanswered. */
    static final int MAX_CONNECTIONS = 32;
    /** The longest request head and input body taken. */
    private static final int MAX_HEAD_BYTES = 8192;
    private static final int MAX_BODY_BYTES = 4096;
    /** How long a request may take to arrive, and a message to be written, before its connection is dropped. */
    private static final int REQUEST_MILLIS = 10_000;
    private static final long STALL_MILLIS = 5_000;

    private final String deviceName;
    private final ServerSocket server;
    private final String token;
    private final ViewFrame frame;
    private final boolean touchable;
    private final Set<Socket> connections = ConcurrentHashMap.newKeySet();
    private volatile Pointer pointer;
    private volatile boolean closed;

    ViewServer(String deviceName, ServerSocket server, String token, ViewFrame frame, boolean touchable) {
        this.deviceName = deviceName;
        this.server = server;
        this.token = token;
        this.frame = frame;
        this.touchable = touchable;
    }

    /** Where the page's touches go from now on. */
    void attach(Pointer to) {
        pointer = to;
    }

    void start() {
        Thread accepter = new Thread(this::accept, "piframebuffer web view " + deviceName);
        accepter.setDaemon(true);
        accepter.start();
        Thread watchdog = new Thread(this::dropStalled, "piframebuffer web view watchdog " + deviceName);
        watchdog.setDaemon(true);
        watchdog.start();
    }

    /** Stops listening and drops every connection. */
    void close() {
        closed = true;
        try {
            server.close();
        } catch (IOException e) {
            // closed either way
        }
        for (Socket s : connections) closeQuietly(s);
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
            for (Viewer v : frame.viewers()) {
                long since = v.writingSince;
                if (since != 0 && now - since > STALL_MILLIS * 1_000_000L) closeQuietly(v.socket);
            }
        }
    }

    private void serve(Socket socket) {
        try {
            socket.setSoTimeout(REQUEST_MILLIS);
            socket.setTcpNoDelay(true);
            InputStream in = new BufferedInputStream(socket.getInputStream(), MAX_HEAD_BYTES);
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
                respond(out, 200, "text/html; charset=utf-8", Page.html(deviceName, frame.width, frame.height, touchable));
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
        if (closed) return;
        Viewer viewer = frame.join(socket);
        if (viewer == null) {
            respond(out, 503, "at most " + ViewFrame.MAX_VIEWERS + " browsers watch " + deviceName
                    + " at once, and " + ViewFrame.MAX_VIEWERS + " do now: close one and reload");
            return;
        }
        try {
            socket.setSoTimeout(0);
            writeHead(out, 200, "application/octet-stream", -1);
            out.flush();
            viewer.send(frame, out);
        } finally {
            frame.leave(viewer);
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
            int[] touch = Touches.parse(line, frame.width, frame.height);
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

    /** The machine's own name, which a wildcard listener's address is printed under. */
    static String localName() {
        try {
            return InetAddress.getLocalHost().getHostName();
        } catch (UnknownHostException e) {
            return "localhost";
        }
    }
}
