package org.zarvo.pi.framebuffer.web;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;

/** One HTTP/1.1 request's head, read with a limit on its size, and its body by Content-Length. */
final class Request {

    /** A request refused before it is routed, with the status that says why. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        Refused(int status, String message) {
            super(message);
            this.status = status;
        }
    }

    private final String method;
    private final String target;
    private final Map<String, String> headers;

    private Request(String method, String target, Map<String, String> headers) {
        this.method = method;
        this.target = target;
        this.headers = headers;
    }

    /**
     * Reads the head up to its empty line, by the deadline (System.nanoTime).
     *
     * @throws Refused for a head over the limit or one that is not HTTP/1.x
     * @throws IOException if the connection ends or times out first
     */
    static Request read(InputStream in, int limit, long deadlineNanos) throws IOException, Refused {
        byte[] head = new byte[limit];
        int n = 0;
        while (true) {
            // A head sent a byte at a time, each in time, still has its whole time to come in.
            if (System.nanoTime() - deadlineNanos > 0) throw new java.net.SocketTimeoutException("the request's head came too slowly");
            int b = in.read();
            if (b < 0) throw new java.io.EOFException("the connection ended within the request's head");
            if (n == limit) throw new Refused(431, "the request's head is larger than " + limit + " bytes");
            head[n++] = (byte) b;
            if (n >= 4 && head[n - 4] == '\r' && head[n - 3] == '\n' && head[n - 2] == '\r' && head[n - 1] == '\n') break;
        }
        String[] lines = new String(head, 0, n - 4, StandardCharsets.ISO_8859_1).split("\r\n", -1);
        String[] start = lines[0].split(" ", -1);
        if (start.length != 3 || !start[2].matches("HTTP/1\\.[01]") || !start[0].matches("[A-Z]{1,10}")
                || !start[1].startsWith("/")) {
            throw new Refused(400, "not an HTTP/1.1 request");
        }
        Map<String, String> headers = new HashMap<>();
        for (int i = 1; i < lines.length; i++) {
            int colon = lines[i].indexOf(':');
            if (colon <= 0 || lines[i].charAt(0) == ' ' || lines[i].charAt(0) == '\t') {
                throw new Refused(400, "a malformed header line");
            }
            String name = lines[i].substring(0, colon).trim().toLowerCase(Locale.ROOT);
            String value = lines[i].substring(colon + 1).trim();
            // Two Hosts, or two lengths, could be read differently by something in between.
            if (headers.putIfAbsent(name, value) != null && (name.equals("host") || name.equals("content-length"))) {
                throw new Refused(400, "the header " + name + " is given twice");
            }
        }
        return new Request(start[0], start[1], headers);
    }

    boolean isMethod(String name) {
        return method.equals(name);
    }

    /** The target's path, without its query. */
    String path() {
        int query = target.indexOf('?');
        return query < 0 ? target : target.substring(0, query);
    }

    /** A header's value by its name in lower case, or null. */
    String header(String name) {
        return headers.get(name);
    }

    /**
     * The body of Content-Length bytes.
     *
     * @throws Refused without a length, with one over the limit, or for a chunked body
     */
    byte[] body(InputStream in, int limit) throws IOException, Refused {
        if (headers.containsKey("transfer-encoding")) throw new Refused(501, "a body comes with a Content-Length here");
        String length = headers.get("content-length");
        if (length == null || !length.matches("[0-9]{1,9}")) throw new Refused(411, "a body needs its Content-Length");
        int size = Integer.parseInt(length);
        if (size > limit) throw new Refused(413, "a body is at most " + limit + " bytes here");
        byte[] body = in.readNBytes(size);
        if (body.length < size) throw new java.io.EOFException("the connection ended within the body");
        return body;
    }
}
