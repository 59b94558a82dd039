package org.zarvo.pi.framebuffer;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.Set;

/**
 * What the loader asks of a little-endian ELF file (32- or 64-bit), read from its bytes: the
 * processor it is for, its flags, the dynamic loader it asks for and the symbols it defines.
 * Field offsets are those of the System V ABI's ELF header, program header and section header.
 * A file cut short or damaged answers as if the part asked for were not there.
 */
final class ElfFile {

    static final int EM_ARM = 40;
    private static final int PT_INTERP = 3;
    private static final int SHT_DYNSYM = 11;

    private final byte[] bytes;
    private final ByteBuffer elf;
    /** ELFCLASS64: offsets and sizes are 8 bytes, and the headers are laid out for them. */
    private final boolean wide;

    private ElfFile(byte[] bytes, boolean wide) {
        this.bytes = bytes;
        this.elf = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
        this.wide = wide;
    }

    /** The file's reader, or null unless the bytes start with a whole little-endian ELF header. */
    static ElfFile of(byte[] bytes) {
        if (bytes == null || bytes.length < 52 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L'
                || bytes[3] != 'F' || (bytes[4] != 1 && bytes[4] != 2) || bytes[5] != 1) {
            return null;
        }
        boolean wide = bytes[4] == 2;
        return wide && bytes.length < 64 ? null : new ElfFile(bytes, wide);
    }

    boolean wide() {
        return wide;
    }

    /** e_machine: 62 for x86-64, 40 for 32-bit ARM, 183 for aarch64. */
    int machine() {
        return half(18);
    }

    /** e_flags, which on 32-bit ARM carry the float ABI. */
    int flags() {
        return elf.getInt(wide ? 48 : 36);
    }

    /**
     * The path in the file's PT_INTERP, the dynamic loader it asks for; null where it has none,
     * or the bytes read end before it.
     */
    String interpreter() {
        long programHeaders = address(wide ? 32 : 28);
        int entrySize = half(wide ? 54 : 42);
        int fieldsRead = wide ? 40 : 20;
        for (int i = 0; i < half(wide ? 56 : 44); i++) {
            long entry = programHeaders + (long) i * entrySize;
            if (entry < 0 || entry + fieldsRead > bytes.length) break;
            if (elf.getInt((int) entry) != PT_INTERP) continue;
            long offset = address((int) entry + (wide ? 8 : 4));
            long size = address((int) entry + (wide ? 32 : 16));
            if (offset < 0 || size < 1 || size > bytes.length - offset) return null;
            return new String(bytes, (int) offset, (int) size - 1, StandardCharsets.ISO_8859_1);
        }
        return null;
    }

    /**
     * The names the dynamic symbol table defines, which are the ones the JVM can bind natives
     * to; null where there is no such table or it is damaged.
     */
    Set<String> definedDynamicSymbols() {
        try {
            long sections = address(wide ? 0x28 : 0x20);
            int headerSize = half(wide ? 0x3a : 0x2e);
            int count = half(wide ? 0x3c : 0x30);
            int symbolSize = wide ? 24 : 16;
            Set<String> names = null;
            for (int i = 0; i < count; i++) {
                int header = Math.toIntExact(sections + (long) i * headerSize);
                if (elf.getInt(header + 4) != SHT_DYNSYM) continue;
                int table = offset(header + (wide ? 24 : 16));
                int end = Math.addExact(table, offset(header + (wide ? 32 : 20)));
                int stringsHeader = Math.toIntExact(sections + (long) elf.getInt(header + (wide ? 40 : 24)) * headerSize);
                int strings = offset(stringsHeader + (wide ? 24 : 16));
                names = new HashSet<>();
                for (int symbol = table; symbol + symbolSize <= end; symbol += symbolSize) {
                    if (elf.getShort(symbol + (wide ? 6 : 14)) == 0) continue; // SHN_UNDEF: wanted, not given
                    names.add(stringAt(Math.addExact(strings, elf.getInt(symbol))));
                }
            }
            return names;
        } catch (IndexOutOfBoundsException | ArithmeticException e) {
            return null;
        }
    }

    private String stringAt(int start) {
        int nul = start;
        while (bytes[nul] != 0) nul++;
        return new String(bytes, start, nul - start, StandardCharsets.ISO_8859_1);
    }

    private int half(int at) {
        return elf.getShort(at) & 0xffff;
    }

    /** An unsigned offset or size of the file's width. */
    private long address(int at) {
        return wide ? elf.getLong(at) : elf.getInt(at) & 0xffffffffL;
    }

    private int offset(int at) {
        return Math.toIntExact(address(at));
    }
}
