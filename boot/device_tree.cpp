// The device tree handed to the kernel: taken from a "dtb=" file, the firmware's table or
// nothing, copied into a 2 MiB tree of its own, stripped of memory reservations, given the
// "/chosen" properties the kernel reads, and packed.
#include "boot/device_tree.h"

#include <libfdt.h>

#include "boot/tree_check.h"
#include "features/file_loading.h"
#include "features/secure_boot.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/random.h"
#include "firmware/string_routines.h"
#include "firmware/system_table.h"
#include "options/switches.h"
#include "uefi/config_table_guids.h"

namespace {

constexpr CHAR16 DTB_OPTION[] = u"dtb=";
constexpr uint32_t DTB_OPTION_BYTES = 8;
static_assert(sizeof(DTB_OPTION) - sizeof(CHAR16) == DTB_OPTION_BYTES);

// Placeholders of the final memory-map values, of the lengths those values have: the exit
// overwrites them in place, so the packed tree never changes size or layout.
constexpr uint8_t PLACEHOLDER[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Only with Secure Boot disabled may the command line bring its own tree.
efi_status load_tree_file(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *command_line, tree_source *source)
{
    if (query_secure_boot_state() != secure_boot_disabled) {
        if (command_line && runtime::strstr(command_line, "dtb="))
            log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
        return EFI_SUCCESS;
    }

    EFI_PHYSICAL_ADDRESS address = 0;
    uint64_t size = 0;
    efi_status status = load_files_from_option(loaded_image, DTB_OPTION, DTB_OPTION_BYTES, ~0ull, ~0ull, &address, &size);
    // EFI_NOT_READY: no "dtb=" file, or only empty ones.
    if (status.failed() && status != EFI_NOT_READY) {
        log_message(LOG_ERROR "ERROR: Failed to load device tree!\n");
        return EFI_LOAD_ERROR;
    }
    if (status.ok() && address) {
        source->tree = reinterpret_cast<const void *>(address);
        source->size = size;
        source->from_file = true;
    }
    return EFI_SUCCESS;
}

// The source's own checks come before the copy: a "dtb=" file that fails them fails the
// boot, it never gives way to another source. A tree whose body is broken counts as one
// with a bad header: libfdt would copy it trusting its reservation list and structure. So does
// a file too short to hold a header, which fdt_check_header would read past.
bool copy_source_tree(const tree_source &source, void *tree)
{
    if ((source.size != 0 && source.size < sizeof(fdt_header)) || fdt_check_header(source.tree) != 0) {
        log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
        return false;
    }
    if (source.size != 0 && source.size < fdt_totalsize(source.tree)) {
        log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
        return false;
    }
    if (!tree_is_well_formed(source.tree, source.size)) {
        log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
        return false;
    }
    return fdt_open_into(source.tree, tree, KERNEL_FDT_SIZE) == 0;
}

// A root node alone, with two cells for addresses and sizes.
bool create_empty_tree(void *tree)
{
    if (fdt_create_empty_tree(tree, KERNEL_FDT_SIZE) != 0)
        return false;
    int root = fdt_path_offset(tree, "/");
    (void)fdt_setprop_u32(tree, root, "#address-cells", 2);
    (void)fdt_setprop_u32(tree, root, "#size-cells", 2);
    return true;
}

// Last entry first, so no entry moves before it is deleted.
void remove_memory_reservations(void *tree)
{
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
        (void)fdt_del_mem_rsv(tree, i);
}

bool write_chosen_properties(void *tree, const char *command_line)
{
    int node = fdt_subnode_offset(tree, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(tree, 0, "chosen");
    if (node < 0)
        return false;

    // An empty command line leaves a "bootargs" of the source as it was.
    if (command_line && runtime::strlen(command_line) != 0) {
        int length = int(runtime::strlen(command_line) + 1);
        if (fdt_setprop(tree, node, "bootargs", command_line, length) != 0)
            return false;
    }

    // "bootargs" may have moved the node; a failed lookup makes the next write fail.
    node = fdt_subnode_offset(tree, 0, "chosen");

    if (fdt_setprop_u64(tree, node, "quarn,uefi-system-table", reinterpret_cast<uint64_t>(system_table)) != 0 ||
        fdt_setprop(tree, node, "quarn,uefi-mmap-start", PLACEHOLDER, 8) != 0 ||
        fdt_setprop(tree, node, "quarn,uefi-mmap-size", PLACEHOLDER, 4) != 0 ||
        fdt_setprop(tree, node, "quarn,uefi-mmap-desc-size", PLACEHOLDER, 4) != 0 ||
        fdt_setprop(tree, node, "quarn,uefi-mmap-desc-ver", PLACEHOLDER, 4) != 0)
        return false;

    // The seed goes in as delivered, without a byte swap. A failed draw just omits it.
    if (!kaslr_disabled) {
        uint8_t seed[8];
        if (efi_get_random_bytes(sizeof(seed), seed).ok() &&
            fdt_setprop(tree, node, "kaslr-seed", seed, sizeof(seed)) != 0)
            return false;
    }
    return true;
}

}  // namespace

void *find_firmware_fdt(uint64_t *size)
{
    void *table = find_config_table(EFI_DTB_TABLE_GUID);
    if (!table)
        return nullptr;
    // The table's size is only what its header declares.
    if (fdt_check_header(table) != 0 || !tree_is_well_formed(table, 0)) {
        log_message(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = fdt_totalsize(table);
    return table;
}

efi_status choose_tree_source(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *command_line,
                              tree_source *source)
{
    efi_status status = load_tree_file(loaded_image, command_line, source);
    if (status.failed())
        return status;

    if (source->tree) {
        log_message(LOG_INFO "Using DTB from command line\n");
        return EFI_SUCCESS;
    }
    source->tree = find_firmware_fdt(&source->size);
    if (source->tree)
        log_message(LOG_INFO "Using DTB from configuration table\n");
    else
        log_message(LOG_INFO "Generating empty DTB\n");
    return EFI_SUCCESS;
}

efi_status build_kernel_fdt(const tree_source &source, void *tree, const char *command_line)
{
    bool built = source.tree ? copy_source_tree(source, tree) : create_empty_tree(tree);
    if (built) {
        remove_memory_reservations(tree);
        built = write_chosen_properties(tree, command_line);
    }
    if (!built) {
        log_message(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        return EFI_LOAD_ERROR;
    }
    (void)fdt_pack(tree);
    return EFI_SUCCESS;
}
