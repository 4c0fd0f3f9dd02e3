// Cache maintenance over the freshly written kernel image and its protection.
#pragma once

#include "uefi/memory_attribute.h"

// What protection changed, so that a failed boot can give the pages back as it found them:
// EFI_MEMORY_RO set over [base, base + code_size), EFI_MEMORY_XP set over the data region
// [base + code_size, base + code_size + data_size). A size of 0 means nothing was set there.
struct image_protection {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol;
    EFI_PHYSICAL_ADDRESS base;
    uint64_t code_size;
    uint64_t data_size;
};

void sync_and_protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint64_t size, image_protection *applied);
void protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint32_t size, uint32_t code_size, image_protection *applied);

// Clears what protection set; a failure only warns.
void undo_image_protection(const image_protection &applied);

// Undoes the image's protection on every path that leaves its scope. Declared after the image's
// page guard, it runs first, so the pages go back without the attributes protection gave them.
// The successful boot never leaves the scope: the jump into the kernel does not return.
class image_protection_guard {
public:
    image_protection_guard() = default;
    image_protection_guard(const image_protection_guard &) = delete;
    image_protection_guard &operator=(const image_protection_guard &) = delete;
    ~image_protection_guard() { undo_image_protection(applied_); }

    image_protection *record() { return &applied_; }

private:
    image_protection applied_ = {};
};
