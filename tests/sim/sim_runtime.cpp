// Simulated runtime services: SetVirtualAddressMap records a copy of what it is handed, and a
// small variable store with attributes answers GetVariable and SetVariable, recording each read.
#include <algorithm>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// The call is recorded, with a copy of the descriptors, also when it is made to fail.
efi_status set_virtual_address_map(UINTN memory_map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                   EFI_MEMORY_DESCRIPTOR *virtual_map)
{
    virtual_map_call call{memory_map_size, descriptor_size, descriptor_version, {}};
    // A null map or a zero size is still recorded, with its sizes and no descriptors. Otherwise
    // memory_map_size bytes must be readable at virtual_map.
    if (virtual_map && memory_map_size) {
        auto *bytes = reinterpret_cast<const uint8_t *>(virtual_map);
        call.descriptors.assign(bytes, bytes + memory_map_size);
    }
    // The copy is stored before enter, unlike in set_variable, where an injected failure returns
    // first.
    current().virtual_maps.push_back(std::move(call));
    if (auto failure = enter(service::SetVirtualAddressMap))
        return leave(service::SetVirtualAddressMap, *failure);
    return leave(service::SetVirtualAddressMap, EFI_SUCCESS);
}

// Accepts null so that get_variable can log a call before it checks the arguments.
std::u16string name_of(const CHAR16 *name)
{
    return name ? std::u16string(name) : std::u16string();
}

// The result points into the vector, so it holds only until a variable is added or erased. Name
// and vendor must both match.
variable *find_variable(state &s, const std::u16string &name, const EFI_GUID &vendor)
{
    for (variable &v : s.variables)
        if (v.name == name && guid_equal(v.vendor, vendor))
            return &v;
    return nullptr;
}

efi_status get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *data_size,
                        void *data)
{
    // Recorded before anything can fail. The size must be taken now, as the code below overwrites
    // it with the variable's real size.
    current().variable_reads.push_back(
        {name_of(name), vendor ? *vendor : EFI_GUID{}, data_size ? *data_size : 0, attributes != nullptr});
    if (auto failure = enter(service::GetVariable))
        return leave(service::GetVariable, *failure);
    if (!name || !vendor || !data_size)
        return leave(service::GetVariable, EFI_INVALID_PARAMETER);
    variable *v = find_variable(current(), name_of(name), *vendor);
    if (!v)
        return leave(service::GetVariable, EFI_NOT_FOUND);
    // This comes before the check of data, so a caller can ask for the size with a null buffer:
    // size 0 for a 4-byte variable answers EFI_BUFFER_TOO_SMALL and sets the size to 4. The
    // attributes stay unwritten on this path.
    if (*data_size < v->data.size()) {
        *data_size = v->data.size();
        return leave(service::GetVariable, EFI_BUFFER_TOO_SMALL);
    }
    if (!data && !v->data.empty())
        return leave(service::GetVariable, EFI_INVALID_PARAMETER);
    // For an empty variable both pointers may be null, which memcpy does not allow even for zero
    // bytes.
    if (!v->data.empty())
        std::memcpy(data, v->data.data(), v->data.size());
    *data_size = v->data.size();
    if (attributes)
        *attributes = v->attributes;
    return leave(service::GetVariable, EFI_SUCCESS);
}

efi_status set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN data_size,
                        const void *data)
{
    if (auto failure = enter(service::SetVariable))
        return leave(service::SetVariable, *failure);
    if (!name || !*name || !vendor || (data_size && !data))
        return leave(service::SetVariable, EFI_INVALID_PARAMETER);
    state &s = current();
    std::u16string key = name_of(name);
    // Zero size or zero attributes means delete, so this service never stores an empty value.
    // Deleting a variable that does not exist answers EFI_NOT_FOUND.
    if (data_size == 0 || attributes == 0) {
        auto erased = std::erase_if(s.variables, [&](const variable &v) { return v.name == key && guid_equal(v.vendor, *vendor); });
        return leave(service::SetVariable, erased ? EFI_SUCCESS : EFI_NOT_FOUND);
    }
    auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> value(bytes, bytes + data_size);
    // An existing variable is changed in place, which keeps one entry for each pair of name and
    // vendor, as find_variable returns just the first match.
    if (variable *v = find_variable(s, key, *vendor)) {
        v->attributes = attributes;
        v->data = std::move(value);
    } else {
        s.variables.push_back({key, *vendor, attributes, std::move(value)});
    }
    return leave(service::SetVariable, EFI_SUCCESS);
}

}  // namespace

void install_runtime_services(state &s)
{
    s.runtime.SetVirtualAddressMap = set_virtual_address_map;
    s.runtime.GetVariable = get_variable;
    s.runtime.SetVariable = set_variable;
}

// Steps by the recorded descriptor_size, which may be larger than the structure. With a size of
// 48, index 2 needs 144 recorded bytes and is copied from byte 96. If the recording is shorter, or
// its descriptor size too small, the result is all zero.
EFI_MEMORY_DESCRIPTOR virtual_map_call::descriptor(uint64_t index) const
{
    EFI_MEMORY_DESCRIPTOR d{};
    if (descriptor_size >= sizeof d && (index + 1) * descriptor_size <= descriptors.size())
        std::memcpy(&d, descriptors.data() + index * descriptor_size, sizeof d);
    return d;
}

const std::vector<virtual_map_call> &sim_firmware::virtual_map_calls() const { return state_->virtual_maps; }

// The test's own way into the store: no call is counted and no injected failure applies. Unlike
// the service, it stores empty data or zero attributes as given and does not delete.
void sim_firmware::set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                                const std::vector<uint8_t> &data)
{
    if (variable *v = find_variable(*state_, name, vendor)) {
        v->attributes = attributes;
        v->data = data;
    } else {
        state_->variables.push_back({name, vendor, attributes, data});
    }
}

// Leaves no trace in variable_reads. data may be null to ask only whether the variable exists, and
// is left alone when it does not.
bool sim_firmware::get_variable(const std::u16string &name, const EFI_GUID &vendor, std::vector<uint8_t> *data) const
{
    variable *v = find_variable(*state_, name, vendor);
    if (v && data)
        *data = v->data;
    return v != nullptr;
}

const std::vector<variable_read> &sim_firmware::variable_reads() const { return state_->variable_reads; }

}  // namespace sim
