// The firmware records the probe reads after the boot image has left boot services, described by
// their offsets as UEFI lays them out, and the tables the boot image installs for the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

// The system table header and the two fields that list the configuration tables.
constexpr uint64_t SYSTEM_TABLE_REVISION = 8;
constexpr uint64_t SYSTEM_TABLE_TABLE_COUNT = 0x68;
constexpr uint64_t SYSTEM_TABLE_TABLES = 0x70;
constexpr uint64_t CONFIG_TABLE_ENTRY_SIZE = 24;  // a GUID, then the table's address

// The exit memory map as the boot image installs it: a 40-byte header, then the descriptors.
struct exit_mmap_header {
    uint64_t map_size;
    uint64_t desc_size;
    uint32_t desc_ver;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t capacity;
};
static_assert(sizeof(exit_mmap_header) == 40);
constexpr uint64_t EXIT_MMAP_FIRST_DESCRIPTOR = 40;

// The memory descriptor fields the probe reads, the type of the kernel's pages and the runtime
// attribute.
constexpr uint64_t DESCRIPTOR_MIN_SIZE = 40;
constexpr uint64_t DESCRIPTOR_TYPE = 0;
constexpr uint64_t DESCRIPTOR_PHYSICAL_START = 8;
constexpr uint64_t DESCRIPTOR_VIRTUAL_START = 16;
constexpr uint64_t DESCRIPTOR_NUMBER_OF_PAGES = 24;
constexpr uint64_t DESCRIPTOR_ATTRIBUTE = 32;
constexpr uint32_t MEMORY_LOADER_CODE = 1;
constexpr uint64_t MEMORY_PAGE_SIZE = 4096;
constexpr uint64_t MEMORY_RUNTIME = 1ull << 63;

// The image_size field of the probe's own AArch64 Image header.
constexpr uint64_t IMAGE_HEADER_IMAGE_SIZE = 16;

constexpr uint64_t MEMRESERVE_ENTRY_SIZE = 16;

// A GUID in its memory layout: the first three fields little-endian, then eight bytes.
struct guid_bytes {
    uint8_t b[16];
};

constexpr guid_bytes make_guid(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t (&d4)[8])
{
    guid_bytes g{};
    for (int i = 0; i < 4; ++i)
        g.b[i] = static_cast<uint8_t>(d1 >> (8 * i));
    g.b[4] = static_cast<uint8_t>(d2);
    g.b[5] = static_cast<uint8_t>(d2 >> 8);
    g.b[6] = static_cast<uint8_t>(d3);
    g.b[7] = static_cast<uint8_t>(d3 >> 8);
    for (int i = 0; i < 8; ++i)
        g.b[8 + i] = d4[i];
    return g;
}

constexpr guid_bytes EXIT_MMAP_GUID = make_guid(0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4});
constexpr guid_bytes MEMRESERVE_ENTRY_GUID =
    make_guid(0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2});
constexpr guid_bytes DTB_TABLE_GUID = make_guid(0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0});

inline uint64_t load_u64(uint64_t address) { return *reinterpret_cast<const volatile uint64_t *>(address); }
inline uint32_t load_u32(uint64_t address) { return *reinterpret_cast<const volatile uint32_t *>(address); }

// Byte-wise loads, for fields at any alignment.
inline uint8_t byte_at(uint64_t address) { return *reinterpret_cast<const volatile uint8_t *>(address); }
inline uint32_t le16(uint64_t address) { return byte_at(address) | static_cast<uint32_t>(byte_at(address + 1)) << 8; }
inline uint32_t le32(uint64_t address) { return le16(address) | le16(address + 2) << 16; }

// An address the probe may read 8-byte fields at: not null, not all ones, 8-byte aligned.
inline bool plausible_address(uint64_t address) { return address && address != ~0ull && address % 8 == 0; }

// The address of the configuration table registered under guid, or 0.
uint64_t find_config_table(uint64_t system_table, const guid_bytes &guid);

// The TPM event-log table the boot image copies the firmware's log into.
constexpr guid_bytes TPM_LOG_TABLE_GUID =
    make_guid(0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa});
