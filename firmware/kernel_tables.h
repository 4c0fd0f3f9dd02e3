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

// Random bytes for the kernel's entropy pool: `size` seed bytes follow the field. The pool
// buffer may be longer than 4 + size; the bytes behind the seed are not part of the table.
constexpr EFI_GUID QUARN_EFI_SEED_TABLE_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

struct seed_table {
    uint32_t size;
    // size bytes of seed follow.
};
static_assert(sizeof(seed_table) == 4);

// Where the frame buffer is and how its pixels are laid out. Packed: fb_flags and fb_base_high
// sit at offsets that are not 4-byte aligned. Every byte the fill leaves alone stays zero.
constexpr EFI_GUID QUARN_EFI_DISPLAY_INFO_TABLE_GUID = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

constexpr uint8_t DISPLAY_KIND_FRAME_BUFFER = 0x70;
constexpr uint32_t DISPLAY_FLAG_FILLED = 1u << 0;
constexpr uint32_t DISPLAY_FLAG_BASE_ABOVE_4G = 1u << 1;  // fb_base_high is not zero

struct [[gnu::packed]] display_info {
    uint8_t reserved0[15];
    uint8_t display_kind;
    uint16_t reserved1;
    uint16_t width;
    uint16_t height;
    uint16_t bits_per_pixel;
    uint32_t fb_base_low;
    uint32_t fb_size;  // stride x height as stored
    uint32_t reserved2;
    uint16_t stride;  // bytes per scan line
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t pad_bits;
    uint8_t pad_shift;
    uint8_t reserved3[4];
    uint16_t buffer_count;
    uint16_t reserved4;
    uint32_t fb_flags;
    uint32_t fb_base_high;
    uint16_t reserved5;
};
static_assert(sizeof(display_info) == 64);
static_assert(offsetof(display_info, display_kind) == 0x0f);
static_assert(offsetof(display_info, width) == 0x12);
static_assert(offsetof(display_info, height) == 0x14);
static_assert(offsetof(display_info, bits_per_pixel) == 0x16);
static_assert(offsetof(display_info, fb_base_low) == 0x18);
static_assert(offsetof(display_info, fb_size) == 0x1c);
static_assert(offsetof(display_info, stride) == 0x24);
static_assert(offsetof(display_info, red_bits) == 0x26);
static_assert(offsetof(display_info, pad_shift) == 0x2d);
static_assert(offsetof(display_info, buffer_count) == 0x32);
static_assert(offsetof(display_info, fb_flags) == 0x36);
static_assert(offsetof(display_info, fb_base_high) == 0x3a);

// The initial RAM disk: where it lies and how long it is. The GUID also names the vendor media
// node on which firmware offers the disk through the load-file protocol.
constexpr EFI_GUID QUARN_EFI_INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);
static_assert(offsetof(initrd_table, size) == 8);
