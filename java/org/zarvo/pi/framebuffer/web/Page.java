package org.zarvo.pi.framebuffer.web;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;

/** The page and its script, from the jar: nothing a browser fetches comes from anywhere else. */
final class Page {

    private static volatile byte[] script;
    private static volatile String template;

    private Page() {}

    static byte[] html(String deviceName, int width, int height, boolean touchable) {
        String name = escape(deviceName);
        return template().replace("${name}", name)
                .replace("${width}", Integer.toString(width))
                .replace("${height}", Integer.toString(height))
                .replace("${touch}", Boolean.toString(touchable))
                .replace("${what}", touchable ? "the pointer touches it" : "look only")
                .getBytes(StandardCharsets.UTF_8);
    }

    static byte[] script() {
        if (script == null) script = resource("view.js");
        return script;
    }

    private static String template() {
        if (template == null) template = new String(resource("view.html"), StandardCharsets.UTF_8);
        return template;
    }

    private static byte[] resource(String name) {
        try (InputStream in = Page.class.getResourceAsStream(name)) {
            if (in == null) throw new IllegalStateException("the jar has no " + name + " beside " + Page.class.getName());
            return in.readAllBytes();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String escape(String text) {
        StringBuilder out = new StringBuilder();
        for (char c : text.toCharArray()) {
            switch (c) {
                case '<': out.append("&lt;"); break;
                case '>': out.append("&gt;"); break;
                case '&': out.append("&amp;"); break;
                case '"': out.append("&quot;"); break;
                case '\'': out.append("&#39;"); break;
                default: out.append(c);
            }
        }
        return out.toString();
    }
}
