/*
 * The layout of the image, as the image builder turns it into the PE file: the headers take
 * the first 4 KiB, then two sections whose addresses are their file offsets.
 *
 *   .text  at 0x1000: our code (the entry among it), the payload, the read-only data, zero
 *          padding to a 4 KiB multiple
 *   .data  behind .text, 0x400 bytes: initialised writable data in the first 0x200 (the part
 *          the file holds), zero-initialised data in the second 0x200 (memory only)
 *
 * The GOT, the read-only data's last part, is an output section of its own, so that the ELF
 * file shows where its slots are. What the program needs only as an ELF file stays behind
 * .data, out of both sections: .dynamic, the symbol tables and .rela.dyn. .rela.dyn stays in
 * the ELF so that the builder can refuse any relocation the running image would need.
 *
 * The link, as the image builder runs it (one line per flag, and why):
 *
 *   ld.lld-14
 *     -T boot/image.ld            this layout
 *     -pie                        position-independent: a place that would need the load
 *                                 address shows as a dynamic relocation the builder can refuse
 *     --no-dynamic-linker -static one self-contained program: no interpreter, no shared library
 *     -z norelro                  no loader write-protects anything after relocating, so the
 *                                 GOT and .dynamic need not lie side by side
 *     --gc-sections               drop every function and datum the entry never reaches
 *     --orphan-handling=error     a section this script does not place fails the link rather
 *                                 than landing somewhere in or out of the image unnoticed
 *     -e boot_image_entry         the firmware's entry point
 *     payload.o                   the frame with its trailer, and kernel_code_size
 *     --start-group libquarn_image.a libzstd_decoder.a libfdt.a --end-group
 *                                 the archives call each other (the libraries' memcpy is ours)
 *     -o image.elf
 *
 * Our own code references everything PC-relative (its sources are compiled with every symbol
 * hidden). The device-tree library loads __stack_chk_guard's address from a GOT slot; lld turns
 * each of those loads into a PC-relative address computation but leaves the slot itself, with
 * its R_AARCH64_RELATIVE relocation, in .got. That slot, which no instruction reads, is the only
 * relocation a sound link has.
 */

ENTRY(boot_image_entry)

SECTIONS
{
    . = 0x1000;
    .text : {
        *(.text .text.*)
        KEEP(*(.payload))
        *(.rodata .rodata.*)
    } =0
    .got : { *(.got .got.plt) }

    /* The PE .text runs up to here: zero padding to a 4 KiB multiple. */
    .data : ALIGN(0x1000) {
        image_data_start = .;
        *(.data .data.* .data.rel.ro .data.rel.ro.*)
        image_data_initialised_end = .;
        . = MAX(., image_data_start + 0x200);
        image_bss_start = .;
        *(.bss .bss.* COMMON)
        image_bss_end = .;
        . = MAX(., image_data_start + 0x400);
    } =0
    image_end = .;

    /* The image runs no constructors: a global that needs one fails the link. */
    .init_array : { KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*)) }

    /* Behind the image: what only the ELF file needs. */
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .rela.dyn : { *(.rela.dyn .rela.*) }

    .comment 0 : { *(.comment) }
    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }

    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .note .note.* .interp .fini_array .fini_array.* .dtors .dtors.*) }
}

ASSERT(image_data_initialised_end - image_data_start <= 0x200,
       "initialised writable data exceeds the 512 bytes the image file holds")
ASSERT(image_bss_end - image_bss_start <= 0x200,
       "zero-initialised data exceeds its 512 bytes")
ASSERT(image_end - image_data_start == 0x400, ".data is not 0x400 bytes")
ASSERT(SIZEOF(.init_array) == 0, "the image runs no constructors: a global needs one")
