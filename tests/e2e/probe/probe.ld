/* The probe kernel's image: a 64 KiB code region (code and read-only data) at offset 0, then a
   64 KiB data region (writable data, stacks) whose last 8 bytes are the checksum slot that the
   build patches; the file ends there. Behind it lies a 64 KiB zero-initialised region that only
   the header's image_size announces, so a loader that sizes its allocation by the file alone
   leaves it unowned. Linked position independent; a relocation that the running image would
   need fails the link. */
ENTRY(_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .rela.dyn : { *(.rela .rela.*) }
    .got : { *(.got .got.*) }
    probe_code_end = .;
    ASSERT(probe_code_end <= 0x10000, "the probe's code region is larger than 64 KiB")

    . = 0x10000;
    probe_data_start = .;
    .data : {
        *(.data .data.*)
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        . += 0x4000;
        probe_stack_top = .;
        . += 0x1000;
        probe_exception_stack_top = .;
    }
    . = 0x20000 - 8;
    .checksum : { KEEP(*(.probe_checksum)) }
    probe_image_end = .;
    ASSERT(probe_image_end == 0x20000, "the checksum slot must end the image")

    .zero_region (NOLOAD) : {
        . += 0x10000;
    }
    probe_image_size = ABSOLUTE(.);

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) }
}

ASSERT(SIZEOF(.rela.dyn) == 0, "the probe needs a load-time relocation: use PC-relative references only")
