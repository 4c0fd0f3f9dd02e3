// Every configuration table the kernel reads from this image: its GUID and its layout. The
// layouts are an interface with the kernel, so each is pinned by static_asserts. The header
// lives in firmware/ so that boot/, features/ and firmware/ itself (the memory map's record)
// can all include it.
#pragma once

#include "uefi/types.h"

// The memory-reservation list; the image installs one empty entry (every field 0).
constexpr EFI_GUID QUARN_EFI_MEMRESERVE_ENTRY_GUID = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

struct memreserve_entry {
    uint32_t size;
    uint32_t count;
    uint64_t next;
};
static_assert(sizeof(memreserve_entry) == 16);

// The memory map at the exit from boot services, taken into a record with room to spare.
constexpr EFI_GUID QUARN_EFI_EXIT_MMAP_GUID = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

struct mmap_record {
    uint64_t map_size;
    uint64_t desc_size;
    uint32_t desc_ver;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t capacity;
    // capacity bytes of EFI_MEMORY_DESCRIPTOR records, desc_size apart, follow.
};
static_assert(sizeof(mmap_record) == 40);
static_assert(offsetof(mmap_record, map_key) == 24);
static_assert(offsetof(mmap_record, capacity) == 32);

// A copy of the firmware's TPM event log, with how much of the final-events table already
// existed when the copy was taken.
constexpr EFI_GUID QUARN_EFI_TPM_LOG_TABLE_GUID = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table's fixed part; `log_size` bytes of log follow at offset 9, then 3 zero bytes.
struct [[gnu::packed]] tpm_log_table {
    uint32_t log_size;
    uint32_t final_preboot_size;  // bytes of final-events entries present at the copy
    uint8_t log_format;  // 1: TCG 1.2 entries, 2: crypto-agile entries
};
static_assert(sizeof(tpm_log_table) == 9);

// The pool buffer is this much longer than the log.
constexpr uint64_t TPM_LOG_TABLE_OVERHEAD = 12;

// The initial RAM disk: where it lies and how long it is. The GUID also names the vendor media
// node on which firmware offers the disk through the load-file protocol.
constexpr EFI_GUID QUARN_EFI_INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);
static_assert(offsetof(initrd_table, size) == 8);
