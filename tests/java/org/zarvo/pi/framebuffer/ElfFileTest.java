package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The ELF reader on what real toolchains make, 64- and 32-bit. */
class ElfFileTest {

    @TempDir
    Path dir;

    /** The bytes of what the compiler makes of a C source with the options given; skipped where it is not installed. */
    private byte[] compiled(String compiler, String source, String... options) throws Exception {
        Path file = Files.writeString(dir.resolve("source.c"), source);
        Path output = dir.resolve("output");
        List<String> command = new ArrayList<>(List.of(compiler));
        command.addAll(List.of(options));
        command.addAll(List.of("-o", output.toString(), file.toString()));
        Process build;
        try {
            build = new ProcessBuilder(command).redirectErrorStream(true).start();
        } catch (IOException e) {
            assumeTrue(false, compiler + " is not installed");
            return null;
        }
        String said = new String(build.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, build.waitFor(), said);
        return Files.readAllBytes(output);
    }

    /** The defined entry points count, a hidden one and one the library only calls do not. */
    @ParameterizedTest
    @CsvSource({"cc", "arm-linux-gnueabihf-gcc", "aarch64-linux-gnu-gcc"})
    void theEntryPointsALibraryDefinesAreReadFromItsDynamicSymbols(String compiler) throws Exception {
        byte[] bytes = compiled(compiler, "const char mark[] __attribute__((used)) = \""
                + NativeLoader.VERSION_MARK + "7.7.7\";\n"
                + "extern int elsewhere(void);\n"
                + "int Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice(void) { return elsewhere(); }\n"
                + "__attribute__((visibility(\"hidden\"))) int Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice(void)"
                + " { return 0; }\n", "-shared", "-fPIC");
        Set<String> defined = ElfFile.of(bytes).definedDynamicSymbols();
        assertTrue(defined.contains("Java_org_zarvo_pi_framebuffer_FrameBuffer_openDevice"), defined.toString());
        assertFalse(defined.contains("Java_org_zarvo_pi_framebuffer_FrameBuffer_closeDevice"), defined.toString());
        assertFalse(defined.contains("elsewhere"), defined.toString());
        assertEquals("7.7.7", NativeLoader.versionOf(bytes));
        assertNull(ElfFile.of(bytes).interpreter(), "a shared library asks for no dynamic loader");
    }

    /** A program's header: its processor, its width and the dynamic loader it asks for. */
    @ParameterizedTest
    @CsvSource({
        "arm-linux-gnueabihf-gcc, 40,  false, /lib/ld-linux-armhf.so.3,     hard",
        "aarch64-linux-gnu-gcc,   183, true,  /lib/ld-linux-aarch64.so.1, ''",
    })
    void aProgramsProcessorAndDynamicLoaderAreRead(String compiler, int machine, boolean wide, String interpreter,
            String floatAbi) throws Exception {
        byte[] bytes = compiled(compiler, "int main(void) { return 0; }\n");
        ElfFile elf = ElfFile.of(bytes);
        assertEquals(machine, elf.machine());
        assertEquals(wide, elf.wide());
        assertEquals(interpreter, elf.interpreter());
        assertEquals(floatAbi.isEmpty() ? null : floatAbi, ArmPlatform.floatAbiOfBinary(bytes));
    }
}
