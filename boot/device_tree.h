// Building the device tree handed to the kernel: its source, the copy and the "/chosen" node.
#pragma once

#include "uefi/loaded_image.h"

// The new tree always takes 2 MiB of pages; it is packed before the exit.
constexpr uint64_t KERNEL_FDT_SIZE = 0x200000;

// Where the new tree's content comes from. Without a tree an empty one is generated.
struct tree_source {
    const void *tree;
    uint64_t size;
    // A buffer of pages loaded from "dtb=" files, owned by the handoff; the firmware's own
    // table is only read.
    bool from_file;
};

// The firmware's own tree from its configuration table when its header is sound, else null;
// *size receives its size.
void *find_firmware_fdt(uint64_t *size);

// Picks the source and says which one was taken. Fails, with its message printed, only
// when "dtb=" files were to be read and could not be.
efi_status choose_tree_source(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *command_line,
                              tree_source *source);

// Copies the source into the 2 MiB tree (or creates an empty one), drops every memory
// reservation, writes the "/chosen" properties with the memory-map placeholders and packs
// the tree. On failure it has printed its messages and returns EFI_LOAD_ERROR.
efi_status build_kernel_fdt(const tree_source &source, void *tree, const char *command_line);
