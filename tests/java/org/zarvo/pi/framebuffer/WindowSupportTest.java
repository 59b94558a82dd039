package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import org.junit.jupiter.api.Test;

/** What a launcher learns of a display before AWT: whether a server answers where DISPLAY points. */
class WindowSupportTest {

    /** A display on loopback's TCP port 6000 + N answers while a server listens there, and forms that name none never do. */
    @Test
    void aDisplayAnswersWhereAServerListensAndOnlyThere() throws IOException {
        ServerSocket server = null;
        int number = -1;
        for (int n = 9000; n < 9100 && server == null; n++) {
            try {
                server = new ServerSocket();
                server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 6000 + n));
                number = n;
            } catch (IOException e) {
                server.close();
                server = null;
            }
        }
        assertNotNull(server, "no free port from 15000 to 15099 on loopback");
        String host = InetAddress.getLoopbackAddress().getHostAddress();
        // display, whether it answers
        Object[][] cases = {
            {host + ":" + number, true}, {host + ":" + number + ".0", true},
            {"", false}, {"localhost", false}, {host + ":", false}, {host + ":x", false},
            {"unix:" + number, false},
        };
        try {
            for (Object[] c : cases) assertEquals(c[1], WindowSupport.displayAnswers((String) c[0]), (String) c[0]);
        } finally {
            server.close();
        }
        assertEquals(false, WindowSupport.displayAnswers(host + ":" + number), "once the server closed");
        assertEquals("there is no display (DISPLAY is not set)", WindowSupport.whyNoWindow(""));
        assertEquals("there is no display (DISPLAY is not set)", WindowSupport.whyNoWindow(null));
    }
}
