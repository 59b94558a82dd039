package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** The names open refuses at once, each with what was probably meant, and the ones it lets through. */
class DeviceNameTest {

    private static final String FORMS = "A device is named by the absolute path of its node (for example /dev/fb0, "
            + "or a DRM card as /dev/dri/cardN[:CONNECTOR], for example /dev/dri/card1:HDMI-A-2), "
            + "by its driver's name as driver:NAME (for example driver:fb_ili9341), "
            + "or as a dummy device dummy_WIDTHxHEIGHT with positive decimal sizes (for example dummy_320x240).";

    @Test
    void wrongNamesAreRefusedWithTheNameTheFormsAndWhatWasMeant() {
        // name, the message between "not a device name: " and the forms
        String[][] cases = {
            {"fb1", "\"fb1\" (did you mean \"/dev/fb1\"?)"},
            {"dev/fb1", "\"dev/fb1\" (did you mean \"/dev/fb1\"?)"},
            {"./fb0", "\"./fb0\" (did you mean \"/dev/fb0\"?)"},
            {"dev/ttyUSB0", "\"dev/ttyUSB0\" (did you mean \"/dev/ttyUSB0\"?)"},
            {"card0", "\"card0\" (did you mean \"/dev/dri/card0\"?)"},
            {"dri/card1:HDMI-A-2", "\"dri/card1:HDMI-A-2\" (did you mean \"/dev/dri/card1:HDMI-A-2\"?)"},
            {"dev/dri/card0", "\"dev/dri/card0\" (did you mean \"/dev/dri/card0\"?)"},
            {"card", "\"card\""},
            {" /dev/fb1\n", "\" /dev/fb1\\u000a\" (did you mean \"/dev/fb1\"?)"},
            {"dummy_320X240", "\"dummy_320X240\" (did you mean \"dummy_320x240\"?)"},
            {"Dummy_320x240", "\"Dummy_320x240\" (did you mean \"dummy_320x240\"?)"},
            {"dummy 320 x 240", "\"dummy 320 x 240\" (did you mean \"dummy_320x240\"?)"},
            {"", "\"\""},
            {"dummy_320", "\"dummy_320\""},
            {"dummy_abc", "\"dummy_abc\""},
            {"dummy_320x", "\"dummy_320x\""},
            {"dummy_+3x4", "\"dummy_+3x4\""},
            {"dummy_-3x4", "\"dummy_-3x4\""},
            {"dummy_-2147483648x-2147483648", "\"dummy_-2147483648x-2147483648\""},
            {"dummy_3x4 ", "\"dummy_3x4 \" (did you mean \"dummy_3x4\"?)"},
            {"dummy_0x0", "\"dummy_0x0\" (a dummy device needs a width and a height above 0)"},
            {"dummy_320x000", "\"dummy_320x000\" (a dummy device needs a width and a height above 0)"},
            {"dummy_0X240", "\"dummy_0X240\""},
            {"dummy_3x4\u0000/dev/fb0", "\"dummy_3x4\\u0000/dev/fb0\""},
            {"/dev/fb0\u0000", "\"/dev/fb0\\u0000\" (a path cannot hold a NUL character)"},
            {"say \"hi\"", "\"say \\\"hi\\\"\""},
            {"\uD800dummy_3x4", "\"\\ud800dummy_3x4\""},
            {"driver:", "\"driver:\" (driver: needs the driver's name)"},
            {"driver:fb_ili9341\n", "\"driver:fb_ili9341\\u000a\" (a driver's name holds no control characters)"},
            {"x".repeat(100_000), "\"" + "x".repeat(60) + "\"... (100000 characters)"},
        };
        for (String[] c : cases) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> FrameBuffer.open(c[0]),
                    c[1]);
            assertEquals("not a device name: " + c[1] + ". " + FORMS, e.getMessage());
        }
    }

    @Test
    void absolutePathsAndWellFormedDummyNamesReachTheNativeLibrary() throws Exception {
        // Refused there, with its own code: the name itself was right.
        String[] reachTheNative = {"/no/such/fb0", "/", "dummy_99999999999999999999x1", "dummy_65536x16384"};
        for (String name : reachTheNative) {
            FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open(name), name);
            assertEquals(FrameBufferException.CANNOT_OPEN, e.getErrorCode(), name);
        }
        try (FrameBuffer fb = FrameBuffer.open("dummy_1x1")) {
            assertTrue(fb.isDummy());
        }
    }
}
