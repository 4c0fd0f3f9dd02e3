// The runtime virtual map: its buffer, the layout of the runtime regions above 512 MiB, and
// the switch of the runtime services to it.
#include "boot/virtual_map.h"

#include "firmware/alignment.h"
#include "firmware/guarded_services.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "options/switches.h"

namespace {

constexpr uint64_t VIRTUAL_BASE = 0x20000000;
constexpr uint64_t SMALL_ALIGN = 0x10000;
constexpr uint64_t LARGE_ALIGN = 0x200000;
constexpr uint64_t ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

EFI_MEMORY_DESCRIPTOR *descriptor_at(void *map, uint64_t offset)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<uint8_t *>(map) + offset);
}

// Places one runtime region at the next free virtual address above base. The low 16 bits
// stay those of the physical address; a 2 MiB aligned region of 2 MiB or more keeps its
// 2 MiB alignment, so it can be mapped with large blocks.
void place_runtime_region(EFI_MEMORY_DESCRIPTOR *descriptor, uint64_t *base)
{
    uint64_t offset = descriptor->PhysicalStart % SMALL_ALIGN;
    uint64_t span = descriptor->NumberOfPages * EFI_PAGE_SIZE + offset;
    uint64_t align = span >= LARGE_ALIGN && descriptor->PhysicalStart % LARGE_ALIGN == 0 ? LARGE_ALIGN : SMALL_ALIGN;
    uint64_t start = round_up(*base, align);
    *base = start + span;
    descriptor->VirtualStart = start + offset;
}

}  // namespace

efi_status alloc_virtual_map_buffer(pool_guard &buffer, uint64_t *buffer_size, uint64_t *desc_size, uint32_t *desc_ver)
{
    UINTN map_size = 0;
    UINTN map_key = 0;
    if (boot_services()->GetMemoryMap(&map_size, nullptr, &map_key, desc_size, desc_ver) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    efi_status status = allocate_pool(EfiLoaderData, map_size, buffer);
    if (status.ok())
        *buffer_size = map_size;
    return status;
}

bool build_virtual_map(EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size, uint64_t desc_size,
                       EFI_MEMORY_DESCRIPTOR *virtual_map, uint64_t virtual_map_capacity, int32_t *count)
{
    *count = 0;
    if (map_size == 0)
        return true;

    uint64_t base = VIRTUAL_BASE;
    for (uint64_t offset = 0; offset < map_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(descriptors, offset);
        if (!(descriptor->Attribute & EFI_MEMORY_RUNTIME))
            continue;
        // Identity first: that is what stays in force without a virtual map.
        descriptor->VirtualStart = descriptor->PhysicalStart;
        if (no_virtual_map)
            continue;

        place_runtime_region(descriptor, &base);
        uint64_t used = uint64_t(*count) * desc_size;
        if (!virtual_map || desc_size > virtual_map_capacity - used)
            return false;
        fw_memmove(descriptor_at(virtual_map, used), descriptor, desc_size);
        ++*count;
    }
    return true;
}

void enter_virtual_map(const exit_context &context, uint64_t desc_size, uint32_t desc_ver)
{
    uint64_t size = desc_size * uint64_t(int64_t(context.virtual_map_count));
    if (runtime_services()->SetVirtualAddressMap(size, desc_size, desc_ver, context.virtual_map) == EFI_SUCCESS)
        return;

    // Not an error of the boot: the kernel finds the runtime regions marked unmapped.
    mmap_record *map = context.mmap;
    for (uint64_t offset = 0; offset < map->map_size; offset += map->desc_size) {
        EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(mmap_descriptor(map, 0), offset);
        if (descriptor->Attribute & EFI_MEMORY_RUNTIME)
            descriptor->VirtualStart = ALL_ONES;
    }
}
