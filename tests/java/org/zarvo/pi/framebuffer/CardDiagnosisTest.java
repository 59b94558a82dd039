package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A failed open of a DRM card is explained as the card's steps, not as a framebuffer's: the
 * native codes mean other things there. Needs device nodes of the DRM major, which only root can
 * make (mknod).
 */
class CardDiagnosisTest {

    @TempDir
    static Path dev;

    @BeforeAll
    static void makeNodes() throws Exception {
        assumeTrue("root".equals(System.getProperty("user.name")), "only root can make a DRM device node (mknod)");
        assumeTrue(mknod("card0", 0) && mknod("renderD128", 128) && mknod("card63", 63),
                "mknod refused to make a character device here");
    }

    private static boolean mknod(String name, int minor) throws IOException, InterruptedException {
        Process process = new ProcessBuilder("mknod", "-m", "660", dev.resolve(name).toString(), "c",
                String.valueOf(DeviceNodes.DRM_MAJOR), String.valueOf(minor)).redirectErrorStream(true).start();
        new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return process.waitFor() == 0 && Files.exists(dev.resolve(name));
    }

    @ParameterizedTest(name = "{0} code {1}")
    @CsvSource(delimiter = '|', value = {
        "card0               | 1 | another program drives its display as the card's DRM master",
        "card0               | 2 | its driver sets no display modes",
        "card0               | 3 | no display is connected to it",
        "card0:HDMI-A-2      | 3 | its connector HDMI-A-2 is missing or has no display",
        "card0               | 4 | its display takes no RGB565 pixels",
        "renderD128          | 1 | it is a render node, which drives no display",
    })
    void saysWhatFailedOnTheCard(String node, int code, String saying) {
        String name = dev.resolve(node).toString();
        String message = OpenDiagnosis.ofThisMachine().explain(name, code);
        assertTrue(message.startsWith("cannot open DRM card " + name + ": "), message);
        assertTrue(message.contains(saying), message);
        assertTrue(!message.contains("framebuffer device node"), message);
    }

    /** A card node no driver answers for (minor 63: no card has it) is not blamed on a DRM master. */
    @Test
    void aCardNodeWithoutADriverIsSaidToHaveNone() {
        String name = dev.resolve("card63").toString();
        FrameBufferException e = assertThrows(FrameBufferException.class, () -> FrameBuffer.open(name).close());
        assertEquals(FrameBufferException.CANNOT_OPEN, e.getErrorCode());
        assertTrue(e.getMessage().contains("no driver answers for it"), e.getMessage());
        assertTrue(!e.getMessage().contains("DRM master"), e.getMessage());
    }

    /** The library names the card's step that failed: each has its own words, and the code of its kind. */
    @ParameterizedTest(name = "{0} {1}")
    @CsvSource(delimiter = '|', value = {
        "card0 | CANNOT_OPEN    | 1 | no driver answers for it        | DRM master",
        "card0 | MASTER_REFUSED | 1 | as the card's DRM master        | no driver",
        "card0 | NO_MODES       | 2 | its driver sets no display modes | DRM master",
        "card0 | NO_DISPLAY     | 3 | no display is connected to it   | DRM master",
        "card0 | NO_RGB565      | 4 | its display takes no RGB565     | create, map or show",
        "card0 | NO_BUFFER      | 4 | could not create, map or show a 16 bpp buffer | takes no RGB565",
        "card0 | NO_MEMORY      | 1 | the memory for its frame        | DRM master",
    })
    void saysWhichStepOfTheCardFailed(String node, CardStep step, int code, String saying, String notSaying) {
        String name = dev.resolve(node).toString();
        String message = OpenDiagnosis.ofThisMachine().explain(name, step);
        assertTrue(message.startsWith("cannot open DRM card " + name + ": "), message);
        assertTrue(message.contains(saying), message);
        assertTrue(!message.contains(notSaying), message);
        assertTrue(step.code == code, step + " stands for code " + step.code);
        assertTrue(CardStep.ofReason(step.reason) == step, step + " is not found by its number");
    }
}
