// Simulated memory-attribute protocol: attributes kept per 4 KiB page, every call recorded.
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t settable = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

uint64_t page_attributes(const state &s, uint64_t address)
{
    auto found = s.page_attributes.find(address);
    return found == s.page_attributes.end() ? 0 : found->second;
}

bool valid_range(EFI_PHYSICAL_ADDRESS base, uint64_t length)
{
    return length != 0 && base % page == 0 && length % page == 0 && base + length > base;
}

efi_status get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                          UINT64 *attributes)
{
    if (auto failure = enter(service::GetMemoryAttributes))
        return leave(service::GetMemoryAttributes, *failure);
    state &s = current();
    if (self != &s.memory_attribute || !attributes || !valid_range(base, length)) {
        s.attribute_log.push_back({service::GetMemoryAttributes, base, length, 0});
        return leave(service::GetMemoryAttributes, EFI_INVALID_PARAMETER);
    }
    uint64_t first = page_attributes(s, base);
    for (uint64_t at = base + page; at < base + length; at += page)
        if (page_attributes(s, at) != first) {
            s.attribute_log.push_back({service::GetMemoryAttributes, base, length, 0});
            return leave(service::GetMemoryAttributes, EFI_NO_MAPPING);
        }
    *attributes = first;
    s.attribute_log.push_back({service::GetMemoryAttributes, base, length, first});
    return leave(service::GetMemoryAttributes, EFI_SUCCESS);
}

EFI_STATUS change_attributes(service which, EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                             UINT64 length, UINT64 attributes)
{
    if (auto failure = enter(which))
        return leave(which, *failure);
    state &s = current();
    s.attribute_log.push_back({which, base, length, attributes});
    if (self != &s.memory_attribute || !valid_range(base, length) || attributes == 0 || (attributes & ~settable))
        return leave(which, EFI_INVALID_PARAMETER);
    for (uint64_t at = base; at < base + length; at += page) {
        uint64_t &value = s.page_attributes[at];
        value = which == service::SetMemoryAttributes ? value | attributes : value & ~attributes;
    }
    return leave(which, EFI_SUCCESS);
}

efi_status set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                          UINT64 attributes)
{
    return change_attributes(service::SetMemoryAttributes, self, base, length, attributes);
}

efi_status clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                            UINT64 attributes)
{
    return change_attributes(service::ClearMemoryAttributes, self, base, length, attributes);
}

}  // namespace

void sim_firmware::install_memory_attribute_protocol()
{
    state_->memory_attribute = {get_attributes, set_attributes, clear_attributes};
    install_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, &state_->memory_attribute);
}

void sim_firmware::preset_memory_attributes(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes)
{
    for (uint64_t at = base & ~(page - 1); at < base + length; at += page)
        state_->page_attributes[at] = attributes;
}

uint64_t sim_firmware::memory_attributes(EFI_PHYSICAL_ADDRESS page_address) const
{
    return page_attributes(*state_, page_address & ~(page - 1));
}

const std::vector<attribute_call> &sim_firmware::attribute_calls() const { return state_->attribute_log; }

}  // namespace sim
