// Simulated device paths: paths as bytes on handles, LocateDevicePath matching them node by
// node, and the conversion of text device paths.
#include <cstdlib>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// The length is little-endian in bytes 2 and 3 and includes the 4-byte node header, so 0C 00 means
// 12 bytes in all.
uint16_t node_length(const uint8_t *node) { return static_cast<uint16_t>(node[2] | node[3] << 8); }

bool is_end_node(const uint8_t *node) { return node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE; }

// How many bytes of the path the handle's path matches, node for node up to its end node; none
// when a node differs, the path ends first, or a node is malformed.
std::optional<size_t> matched_bytes(const uint8_t *path, const std::vector<uint8_t> &handle_path)
{
    size_t offset = 0;
    // At least a whole node header must remain before it is read; a handle path without an end
    // node simply stops where its bytes run out.
    while (offset + 4 <= handle_path.size() && !is_end_node(&handle_path[offset])) {
        uint16_t length = node_length(&handle_path[offset]);
        // A length under 4 is rejected because a zero length would never advance the offset. The
        // lengths are compared before the bytes, so memcmp covers one node of the same size on
        // both sides.
        if (length < 4 || is_end_node(path + offset) || node_length(path + offset) != length ||
            std::memcmp(path + offset, &handle_path[offset], length) != 0)
            return std::nullopt;
        offset += length;
    }
    // The end node is not counted: a handle path of one 12-byte node and an end node matches 12
    // bytes.
    return offset;
}

// The installed path whose bytes the interface is.
const std::vector<uint8_t> *installed_path(const void *interface)
{
    // Compares storage addresses, not contents, so two handles with equal path bytes are still
    // told apart.
    for (const std::vector<uint8_t> &path : current().device_paths)
        if (interface && path.data() == interface)
            return &path;
    return nullptr;
}

efi_status locate_device_path(const EFI_GUID *protocol, void **device_path, EFI_HANDLE *device)
{
    if (auto failure = enter(service::LocateDevicePath))
        return leave(service::LocateDevicePath, *failure);
    if (!protocol || !device_path || !*device_path || !device)
        return leave(service::LocateDevicePath, EFI_INVALID_PARAMETER);
    auto *path = static_cast<uint8_t *>(*device_path);
    std::optional<size_t> best;
    EFI_HANDLE found = nullptr;
    // A candidate needs both a device path stored by install_device_path and the requested
    // protocol. The longest match among the candidates wins.
    for (handle_entry &entry : current().handles) {
        const std::vector<uint8_t> *handle_path = installed_path(find_protocol(entry, EFI_DEVICE_PATH_PROTOCOL::guid));
        if (!handle_path || !find_protocol(entry, *protocol))
            continue;
        std::optional<size_t> matched = matched_bytes(path, *handle_path);
        // The comparison is strict, so the first handle wins a tie. A match of 0 bytes, from a
        // handle path that is only an end node, still counts because best starts out empty rather
        // than at zero.
        if (matched && (!best || *matched > *best)) {
            best = matched;
            found = entry.identity.get();
        }
    }
    // Not finding a handle leaves both outputs untouched. On success *device_path moves past the
    // matched nodes, so after a full match it points at the end node.
    if (!best)
        return leave(service::LocateDevicePath, EFI_NOT_FOUND);
    *device_path = path + *best;
    *device = found;
    return leave(service::LocateDevicePath, EFI_SUCCESS);
}

// The copy is pool, which the caller frees with FreePool.
EFI_DEVICE_PATH_PROTOCOL *convert_text_to_device_path(const CHAR16 *text)
{
    // This service returns a pointer and no status, so an injected failure can reach the caller
    // only as null, the same answer as for unknown text.
    if (enter(service::ConvertTextToDevicePath)) {
        (void)leave(service::ConvertTextToDevicePath, EFI_SUCCESS);
        return nullptr;
    }
    state &s = current();
    auto known = text ? s.text_paths.find(std::u16string(text)) : s.text_paths.end();
    if (known == s.text_paths.end()) {
        (void)leave(service::ConvertTextToDevicePath, EFI_SUCCESS);
        return nullptr;
    }
    const std::vector<uint8_t> &bytes = known->second;
    void *copy = std::malloc(bytes.size());
    std::memcpy(copy, bytes.data(), bytes.size());
    s.pool.push_back({copy, bytes.size(), EfiBootServicesData});
    (void)leave(service::ConvertTextToDevicePath, EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

}  // namespace

void install_file_services(state &s)
{
    s.boot.LocateDevicePath = locate_device_path;
    s.loaded_image.DeviceHandle = new_handle(s);
}

EFI_HANDLE sim_firmware::install_device_path(const std::vector<uint8_t> &path, EFI_HANDLE handle)
{
    // The interface is the address of the stored copy's bytes, which installed_path later looks
    // for. Taking it from the argument would break that lookup.
    state_->device_paths.push_back(path);
    return install_protocol(EFI_DEVICE_PATH_PROTOCOL::guid, state_->device_paths.back().data(), handle);
}

void sim_firmware::install_device_path_from_text()
{
    state_->path_from_text.ConvertTextToDevicePath = convert_text_to_device_path;
    install_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::guid, &state_->path_from_text);
}

// Text is looked up as a whole and not parsed, so it must equal the caller's string exactly.
// Adding the same text again replaces its path.
void sim_firmware::add_text_device_path(const std::u16string &text, const std::vector<uint8_t> &path)
{
    state_->text_paths[text] = path;
}

}  // namespace sim
