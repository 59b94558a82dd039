/* The bare-metal test image, loaded at 1 MiB as its multiboot header says. */
ENTRY(start32)
SECTIONS
{
    . = 0x100000;
    image_start = .;
    .text : { KEEP(*(.multiboot)) *(.text.boot) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .rela.iplt : { __rela_iplt_start = .; *(.rela.iplt) __rela_iplt_end = .; }
    .data : { *(.data .data.*) *(.got) *(.got.plt) *(.igot.plt) *(.init_array) }
    data_end = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    bss_end = .;
    /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
