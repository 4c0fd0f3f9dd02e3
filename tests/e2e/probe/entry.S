// Entry of the probe kernel, at offset 0 of its image.
//
// The image starts with an AArch64 Image header, so that loaders learn its size in memory
// (image_size, which covers the zero-initialised region behind the file) from the header: the
// first word branches over the header to the entry code.
//
// Entered with x0 = the device tree and x1..x3 as the loader left them, anywhere in memory: under
// UEFI with the MMU on and an identity map, on a direct boot with the MMU off. Before anything is
// written, the image's checksum is taken over [image start, checksum slot), so the bytes are
// checked exactly as they were placed. Only then does the probe switch to its own stack and
// exception vectors and run its checks in C++.

    .section .text.entry, "ax"
    .global _start
    .type _start, %function
_start:
    b       probe_entry             // code0
    .word   0                       // code1
    .quad   0                       // text_offset
    .quad   probe_image_size        // image_size
    .quad   0                       // flags
    .quad   0, 0, 0                 // reserved
    .word   0x644d5241              // magic "ARM\x64"
    .word   0                       // reserved

probe_entry:
    mov     x19, x0
    mov     x20, x1
    mov     x21, x2
    mov     x22, x3
    adr     x23, _start

    // FNV-1a, 64-bit, one byte at a time over [_start, probe_checksum).
    adrp    x24, probe_checksum
    add     x24, x24, :lo12:probe_checksum
    movz    x9, #0x2325
    movk    x9, #0x8422, lsl #16
    movk    x9, #0x9ce4, lsl #32
    movk    x9, #0xcbf2, lsl #48
    movz    x10, #0x01b3
    movk    x10, #0x0100, lsl #32
    mov     x11, x23
1:  cmp     x11, x24
    b.hs    2f
    ldrb    w12, [x11], #1
    eor     x9, x9, x12
    mul     x9, x9, x10
    b       1b
2:  mov     x25, x9

    adrp    x9, probe_stack_top
    add     x9, x9, :lo12:probe_stack_top
    mov     sp, x9
    bl      install_vectors

    mov     x0, x19
    mov     x1, x20
    mov     x2, x21
    mov     x3, x22
    mov     x4, x23
    mov     x5, x25
    bl      probe_main
3:  wfi
    b       3b
    .size _start, . - _start

// Our own vectors, so that a fault inside the probe is reported on the UART instead of being
// left to whatever the firmware installed.
    .type install_vectors, %function
install_vectors:
    adrp    x9, probe_vectors
    add     x9, x9, :lo12:probe_vectors
    mrs     x10, CurrentEL
    ubfx    x10, x10, #2, #2
    cmp     x10, #2
    b.eq    1f
    msr     vbar_el1, x9
    isb
    ret
1:  msr     vbar_el2, x9
    isb
    ret
    .size install_vectors, . - install_vectors

    .macro vector index
    .balign 0x80
    mov     x0, #\index
    b       exception_entry
    .endm

    .section .text.vectors, "ax"
    .balign 0x800
probe_vectors:
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    vector \i
    .endr

// x0 = vector index; the syndrome, return address and fault address of the current level go to
// probe_exception on a stack of their own, which reports and powers off.
exception_entry:
    adrp    x9, probe_exception_stack_top
    add     x9, x9, :lo12:probe_exception_stack_top
    mov     sp, x9
    mrs     x10, CurrentEL
    ubfx    x10, x10, #2, #2
    cmp     x10, #2
    b.eq    1f
    mrs     x1, esr_el1
    mrs     x2, elr_el1
    mrs     x3, far_el1
    b       2f
1:  mrs     x1, esr_el2
    mrs     x2, elr_el2
    mrs     x3, far_el2
2:  bl      probe_exception
3:  wfi
    b       3b
