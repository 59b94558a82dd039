package org.zarvo.pi.framebuffer;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.util.zip.DataFormatException;
import java.util.zip.Inflater;

/** Raw HTTP/1.1 over loopback to a web view, and its stream read as a browser's script reads it. */
public final class WebClient {

    final String host;
    final int port;
    final String token;

    public WebClient(String address) {
        URI uri = URI.create(address);
        this.host = uri.getHost();
        this.port = uri.getPort();
        this.token = uri.getPath().replaceAll("/", "");
    }

    public static final class Response {
        public final int status;
        final String head;
        public final String body;

        Response(int status, String head, String body) {
            this.status = status;
            this.head = head;
            this.body = body;
        }

        @Override
        public String toString() {
            return head + "\r\n\r\n" + body;
        }
    }

    /** A request as written, with Host filled in where it holds {HOST}. */
    public Response send(String request) throws IOException {
        return send(request.replace("{HOST}", host + ":" + port).getBytes(StandardCharsets.ISO_8859_1));
    }

    Response send(byte[] request) throws IOException {
        try (Socket socket = new Socket()) {
            socket.connect(new InetSocketAddress(host, port), 5000);
            socket.setSoTimeout(20_000);
            OutputStream out = socket.getOutputStream();
            try {
                out.write(request);
                out.flush();
            } catch (IOException e) {
                // The server may refuse before it has read it all: its answer still counts.
            }
            return read(socket.getInputStream());
        }
    }

    static Response read(InputStream in) throws IOException {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] buffer = new byte[8192];
        try {
            for (int n; (n = in.read(buffer)) > 0; ) all.write(buffer, 0, n);
        } catch (IOException e) {
            if (all.size() == 0) throw e;
        }
        String text = all.toString(StandardCharsets.ISO_8859_1);
        int end = text.indexOf("\r\n\r\n");
        if (end < 0) throw new EOFException("no response head: " + text);
        String head = text.substring(0, end);
        return new Response(Integer.parseInt(head.split(" ")[1]), head, text.substring(end + 4));
    }

    public String get(String resource) {
        return "GET /" + token + "/" + resource + " HTTP/1.1\r\nHost: {HOST}\r\n\r\n";
    }

    public String post(String resource, String body) {
        return "POST /" + token + "/" + resource + " HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: " + body.length()
                + "\r\n\r\n" + body;
    }

    /** The stream, read message by message into the device's picture in panel colours. */
    public final class Stream implements AutoCloseable {
        final Socket socket;
        final DataInputStream in;
        final int width;
        final int height;
        public final int[] shown;
        public long updates = -1;
        long bytes;
        /** The last rectangle: x, y, width, height. */
        public int[] last;

        public Stream(int width, int height) throws IOException {
            this.width = width;
            this.height = height;
            this.shown = new int[width * height];
            socket = new Socket(host, port);
            socket.setSoTimeout(20_000);
            socket.getOutputStream().write(send(get("stream")));
            in = new DataInputStream(socket.getInputStream());
            String line;
            StringBuilder head = new StringBuilder();
            while (!(line = readLine()).isEmpty()) head.append(line).append('\n');
            if (!head.toString().startsWith("HTTP/1.1 200")) throw new IOException("no stream: " + head);
        }

        private byte[] send(String request) {
            return request.replace("{HOST}", host + ":" + port).getBytes(StandardCharsets.ISO_8859_1);
        }

        private String readLine() throws IOException {
            StringBuilder line = new StringBuilder();
            for (int c; (c = in.read()) != '\n'; ) {
                if (c < 0) throw new EOFException();
                if (c != '\r') line.append((char) c);
            }
            return line.toString();
        }

        /** Reads one message; returns its kind. */
        public int next() throws IOException {
            int length = in.readInt();
            byte[] message = new byte[length];
            in.readFully(message);
            bytes += 4 + length;
            int kind = message[0];
            updates = ((message[1] & 0xFFL) << 24) | ((message[2] & 0xFF) << 16) | ((message[3] & 0xFF) << 8) | (message[4] & 0xFF);
            if (kind == 1) {
                int x = u16(message, 5);
                int y = u16(message, 7);
                int w = u16(message, 9);
                int h = u16(message, 11);
                last = new int[] {x, y, w, h};
                Inflater inflater = new Inflater();
                inflater.setInput(message, 13, length - 13);
                byte[] words = new byte[2 * w * h];
                try {
                    int n = 0;
                    while (n < words.length && !inflater.finished()) n += inflater.inflate(words, n, words.length - n);
                    if (n != words.length || !inflater.finished()) throw new IOException("a rectangle of the wrong size");
                } catch (DataFormatException e) {
                    throw new IOException(e);
                } finally {
                    inflater.end();
                }
                for (int row = 0; row < h; row++) {
                    for (int col = 0; col < w; col++) {
                        int i = 2 * (row * w + col);
                        int v = (words[i] & 0xFF) | (words[i + 1] & 0xFF) << 8;
                        int r = v >>> 11;
                        int g = v >>> 5 & 0x3F;
                        int b = v & 0x1F;
                        shown[(y + row) * width + x + col] = (r << 3 | r >>> 2) << 16 | (g << 2 | g >>> 4) << 8 | (b << 3 | b >>> 2);
                    }
                }
            }
            return kind;
        }

        /** Reads until a rectangle of at least this update count has come. */
        public void until(long count) throws IOException {
            while (next() != 1 || updates < count) {
                // a count of updates, or an older rectangle
            }
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    private static int u16(byte[] b, int at) {
        return (b[at] & 0xFF) << 8 | (b[at + 1] & 0xFF);
    }
}
