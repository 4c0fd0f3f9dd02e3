// Simulated handle database: handles carrying protocol interfaces by GUID, found through
// HandleProtocol, LocateProtocol and LocateHandleBuffer; the image's own handle carries its
// loaded-image protocol.
#include <cstdlib>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {

handle_entry *find_handle(state &s, EFI_HANDLE handle)
{
    for (handle_entry &entry : s.handles)
        if (entry.identity.get() == handle)
            return &entry;
    return nullptr;
}

void *find_protocol(handle_entry &entry, const EFI_GUID &guid)
{
    for (auto &[id, interface] : entry.protocols)
        if (guid_equal(id, guid))
            return interface;
    return nullptr;
}

namespace {

// A protocol may be installed with a NULL interface (a marker): the handle carries it all the same.
bool carries_protocol(const handle_entry &entry, const EFI_GUID &guid)
{
    for (const auto &installed : entry.protocols)
        if (guid_equal(installed.first, guid))
            return true;
    return false;
}

efi_status handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface)
{
    if (auto failure = enter(service::HandleProtocol))
        return leave(service::HandleProtocol, *failure);
    handle_entry *entry = find_handle(current(), handle);
    if (!entry || !protocol || !interface)
        return leave(service::HandleProtocol, EFI_INVALID_PARAMETER);
    if (!carries_protocol(*entry, *protocol))
        return leave(service::HandleProtocol, EFI_UNSUPPORTED);
    *interface = find_protocol(*entry, *protocol);
    return leave(service::HandleProtocol, EFI_SUCCESS);
}

efi_status locate_protocol(const EFI_GUID *protocol, void *, void **interface)
{
    if (auto failure = enter(service::LocateProtocol))
        return leave(service::LocateProtocol, *failure);
    if (!protocol || !interface)
        return leave(service::LocateProtocol, EFI_INVALID_PARAMETER);
    for (handle_entry &entry : current().handles)
        if (void *found = find_protocol(entry, *protocol)) {
            *interface = found;
            return leave(service::LocateProtocol, EFI_SUCCESS);
        }
    *interface = nullptr;
    return leave(service::LocateProtocol, EFI_NOT_FOUND);
}

// The handle list is pool the caller frees with FreePool, as firmware hands it out.
efi_status locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, void *,
                                UINTN *handle_count, EFI_HANDLE **buffer)
{
    if (auto failure = enter(service::LocateHandleBuffer))
        return leave(service::LocateHandleBuffer, *failure);
    if (!handle_count || !buffer || (search_type == ByProtocol && !protocol) || search_type == ByRegisterNotify)
        return leave(service::LocateHandleBuffer, EFI_INVALID_PARAMETER);
    state &s = current();
    std::vector<EFI_HANDLE> found;
    for (handle_entry &entry : s.handles)
        if (search_type == AllHandles || carries_protocol(entry, *protocol))
            found.push_back(entry.identity.get());
    if (found.empty())
        return leave(service::LocateHandleBuffer, EFI_NOT_FOUND);
    uint64_t size = found.size() * sizeof(EFI_HANDLE);
    auto *list = static_cast<EFI_HANDLE *>(std::malloc(size));
    std::memcpy(list, found.data(), size);
    s.pool.push_back({list, size, EfiBootServicesData});
    *handle_count = found.size();
    *buffer = list;
    return leave(service::LocateHandleBuffer, EFI_SUCCESS);
}

efi_status disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE)
{
    if (auto failure = enter(service::DisconnectController))
        return leave(service::DisconnectController, *failure);
    state &s = current();
    if (!find_handle(s, controller))
        return leave(service::DisconnectController, EFI_INVALID_PARAMETER);
    s.disconnected.push_back(controller);
    return leave(service::DisconnectController, EFI_SUCCESS);
}

efi_status stall(UINTN microseconds)
{
    if (auto failure = enter(service::Stall))
        return leave(service::Stall, *failure);
    current().stalls.push_back(microseconds);
    return leave(service::Stall, EFI_SUCCESS);
}

}  // namespace

EFI_HANDLE new_handle(state &s)
{
    s.handles.push_back({std::make_unique<char>(0), {}});
    return s.handles.back().identity.get();
}

void install_protocol_services(state &s)
{
    s.boot.HandleProtocol = handle_protocol;
    s.boot.LocateProtocol = locate_protocol;
    s.boot.LocateHandleBuffer = locate_handle_buffer;
    s.boot.DisconnectController = disconnect_controller;
    s.boot.Stall = stall;

    // The image: loaded as EfiLoaderCode at the arena's loader region, with no load options.
    s.image_handle = new_handle(s);
    s.loaded_image.Revision = 0x1000;
    s.loaded_image.SystemTable = &s.system;
    s.loaded_image.ImageBase = reinterpret_cast<void *>(sim_firmware::arena_base() + 0x400000);
    s.loaded_image.ImageSize = 0x200000;
    s.loaded_image.ImageCodeType = EfiLoaderCode;
    s.loaded_image.ImageDataType = EfiLoaderData;
    s.handles.back().protocols.push_back({EFI_LOADED_IMAGE_PROTOCOL::guid, &s.loaded_image});
}

EFI_HANDLE sim_firmware::create_handle() { return new_handle(*state_); }

EFI_HANDLE sim_firmware::install_protocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle)
{
    if (!handle)
        handle = create_handle();
    handle_entry *entry = find_handle(*state_, handle);
    if (!entry)
        std::abort();
    entry->protocols.push_back({guid, interface});
    return handle;
}

void sim_firmware::uninstall_protocol(const EFI_GUID &guid, EFI_HANDLE handle)
{
    for (handle_entry &entry : state_->handles) {
        if (handle && entry.identity.get() != handle)
            continue;
        std::erase_if(entry.protocols, [&](const auto &p) { return guid_equal(p.first, guid); });
    }
}

EFI_LOADED_IMAGE_PROTOCOL &sim_firmware::loaded_image() { return state_->loaded_image; }

void sim_firmware::set_load_options(const std::string &utf8)
{
    std::u16string units = to_utf16(utf8);
    units.push_back(u'\0');
    std::vector<uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    set_load_options_raw(bytes);
}

void sim_firmware::set_load_options_raw(const std::vector<uint8_t> &bytes)
{
    state_->load_options = bytes;
    state_->loaded_image.LoadOptionsSize = static_cast<UINT32>(bytes.size());
    state_->loaded_image.LoadOptions = bytes.empty() ? nullptr : state_->load_options.data();
}

const std::vector<uint64_t> &sim_firmware::stalls() const { return state_->stalls; }
const std::vector<EFI_HANDLE> &sim_firmware::disconnected_controllers() const { return state_->disconnected; }

}  // namespace sim
