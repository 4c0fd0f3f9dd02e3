// The runtime virtual map: its buffer, its layout and the switch of the runtime services to it
// once boot services are left.
#pragma once

#include "boot/exit.h"
#include "uefi/types.h"

class pool_guard;

// The buffer is as large as the whole memory map when sized; *buffer_size receives that size.
efi_status alloc_virtual_map_buffer(pool_guard &buffer, uint64_t *buffer_size, uint64_t *desc_size, uint32_t *desc_ver);

// Returns false when the runtime descriptors would not fit the buffer's capacity.
bool build_virtual_map(EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size, uint64_t desc_size,
                       EFI_MEMORY_DESCRIPTOR *virtual_map, uint64_t virtual_map_capacity, int32_t *count);

// Hands the virtual map that the exit callback built to SetVirtualAddressMap. When the
// firmware refuses it, the final map's runtime descriptors get an all-ones VirtualStart
// so the kernel can tell that no virtual map is in force.
void enter_virtual_map(const exit_context &context, uint64_t desc_size, uint32_t desc_ver);
