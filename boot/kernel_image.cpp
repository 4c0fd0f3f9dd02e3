// Making the freshly decompressed kernel image fit to run: its code was only written as data,
// so the data cache is cleaned over the code region and the instruction caches invalidated;
// then, where the firmware can, the code becomes read-only and the data non-executable.
#include "boot/kernel_image.h"

#include "arch/cpu.h"
#include "boot/image_layout.h"
#include "firmware/alignment.h"
#include "firmware/console.h"
#include "firmware/protocol.h"
#include "uefi/memory_attribute.h"

namespace {

constexpr uint64_t CTR_IDC = 1ull << 28;
constexpr unsigned CTR_DMINLINE_SHIFT = 16;
constexpr uint64_t CTR_DMINLINE_MASK = 0xF;
constexpr uint64_t CLIDR_LOC = 0x07000000;
constexpr uint64_t CLIDR_LOUU_LOUIS = 0x38E00000;

// IDC set: the data cache need not be cleaned for the instruction stream to see the code.
// No coherency level (LoC 0), or no unification level at all, means no cache to clean.
bool data_cache_needs_clean(uint64_t ctr)
{
    if (ctr & CTR_IDC)
        return false;
    uint64_t clidr = read_clidr_el1();
    return (clidr & CLIDR_LOC) != 0 && (clidr & CLIDR_LOUU_LOUIS) != 0;
}

// Cleans and invalidates [base, base + code size) to the point of coherency, line by line at
// the smallest data-cache line size (DminLine is log2 of it in 4-byte words).
void clean_code_region(EFI_PHYSICAL_ADDRESS base, uint64_t ctr, uint32_t code_size)
{
    uint64_t line = 4ull << ((ctr >> CTR_DMINLINE_SHIFT) & CTR_DMINLINE_MASK);
    uint64_t lines = code_size / line;
    for (uint64_t index = 0; index < lines; index++)
        dc_civac(base + index * line);
}

// Takes an attribute that protection set off a region again (none to take off for size 0).
void clear_set_attribute(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_attributes, EFI_PHYSICAL_ADDRESS base,
                         uint64_t size, uint64_t attribute)
{
    if (size == 0)
        return;
    efi_status status = memory_attributes->ClearMemoryAttributes(memory_attributes, base, size, attribute);
    if (status.failed())
        log_message(LOG_WARNING "WARNING: Failed to restore memory attributes of image region\n");
}

}  // namespace

void sync_and_protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint64_t size, image_protection *applied)
{
    uint32_t code_size = carried_kernel_code_size();

    uint64_t ctr = read_ctr_el0();
    if (data_cache_needs_clean(ctr))
        clean_code_region(base, ctr, code_size);

    // Stale instructions may be cached for these addresses whether or not the data cache
    // needed cleaning.
    ic_ialluis();
    dsb_ish();
    isb();

    // The size comes from the 32-bit trailer, so it always fits.
    protect_kernel_image(base, static_cast<uint32_t>(size), code_size, applied);
}

// The goal is code read-only and executable, data non-executable. Whether the firmware
// allocated the image non-executable decides which half needs changing. Every failure warns
// and stops here; the boot goes on with what has been set, and `applied` tells what that is.
// The protocol takes whole 4 KiB pages only: the image is covered up to the end of its last
// page, which lies inside its 64 KiB-rounded allocation.
void protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint32_t size, uint32_t code_size, image_protection *applied)
{
    *applied = {};
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_attributes = nullptr;
    if (locate_protocol(&memory_attributes).failed())
        return;  // the image keeps the attributes it was allocated with
    applied->protocol = memory_attributes;
    applied->base = base;

    uint64_t page_size = round_up(size, EFI_PAGE_SIZE);
    UINT64 attributes = 0;
    efi_status status = memory_attributes->GetMemoryAttributes(memory_attributes, base, page_size, &attributes);
    if (status.failed()) {
        log_message(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                    status.code);
        return;
    }

    status = memory_attributes->SetMemoryAttributes(memory_attributes, base, code_size, EFI_MEMORY_RO);
    if (status.failed()) {
        log_message(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    applied->code_size = code_size;

    if (attributes & EFI_MEMORY_XP) {
        status = memory_attributes->ClearMemoryAttributes(memory_attributes, base, code_size, EFI_MEMORY_XP);
        if (status.failed())
            log_message(LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else {
        uint64_t data_size = page_size - code_size;
        status = memory_attributes->SetMemoryAttributes(memory_attributes, base + code_size, data_size,
                                                        EFI_MEMORY_XP);
        if (status.failed())
            log_message(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
        else
            applied->data_size = data_size;
    }
}

// In the reverse order of protection. The code region keeps its executability: an image
// allocated non-executable had XP cleared there, and that is not set again.
void undo_image_protection(const image_protection &applied)
{
    clear_set_attribute(applied.protocol, applied.base + applied.code_size, applied.data_size, EFI_MEMORY_XP);
    clear_set_attribute(applied.protocol, applied.base, applied.code_size, EFI_MEMORY_RO);
}
