package org.zarvo.pi.framebuffer.web;

import java.net.InetAddress;
import java.net.UnknownHostException;

/** Where a form asks to listen: {@code web}, {@code web:PORT} or {@code web:ADDRESS:PORT}, each optionally ending in {@code +touch}. */
final class Where {
    final String host;
    final int port;
    final boolean touch;

    private Where(String host, int port, boolean touch) {
        this.host = host;
        this.port = port;
        this.touch = touch;
    }

    static boolean isWebForm(String form) {
        return form.equals("web") || form.startsWith("web:") || form.equals("web+touch");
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

    private static IllegalArgumentException notAForm(String form) {
        return new IllegalArgumentException(form + " is not a web view: use web (loopback, a free port), web:PORT "
                + "(loopback) or web:ADDRESS:PORT (the address named; 0.0.0.0 for every one), a port of 0 taking a free "
                + "one, and +touch at the end for a view whose pointer touches the device");
    }
}
