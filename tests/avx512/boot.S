// Entry of the bare-metal test image: a multiboot loader (syslinux's mboot.c32) starts it in
// 32-bit protected mode without paging. It maps the first GiB one to one with 2 MiB pages,
// enters long mode, lets SSE, AVX and AVX-512 run (CR4.OSFXSR and OSXSAVE, then XCR0 with the
// x87, SSE, AVX, opmask and both ZMM components, as an operating system would), calls
// runTests and asks Bochs to power off (its BIOS port 0x8900, written "Shutdown").

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00010000  // load addresses given here (the image is ELF64)

    .section .multiboot, "a"
    .align 4
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
    .long multiboot_header  // header_addr
    .long image_start       // load_addr
    .long data_end          // load_end_addr
    .long bss_end           // bss_end_addr
    .long start32           // entry_addr

    .section .text.boot, "ax"
    .code32
    .globl start32
start32:
    cli
    mov $stack_top, %esp
    // Page tables: PML4[0] -> PDPT, PDPT[0] -> PD, PD[i] -> 2 MiB page i.
    mov $pdpt, %eax
    or $3, %eax
    mov %eax, pml4
    mov $pd, %eax
    or $3, %eax
    mov %eax, pdpt
    xor %ecx, %ecx
1:  mov %ecx, %eax
    shl $21, %eax
    or $0x83, %eax  // present, writable, 2 MiB
    mov %eax, pd(, %ecx, 8)
    movl $0, pd + 4(, %ecx, 8)
    inc %ecx
    cmp $512, %ecx
    jne 1b
    mov $pml4, %eax
    mov %eax, %cr3
    mov %cr4, %eax
    or $((1 << 5) | (1 << 9) | (1 << 10) | (1 << 18)), %eax  // PAE, OSFXSR, OSXMMEXCPT, OSXSAVE
    mov %eax, %cr4
    mov $0xC0000080, %ecx  // EFER
    rdmsr
    or $(1 << 8), %eax     // long mode
    wrmsr
    mov %cr0, %eax
    and $~(1 << 2), %eax   // no x87 emulation
    or $((1 << 31) | (1 << 1) | 1), %eax  // paging, monitor coprocessor, protection
    mov %eax, %cr0
    lgdt gdt_pointer
    ljmp $0x08, $start64

    .code64
start64:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    xor %ecx, %ecx
    mov $0xE7, %eax
    xor %edx, %edx
    xsetbv
    mov $stack_top, %rsp
    call runTests
    mov $0x8900, %dx
    lea shutdown(%rip), %rsi
    mov $8, %ecx
2:  lodsb
    outb %al, %dx
    loop 2b
3:  hlt
    jmp 3b

    .section .rodata
shutdown:
    .ascii "Shutdown"
    .align 8
gdt:
    .quad 0
    .quad 0x00AF9A000000FFFF  // 64-bit code
    .quad 0x00CF92000000FFFF  // data
gdt_pointer:
    .word gdt_pointer - gdt - 1
    .quad gdt

    .section .bss
    .align 4096
pml4: .skip 4096
pdpt: .skip 4096
pd:   .skip 4096
    .align 16
    .skip 65536
stack_top:

    .section .note.GNU-stack, "", @progbits
