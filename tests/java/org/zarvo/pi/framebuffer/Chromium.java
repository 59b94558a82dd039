package org.zarvo.pi.framebuffer;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.net.http.WebSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionStage;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Headless Chromium driven over its DevTools protocol, with the JDK's own WebSocket client: a
 * browser of the system's (Debian's chromium), pages in it, scripts evaluated and the mouse
 * moved as a person moves it.
 */
final class Chromium implements AutoCloseable {

    private static final Pattern LISTENING = Pattern.compile("DevTools listening on (ws://[^/]+)/devtools/browser/.*");

    private final Process process;
    private final String endpoint;
    private final HttpClient http = HttpClient.newHttpClient();

    private final Path profile;

    private Chromium(Process process, String endpoint, Path profile) {
        this.process = process;
        this.endpoint = endpoint;
        this.profile = profile;
    }

    /** The chromium on PATH, or null. */
    static Path find() {
        for (String folder : System.getenv().getOrDefault("PATH", "").split(":")) {
            for (String name : new String[] {"chromium", "chromium-browser"}) {
                Path candidate = Path.of(folder.isEmpty() ? "." : folder, name);
                if (Files.isExecutable(candidate)) return candidate;
            }
        }
        return null;
    }

    /** Starts a browser with a profile of its own, removed at close. */
    static Chromium start() throws IOException, InterruptedException {
        Path profile = Files.createTempDirectory("piframebuffer-chromium");
        Path binary = find();
        if (binary == null) throw new IOException("no chromium on PATH");
        Process process = new ProcessBuilder(binary.toString(), "--headless", "--no-sandbox", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--remote-debugging-port=0",
                "--remote-allow-origins=*", "--user-data-dir=" + profile, "about:blank")
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .start();
        BufferedReader err = new BufferedReader(new InputStreamReader(process.getErrorStream(), StandardCharsets.UTF_8));
        CompletableFuture<String> found = CompletableFuture.supplyAsync(() -> {
            try {
                StringBuilder said = new StringBuilder();
                for (String line; (line = err.readLine()) != null; ) {
                    Matcher m = LISTENING.matcher(line);
                    if (m.matches()) {
                        // Its further lines are drained, so that it never blocks on a full pipe.
                        Thread drain = new Thread(() -> err.lines().forEach(l -> { }));
                        drain.setDaemon(true);
                        drain.start();
                        return m.group(1).replace("ws://", "http://");
                    }
                    said.append(line).append('\n');
                }
                throw new IllegalStateException("chromium ended: " + said);
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        try {
            return new Chromium(process, found.get(60, TimeUnit.SECONDS), profile);
        } catch (Exception e) {
            process.destroyForcibly();
            throw new IOException("chromium did not start: " + e.getMessage(), e);
        }
    }

    /** A new tab at the address. */
    Tab open(String url) throws IOException, InterruptedException {
        HttpResponse<String> made = http.send(HttpRequest.newBuilder(URI.create(endpoint + "/json/new?" + url))
                .PUT(HttpRequest.BodyPublishers.noBody()).build(), HttpResponse.BodyHandlers.ofString());
        String socket = stringField(made.body(), "webSocketDebuggerUrl");
        String id = stringField(made.body(), "id");
        return new Tab(id, socket);
    }

    @Override
    public void close() throws InterruptedException {
        java.util.List<ProcessHandle> children = process.descendants().collect(java.util.stream.Collectors.toList());
        process.destroy();
        if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
        for (ProcessHandle child : children) {
            child.destroy();
            child.onExit().completeOnTimeout(child, 10, TimeUnit.SECONDS).join();
        }
        // Its helpers may write the profile a moment longer: what is left there is a temporary folder's.
        try (java.util.stream.Stream<Path> files = Files.walk(profile)) {
            files.sorted(java.util.Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        } catch (IOException e) {
            // left for the system's temporary folder cleaning
        }
    }

    /** One page, and its DevTools connection. */
    final class Tab implements WebSocket.Listener, AutoCloseable {
        final String id;
        private final WebSocket socket;
        private final AtomicInteger ids = new AtomicInteger();
        private final Map<Integer, CompletableFuture<String>> waiting = new ConcurrentHashMap<>();
        private final StringBuilder partial = new StringBuilder();

        Tab(String id, String url) {
            this.id = id;
            this.socket = http.newWebSocketBuilder().buildAsync(URI.create(url), this).join();
        }

        /** Sends a method with its parameters (JSON) and returns the answer's JSON text. */
        CompletableFuture<String> call(String method, String params) {
            int n = ids.incrementAndGet();
            CompletableFuture<String> answer = new CompletableFuture<>();
            waiting.put(n, answer);
            socket.sendText("{\"id\":" + n + ",\"method\":\"" + method + "\",\"params\":" + params + "}", true);
            return answer;
        }

        String callNow(String method, String params) throws Exception {
            String answer = call(method, params).get(60, TimeUnit.SECONDS);
            if (answer.contains("\"error\":")) throw new IllegalStateException(method + ": " + answer);
            return answer;
        }

        /** The string a script's expression (a promise awaited) gives. */
        String evaluate(String expression) throws Exception {
            return evaluated(call("Runtime.evaluate", "{\"expression\":" + quote(expression)
                    + ",\"awaitPromise\":true,\"returnByValue\":true}").get(60, TimeUnit.SECONDS));
        }

        String evaluated(String answer) {
            if (answer.contains("\"exceptionDetails\"")) throw new IllegalStateException("the script failed: " + answer);
            return stringField(answer, "value");
        }

        /** The mouse's left button, as a person presses, moves and releases it, at page coordinates. */
        void mouse(String type, double x, double y, boolean down) throws Exception {
            callNow("Input.dispatchMouseEvent", "{\"type\":\"" + type + "\",\"x\":" + x + ",\"y\":" + y
                    + ",\"button\":\"" + (type.equals("mouseMoved") && !down ? "none" : "left") + "\",\"buttons\":"
                    + (down ? 1 : 0) + ",\"clickCount\":" + (type.equals("mouseMoved") ? 0 : 1) + "}");
        }

        @Override
        public CompletionStage<?> onText(WebSocket webSocket, CharSequence data, boolean last) {
            partial.append(data);
            if (last) {
                String message = partial.toString();
                partial.setLength(0);
                Matcher m = Pattern.compile("^\\{\"id\":([0-9]+),").matcher(message);
                if (m.find()) {
                    CompletableFuture<String> answer = waiting.remove(Integer.parseInt(m.group(1)));
                    if (answer != null) answer.complete(message);
                }
            }
            webSocket.request(1);
            return null;
        }

        @Override
        public void close() throws IOException, InterruptedException {
            http.send(HttpRequest.newBuilder(URI.create(endpoint + "/json/close/" + id)).build(),
                    HttpResponse.BodyHandlers.discarding());
            socket.abort();
        }
    }

    /** A JSON string literal. */
    static String quote(String text) {
        StringBuilder out = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') out.append('\\').append(c);
            else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
            else out.append(c);
        }
        return out.append('"').toString();
    }

    /** The first string field of that name in a JSON text, unescaped. */
    static String stringField(String json, String name) {
        Matcher field = Pattern.compile("\"" + Pattern.quote(name) + "\"\\s*:\\s*\"").matcher(json);
        if (!field.find()) throw new IllegalStateException("no string " + name + " in " + json);
        StringBuilder out = new StringBuilder();
        for (int i = field.end(); i < json.length(); i++) {
            char c = json.charAt(i);
            if (c == '"') return out.toString();
            if (c == '\\') {
                char e = json.charAt(++i);
                switch (e) {
                    case 'n': out.append('\n'); break;
                    case 't': out.append('\t'); break;
                    case 'r': out.append('\r'); break;
                    case 'b': out.append('\b'); break;
                    case 'f': out.append('\f'); break;
                    case 'u': out.append((char) Integer.parseInt(json.substring(i + 1, i + 5), 16)); i += 4; break;
                    default: out.append(e);
                }
            } else {
                out.append(c);
            }
        }
        throw new IllegalStateException("an unended string in " + json);
    }
}
