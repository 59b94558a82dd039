package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Which of the jar's 32-bit ARM builds a JVM takes: its float ABI as the JVM's binary or its
 * properties tell it, and its processor's architecture as /proc/cpuinfo tells it.
 */
class ArmPlatformTest {

    /** The start of a little-endian ELF file: class (1 = 32-bit), machine, e_flags, and a PT_INTERP if given. */
    private static byte[] elfStart(int elfClass, int machine, int flags, String interpreter) {
        ByteBuffer elf = ByteBuffer.allocate(256).order(ByteOrder.LITTLE_ENDIAN);
        elf.put(new byte[] {0x7f, 'E', 'L', 'F', (byte) elfClass, 1, 1});
        elf.putShort(16, (short) 3).putShort(18, (short) machine).putInt(20, 1).putInt(36, flags);
        elf.putShort(40, (short) 52).putShort(42, (short) 32);
        if (interpreter != null) {
            elf.putInt(28, 52).putShort(44, (short) 2);
            elf.putInt(52, 6);                                          // PT_PHDR first, as ld writes it
            elf.putInt(84, 3).putInt(88, 128).putInt(100, interpreter.length() + 1);
            elf.position(128);
            elf.put(interpreter.getBytes(StandardCharsets.ISO_8859_1)).put((byte) 0);
        }
        return elf.array();
    }

    static byte[] binary(String name) {
        switch (name) {
            case "armhf": return elfStart(1, 40, 0x05000400, "/lib/ld-linux-armhf.so.3");
            case "armel": return elfStart(1, 40, 0x05000200, "/lib/ld-linux.so.3");
            // Older binutils set neither flag: the dynamic loader asked for tells.
            case "armhf-unflagged": return elfStart(1, 40, 0x05000000, "/lib/ld-linux-armhf.so.3");
            case "armel-unflagged": return elfStart(1, 40, 0x05000000, "/lib/ld-linux.so.3");
            case "arm-static": return elfStart(1, 40, 0x05000000, null);
            case "x86-64": return elfStart(2, 62, 0, "/lib64/ld-linux-x86-64.so.2");
            case "i386": return elfStart(1, 3, 0, "/lib/ld-linux.so.2");
            case "truncated": return Arrays.copyOf(binary("armhf"), 40);
            case "unreadable": return null;
            default: throw new IllegalArgumentException(name);
        }
    }

    @ParameterizedTest
    @CsvSource({
        "armhf,           '',        hard, the ELF header",
        "armel,           '',        soft, the ELF header",
        "armel,           gnueabihf, soft, the ELF header",
        "armhf-unflagged, '',        hard, the ELF header",
        "armel-unflagged, gnueabihf, soft, the ELF header",
        "arm-static,      gnueabi,   soft, sun.arch.abi=gnueabi",
        "truncated,       gnueabihf, hard, sun.arch.abi=gnueabihf",
        "unreadable,      gnueabi,   soft, sun.arch.abi=gnueabi",
        "x86-64,          '',        '',   unknown",
        "i386,            '',        '',   unknown",
        "unreadable,      '',        '',   unknown",
    })
    void theFloatAbiIsReadFromTheJvmsBinaryThenFromItsProperties(String binary, String sunArchAbi,
            String floatAbi, String source) {
        ArmPlatform arm = ArmPlatform.of(binary(binary),
                sunArchAbi.isEmpty() ? null : sunArchAbi, null);
        assertEquals(floatAbi.isEmpty() ? null : floatAbi, arm.floatAbi);
        assertEquals(floatAbi.equals("soft"), arm.softFloat());
        assertTrue(arm.floatAbiSource.startsWith(source), arm.floatAbiSource);
    }

    @Test
    void thisJvmsOwnBinaryIsReadAsWhatItIs() throws IOException {
        ArmPlatform arm = ArmPlatform.ofThisJvm();
        if (!System.getProperty("os.arch").equals("arm")) {
            assertEquals(null, ArmPlatform.floatAbiOfBinary(
                    Files.readAllBytes(Path.of("/proc/self/exe"))), "not a 32-bit ARM binary");
            return;
        }
        // The dynamic loader this process runs on says the same, independently of the ELF flags.
        boolean hardFloatLoader = Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .anyMatch(line -> line.endsWith("/ld-linux-armhf.so.3"));
        assertEquals(hardFloatLoader ? "hard" : "soft", arm.floatAbi, arm.floatAbiSource);
        assertTrue(arm.floatAbiSource.contains("/proc/self/exe"), arm.floatAbiSource);
    }

    private static final String PI_ZERO_CPUINFO = "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\n"
            + "BogoMIPS\t: 697.95\nFeatures\t: half thumb fastmult vfp edsp java tls\nCPU implementer\t: 0x41\n"
            + "CPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xb76\nCPU revision\t: 7\n\n"
            + "Hardware\t: BCM2835\nRevision\t: 9000c1\n";

    /** /proc/cpuinfo of a few machines, as their kernels write it. */
    static String cpuinfo(String machine) {
        switch (machine) {
            // The ARM1176 says architecture 7 (its ID registers use the ARMv7 scheme): the ELF platform tells v6.
            case "pi-zero": return PI_ZERO_CPUINFO;
            case "pi-2": return ("processor\t: N\nmodel name\t: ARMv7 Processor rev 5 (v7l)\nBogoMIPS\t: 38.40\n"
                    + "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm\n"
                    + "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU part\t: 0xc07\n\n").repeat(4);
            case "pi-4-64-bit-kernel": return "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
                    + "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\n";
            case "arm926": return "Processor\t: ARM926EJ-S rev 5 (v5l)\nBogoMIPS\t: 226.09\n"
                    + "Features\t: swp half thumb fastmult edsp java\nCPU implementer\t: 0x41\n"
                    + "CPU architecture: 5TEJ\nCPU variant\t: 0x0\nCPU part\t: 0x926\n";
            case "kirkwood": return "processor\t: 0\nmodel name\t: Feroceon 88FR131 rev 1 (v5l)\nBogoMIPS\t: 1191.11\n"
                    + "Features\t: swp half thumb fastmult edsp\nCPU implementer\t: 0x56\nCPU architecture: 5TE\n";
            case "x86-64": return "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\nflags\t\t: fpu vme\n";
            case "none": return null;
            default: throw new IllegalArgumentException(machine);
        }
    }

    @ParameterizedTest
    @CsvSource({
        "pi-zero,            6, hard, linux-arm",
        "pi-zero,            6, soft, linux-armel",
        "pi-2,               7, soft, linux-armel",
        "pi-4-64-bit-kernel, 8, hard, linux-arm",
        "x86-64,             0, hard, linux-arm",   // as qemu-user shows the host's
        "none,               0, soft, linux-armel",
    })
    void armv6AndLaterProcessorsGetTheJarsLibrary(String machine, int architecture, String floatAbi, String folder) {
        ArmPlatform arm = ArmPlatform.of(binary(floatAbi.equals("hard") ? "armhf" : "armel"),
                null, cpuinfo(machine));
        assertEquals(architecture, arm.architecture);
        assertEquals(folder, PlatformFolders.of("Linux", "arm", arm, ArmPlatformTest.class.getClassLoader()));
    }
}
