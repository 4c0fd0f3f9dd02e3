// Loading the files that one option of the load options names: the search through the UTF-16
// options, the name behind each occurrence, the volume it lies on (a text device path's or the
// boot volume), and one buffer of pages that grows as the files are read into it.
#include "features/file_loading.h"

#include "firmware/console.h"
#include "firmware/guards.h"
#include "firmware/little_endian.h"
#include "firmware/memory.h"
#include "firmware/pages.h"
#include "firmware/protocol.h"
#include "firmware/string_routines.h"
#include "uefi/file_system.h"

namespace {

// A name is at most this long; its NUL follows it.
constexpr uint32_t NAME_UNITS = 255;

// The file-information record with room for a name of NAME_UNITS units and its NUL. The name to
// open is assembled in its FileName; GetInfo later overwrites the whole record.
struct file_info_buffer {
    alignas(EFI_FILE_INFO) uint8_t bytes[offsetof(EFI_FILE_INFO, FileName) + (NAME_UNITS + 1) * sizeof(CHAR16)];

    EFI_FILE_INFO *info() { return reinterpret_cast<EFI_FILE_INFO *>(bytes); }
    CHAR16 *name() { return info()->FileName; }
};
static_assert(sizeof(file_info_buffer) == 592);

// The part of the load options still to be searched.
struct option_text {
    const CHAR16 *units;
    uint32_t count;
};

// The buffer of one call: every file loaded so far lies in it, one behind the other. Its pages
// are released on every failure; on success the caller takes them.
struct file_buffer {
    file_buffer(uint64_t soft, uint64_t hard) : soft_limit(soft), hard_limit(hard) {}

    uint64_t soft_limit;
    uint64_t hard_limit;
    EFI_PHYSICAL_ADDRESS address = 0;
    uint64_t total = 0;
    page_guard pages;
};

// The load options as the platform hook leaves them. An odd last byte does not count, and
// options without a buffer are an empty text, whatever size they claim.
option_text load_options_text(EFI_LOADED_IMAGE_PROTOCOL *loaded_image)
{
    void *options = loaded_image ? loaded_image->LoadOptions : nullptr;
    uint32_t size = loaded_image ? loaded_image->LoadOptionsSize : 0;
    load_options_platform_hook(&options, &size);
    if (!options)
        return {nullptr, 0};
    return {static_cast<const CHAR16 *>(options), size / uint32_t(sizeof(CHAR16))};
}

// The first occurrence of the option with at least one unit of text behind it. Nothing is
// required in front of it: it may stand inside a longer word.
bool find_option(const option_text &text, const CHAR16 *option, uint32_t option_length, uint32_t *position)
{
    uint32_t option_units = option_length / uint32_t(sizeof(CHAR16));
    if (option_units >= text.count)
        return false;
    for (uint32_t i = 0; i + option_units < text.count; i++) {
        if (runtime::memcmp(text.units + i, option, option_length) == 0) {
            *position = i;
            return true;
        }
    }
    return false;
}

// Skips the separators at `from`, copies the name behind them into `name` and returns the
// position behind everything consumed. NUL, LF and space end a name and are consumed with it;
// a name cut at NAME_UNITS leaves the unit behind it for the next search.
uint32_t take_name(const option_text &text, uint32_t from, CHAR16 *name)
{
    uint32_t p = from;
    while (p < text.count && (text.units[p] == u'\\' || text.units[p] == u'/'))
        p++;
    uint32_t length = 0;
    while (p < text.count && length < NAME_UNITS) {
        CHAR16 unit = text.units[p++];
        if (unit == u'\0' || unit == u'\n' || unit == u' ')
            break;
        name[length++] = unit;
    }
    name[length] = u'\0';
    return p;
}

// The file-path node's PathName: its Length less the 4 header bytes (none when Length is
// shorter), at most NAME_UNITS units, up to its own NUL. Nodes need not be aligned.
void take_path_name(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name)
{
    uint16_t length = read_le16(node->Length);
    uint32_t units = length < sizeof(*node) ? 0 : (length - uint32_t(sizeof(*node))) / uint32_t(sizeof(CHAR16));
    if (units > NAME_UNITS)
        units = NAME_UNITS;
    const uint8_t *path_name = reinterpret_cast<const uint8_t *>(node) + sizeof(*node);
    uint32_t i = 0;
    for (; i < units; i++) {
        CHAR16 unit = read_le16(path_name + sizeof(CHAR16) * i);
        if (unit == u'\0')
            break;
        name[i] = unit;
    }
    name[i] = u'\0';
}

efi_status open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume, file_guard &root)
{
    EFI_FILE_PROTOCOL *opened = nullptr;
    efi_status status = volume->OpenVolume(volume, &opened);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
        return status;
    }
    root.hold(opened);
    return EFI_SUCCESS;
}

bool find_path_from_text_protocol()
{
    if (path_from_text_protocol)
        return true;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *found = nullptr;
    if (locate_protocol(&found).failed() || !found)
        return false;
    path_from_text_protocol = found;
    return true;
}

// The text route: a name that is a text device path of a file names the volume the file lies
// on, and its file-path node gives the name on that volume. Where the name is no such path the
// route gives up, answering success with the root still closed, so that the boot volume is
// tried. The converted path is released when the route is done with it.
efi_status open_volume_of_text_path(CHAR16 *name, file_guard &root)
{
    if (!find_path_from_text_protocol())
        return EFI_SUCCESS;
    pool_guard path(path_from_text_protocol->ConvertTextToDevicePath(name));
    if (!path.get())
        return EFI_SUCCESS;

    void *cursor = path.get();
    EFI_HANDLE handle = nullptr;
    if (boot_services()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &cursor, &handle).failed())
        return EFI_SUCCESS;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    if (handle_protocol(handle, &volume).failed())
        return EFI_SUCCESS;

    // The cursor stands behind the volume's part of the path.
    const auto *node = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(cursor);
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) {
        log_message(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node->Type, node->SubType);
        return EFI_LOAD_ERROR;
    }
    take_path_name(node, name);

    // A volume that cannot be opened leaves the node's name to the boot volume.
    efi_status status = open_volume(volume, root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
        return EFI_SUCCESS;
    return status;
}

efi_status open_boot_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, file_guard &root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    efi_status status = handle_protocol(loaded_image->DeviceHandle, &volume);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(volume, root);
}

void use_backslashes(CHAR16 *name)
{
    for (; *name; name++)
        if (*name == u'/')
            *name = u'\\';
}

// Below the soft limit when it is the lower one, and below the hard limit only when the soft
// attempt finds no room.
efi_status alloc_buffer_pages(uint64_t size, EFI_PHYSICAL_ADDRESS *address, const file_buffer &buffer)
{
    if (buffer.soft_limit < buffer.hard_limit) {
        efi_status status = alloc_pages_below(size, address, buffer.soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(size, address, buffer.hard_limit);
}

efi_status fail_allocation(efi_status status)
{
    log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
}

// Makes room for a file of file_size bytes behind the total. The pages of the present buffer
// serve while they cover the new total; otherwise a new buffer exactly for the new total takes
// over the files loaded so far.
efi_status grow_buffer(file_buffer &buffer, uint64_t file_size)
{
    uint64_t new_total = buffer.total + file_size;
    uint64_t new_pages = 0;
    // A total that wraps, or that no allocation can describe, can never be allocated.
    if (new_total < buffer.total || !round_up_granule(new_total, &new_pages))
        return fail_allocation(EFI_OUT_OF_RESOURCES);
    uint64_t present_pages = 0;
    (void)round_up_granule(buffer.total, &present_pages);  // the total is below the new total
    if (new_pages <= present_pages)
        return EFI_SUCCESS;

    EFI_PHYSICAL_ADDRESS grown = 0;
    efi_status status = alloc_buffer_pages(new_total, &grown, buffer);
    if (status.failed())
        return fail_allocation(status);
    if (buffer.address) {
        fw_memmove(reinterpret_cast<void *>(grown), reinterpret_cast<const void *>(buffer.address), buffer.total);
        free_page_allocation(buffer.total, buffer.address);
    }
    buffer.pages.hold(new_total, grown);
    buffer.address = grown;
    return EFI_SUCCESS;
}

efi_status fail_read(efi_status status)
{
    log_message(LOG_ERROR "ERROR: Failed to read file\n");
    return status;
}

// Reads until no byte is missing. A Read that delivers nothing would never finish, and one that
// claims more than was asked for would make the missing count wrap: both are failed reads.
efi_status read_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint64_t size)
{
    uint64_t missing = size;
    while (missing) {
        UINTN count = missing;
        efi_status status = file->Read(file, &count, destination);
        if (status.failed())
            return fail_read(status);
        if (count == 0 || count > missing)
            return fail_read(EFI_DEVICE_ERROR);
        destination += count;
        missing -= count;
    }
    return EFI_SUCCESS;
}

// Opens the name on the open volume and appends the file's bytes to the buffer.
efi_status append_file(EFI_FILE_PROTOCOL *root, file_info_buffer &info, file_buffer &buffer)
{
    use_backslashes(info.name());
    EFI_FILE_PROTOCOL *opened = nullptr;
    efi_status status = root->Open(root, &opened, info.name(), EFI_FILE_MODE_READ, 0);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to open file: %ls\n", info.name());
        return status;
    }
    file_guard file;
    file.hold(opened);

    UINTN info_size = sizeof(info);
    status = opened->GetInfo(opened, &EFI_FILE_INFO_ID, &info_size, info.bytes);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size = info.info()->FileSize;

    status = grow_buffer(buffer, file_size);
    if (status.failed())
        return status;
    if (file_size) {
        status = read_file(opened, reinterpret_cast<uint8_t *>(buffer.address + buffer.total), file_size);
        if (status.failed())
            return status;
    }
    buffer.total += file_size;
    return EFI_SUCCESS;
}

// One name: its volume by the text route, else the boot volume; the root is closed after the
// file, also when the next name lies on the same volume.
efi_status load_named_file(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, file_info_buffer &info, file_buffer &buffer)
{
    file_guard root;
    efi_status status = open_volume_of_text_path(info.name(), root);
    if (status.ok() && !root.get())
        status = open_boot_volume(loaded_image, root);
    if (status.failed())
        return status;
    return append_file(root.get(), info, buffer);
}

}  // namespace

efi_status load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                  uint32_t option_length, uint64_t soft_limit, uint64_t hard_limit,
                                  EFI_PHYSICAL_ADDRESS *address, uint64_t *size)
{
    if (!address || !size)
        return EFI_INVALID_PARAMETER;

    option_text text = load_options_text(loaded_image);
    file_buffer buffer(soft_limit, hard_limit);
    file_info_buffer info;
    for (;;) {
        fw_memset(&info, 0, sizeof(info));
        uint32_t position = 0;
        if (!find_option(text, option, option_length, &position))
            break;
        // The next search runs behind the option, its name and the name's terminator. An empty
        // name is opened like any other.
        uint32_t consumed = take_name(text, position + option_length / uint32_t(sizeof(CHAR16)), info.name());
        text.units += consumed;
        text.count -= consumed;
        efi_status status = load_named_file(loaded_image, info, buffer);
        if (status.failed())
            return status;
    }

    buffer.pages.release();
    *address = buffer.address;
    *size = buffer.total;
    return buffer.total ? EFI_SUCCESS : EFI_NOT_READY;
}
