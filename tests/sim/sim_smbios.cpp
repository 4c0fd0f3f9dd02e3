// Simulated SMBIOS protocol: GetNext walks structures a test gives as bytes, and records each call.
#include <cstdio>
#include <cstdlib>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

constexpr size_t header_size = sizeof(EFI_SMBIOS_TABLE_HEADER);

EFI_SMBIOS_TYPE type_of(const std::vector<uint8_t> &structure) { return structure[0]; }

// Bytes 2 and 3 of the header hold the handle, low byte first: 0x34, 0x12 gives 0x1234.
EFI_SMBIOS_HANDLE handle_of(const std::vector<uint8_t> &structure)
{
    return static_cast<EFI_SMBIOS_HANDLE>(structure[2] | structure[3] << 8);
}

// The index to search from: the start, or behind the structure with that handle.
std::optional<size_t> start_after(const state &s, EFI_SMBIOS_HANDLE handle)
{
    if (handle == SMBIOS_HANDLE_PI_RESERVED)
        return 0;
    // The first match counts, so handles should be unique for a walk to move on. For the last
    // structure the result equals the size, and the loop in get_next then finds nothing.
    for (size_t i = 0; i < s.smbios_structures.size(); i++)
        if (handle_of(s.smbios_structures[i]) == handle)
            return i + 1;
    return std::nullopt;
}

efi_status get_next(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                    EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer)
{
    state &s = current();
    // Logged before enter, so failed calls appear too, and before the handle is overwritten with
    // the one found.
    s.smbios_log.push_back({handle ? *handle : EFI_SMBIOS_HANDLE{0},
                            type ? std::optional<EFI_SMBIOS_TYPE>(*type) : std::nullopt, producer != nullptr});
    if (auto failure = enter(service::SmbiosGetNext))
        return leave(service::SmbiosGetNext, *failure);
    if (self != &s.smbios || !handle || !record)
        return leave(service::SmbiosGetNext, EFI_INVALID_PARAMETER);
    std::optional<size_t> start = start_after(s, *handle);
    // An unknown handle leaves the caller's value alone, whereas running off the end below resets
    // it, so that the next call starts from the front.
    if (!start)
        return leave(service::SmbiosGetNext, EFI_NOT_FOUND);
    for (size_t i = *start; i < s.smbios_structures.size(); i++) {
        // A reference, not a copy: the caller's record points into these stored bytes, which last
        // until install_smbios replaces them.
        std::vector<uint8_t> &structure = s.smbios_structures[i];
        // The type filters only the results; the handle to continue from may belong to a structure
        // of another type.
        if (type && type_of(structure) != *type)
            continue;
        *handle = handle_of(structure);
        *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(structure.data());
        if (producer)
            *producer = nullptr;
        return leave(service::SmbiosGetNext, EFI_SUCCESS);
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    return leave(service::SmbiosGetNext, EFI_NOT_FOUND);
}

}  // namespace

void sim_firmware::install_smbios(const std::vector<std::vector<uint8_t>> &structures)
{
    // All structures are checked before any is stored, because type_of and handle_of index the
    // header bytes without a check of their own.
    for (const std::vector<uint8_t> &structure : structures)
        if (structure.size() < header_size) {
            std::fprintf(stderr, "an SMBIOS structure needs its %zu header bytes\n", header_size);
            std::abort();
        }
    state_->smbios_structures = structures;
    state_->smbios.GetNext = get_next;
    state_->smbios.MajorVersion = 3;
    install_protocol(EFI_SMBIOS_PROTOCOL::guid, &state_->smbios);
}

const std::vector<smbios_lookup> &sim_firmware::smbios_lookups() const { return state_->smbios_log; }

}  // namespace sim
