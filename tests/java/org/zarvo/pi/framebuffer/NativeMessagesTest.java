package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The library prints through C stdio, which the JVM's System.out never sees: these tests run the
 * natives in a child JVM and read what reached its file descriptors.
 */
class NativeMessagesTest {

    @TempDir
    Path dir;

    private String[] runProbe(String... names) throws Exception {
        List<String> command = new ArrayList<>(Arrays.asList(
                System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
                "-cp", System.getProperty("java.class.path"),
                "-D" + FrameBuffer.LIBRARY_PROPERTY + "=" + System.getProperty(FrameBuffer.LIBRARY_PROPERTY),
                NativeProbe.class.getName()));
        command.addAll(Arrays.asList(names));
        File out = dir.resolve("stdout").toFile();
        File err = dir.resolve("stderr").toFile();
        Process process = new ProcessBuilder(command).redirectOutput(out).redirectError(err).start();
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("probe did not finish");
        }
        assertEquals(0, process.exitValue(), Files.readString(err.toPath()));
        return new String[] {Files.readString(out.toPath(), StandardCharsets.UTF_8),
                Files.readString(err.toPath(), StandardCharsets.UTF_8)};
    }

    @Test
    void openingRealNodesPrintsTheLibrarysMessagesInOrder() throws Exception {
        String[] result = runProbe("/dev/null", "/no/such/fb0", "/dummy_320x240");
        assertEquals("The framebuffer device /dev/null was opened successfully.\n"
                + "Error reading fixed information.\n"
                + "Error: cannot open framebuffer device. /no/such/fb0\n"
                + "Error: cannot open framebuffer device. /dummy_320x240\n", result[0]);
        assertEquals("code 2\ncode 1\ncode 1\n", result[1]);
    }

    @Test
    void dummyDevicesPrintNothingAndBadSizesAreNamed() throws Exception {
        String[] result = runProbe("dummy_2x2", "", "dummy_-1x1");
        assertEquals("Error: invalid dummy device size. dummy_-1x1\n", result[0]);
        assertEquals("opened dummy_2x2 changed=true\nopened  changed=false\ncode 1\n", result[1]);
    }
}
