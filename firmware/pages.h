// Page allocation in 64 KiB units below a limit, and its release.
#pragma once

#include "uefi/types.h"

constexpr uint64_t ALLOC_GRANULE = 0x10000;
constexpr uint64_t ALLOC_CEILING = 0xFFFFFFFFFFFFull;

efi_status alloc_pages_below(uint64_t size, EFI_PHYSICAL_ADDRESS *address, uint64_t highest_address);
efi_status alloc_aligned_pages_below(uint64_t size, EFI_PHYSICAL_ADDRESS *address, uint64_t highest_address,
                                     uint64_t alignment, EFI_MEMORY_TYPE memory_type);
void free_page_allocation(uint64_t size, EFI_PHYSICAL_ADDRESS address);

// The size rounded up to ALLOC_GRANULE. False for a size within one granule of 2^64, whose
// rounding would wrap: such a size can never be allocated, and no firmware call may be made
// for it.
bool round_up_granule(uint64_t size, uint64_t *rounded);

// The last byte a descriptor covers. False for a descriptor of 0 pages: it covers nothing, and
// its end would lie below its start.
bool descriptor_last_byte(const EFI_MEMORY_DESCRIPTOR &descriptor, uint64_t *last);

// Memory that a placement by the memory map may take: conventional, not hot-pluggable, and not
// specific-purpose while soft reservation is honoured. Both alloc_pages_above and the kernel
// image's randomised placement make this test.
bool is_placeable_memory(const EFI_MEMORY_DESCRIPTOR &descriptor);

efi_status alloc_pages_above(uint64_t size, uint64_t alignment, EFI_PHYSICAL_ADDRESS *address,
                             uint64_t lowest_address);
