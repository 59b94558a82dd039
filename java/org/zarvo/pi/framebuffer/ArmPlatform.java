package org.zarvo.pi.framebuffer;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What decides between the jar's 32-bit ARM builds: the float ABI of the running JVM, and the
 * architecture of the processor. Each comes with where it was read, for messages.
 */
final class ArmPlatform {
    /** EF_ARM_ABI_FLOAT_HARD and _SOFT of e_flags (the ARM ELF ABI), set by binutils 2.24 on. */
    private static final int FLOAT_HARD = 0x400;
    private static final int FLOAT_SOFT = 0x200;
    /** "CPU architecture: 5TEJ", and the ELF platform in "model name : ... (v5l)". */
    private static final Pattern CPU_ARCHITECTURE = Pattern.compile("(?m)^CPU architecture\\s*:\\s*(\\d+)\\S*");
    private static final Pattern ELF_PLATFORM =
            Pattern.compile("(?m)^(?:model name|Processor)\\s*:.*\\(v(\\d+)[lb]\\)\\s*$");

    /** "hard", "soft", or null when neither the binary nor the JVM's properties say. */
    final String floatAbi;
    final String floatAbiSource;
    /** The oldest ARM architecture among the processors (5 for ARMv5), or 0 when unknown. */
    final int architecture;
    final String architectureSource;

    ArmPlatform(String floatAbi, String floatAbiSource, int architecture, String architectureSource) {
        this.floatAbi = floatAbi;
        this.floatAbiSource = floatAbiSource;
        this.architecture = architecture;
        this.architectureSource = architectureSource;
    }

    boolean softFloat() {
        return "soft".equals(floatAbi);
    }

    /** Older than the ARMv6 the jar's builds need, as far as /proc/cpuinfo tells. */
    boolean olderThanArmv6() {
        return architecture > 0 && architecture < 6;
    }

    /** Read from the JVM's binary (/proc/self/exe), its sun.arch.abi and /proc/cpuinfo. */
    static ArmPlatform ofThisJvm() {
        return of(readStart(Paths.get("/proc/self/exe"), 4096), System.getProperty("sun.arch.abi"),
                readText(Paths.get("/proc/cpuinfo")));
    }

    /**
     * From the start of the JVM's binary (its ELF header and program headers), the JVM's
     * sun.arch.abi property and the text of /proc/cpuinfo, each of which may be null.
     */
    static ArmPlatform of(byte[] binaryStart, String sunArchAbi, String cpuinfo) {
        String abi = floatAbiOfBinary(binaryStart);
        String abiSource = "the ELF header of this JVM's binary, /proc/self/exe";
        if (abi == null && sunArchAbi != null && !sunArchAbi.isEmpty()) {
            abi = sunArchAbi.endsWith("hf") ? "hard" : "soft";
            abiSource = "sun.arch.abi=" + sunArchAbi;
        }
        if (abi == null) abiSource = "unknown, taken as hard float";
        int architecture = 0;
        String architectureSource = "";
        if (cpuinfo != null) {
            for (Pattern pattern : List.of(CPU_ARCHITECTURE, ELF_PLATFORM)) {
                Matcher matcher = pattern.matcher(cpuinfo);
                while (matcher.find()) {
                    int found = Integer.parseInt(matcher.group(1));
                    if (architecture == 0 || found < architecture) {
                        architecture = found;
                        architectureSource = matcher.group().trim().replaceAll("\\s+", " ");
                    }
                }
            }
        }
        return new ArmPlatform(abi, abiSource, architecture, architectureSource);
    }

    /**
     * "hard" or "soft" from a 32-bit little-endian ARM binary: its e_flags, or, in a binary
     * older than those flags, the dynamic loader it asks for (armhf's is ld-linux-armhf.so.3,
     * armel's ld-linux.so.3). Null for anything else.
     */
    static String floatAbiOfBinary(byte[] binary) {
        ElfFile elf = ElfFile.of(binary);
        if (elf == null || elf.wide() || elf.machine() != ElfFile.EM_ARM) return null;
        if ((elf.flags() & FLOAT_HARD) != 0) return "hard";
        if ((elf.flags() & FLOAT_SOFT) != 0) return "soft";
        String interpreter = elf.interpreter();
        if (interpreter == null) return null;
        return interpreter.endsWith("-armhf.so.3") ? "hard" : "soft";
    }

    private static byte[] readStart(Path file, int length) {
        try (InputStream in = Files.newInputStream(file)) {
            return in.readNBytes(length);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String readText(Path file) {
        try {
            return Files.readString(file, StandardCharsets.ISO_8859_1);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }
}
