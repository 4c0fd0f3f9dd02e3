// Simulated pool: every buffer is a host malloc (so AddressSanitizer guards its bounds), kept in
// the ledger with its size and pool type until FreePool. A new buffer is filled with a non-zero
// pattern, as firmware hands out pool unfilled: code that reads what it never wrote shows.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

bool valid_pool_type(EFI_MEMORY_TYPE type)
{
    uint32_t value = type;
    if (value >= 0x80000000u)
        return true;
    return value < EfiMaxMemoryType && value != EfiConventionalMemory && value != EfiPersistentMemory;
}

efi_status allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer)
{
    if (auto failure = enter(service::AllocatePool))
        return leave(service::AllocatePool, *failure);
    if (!buffer || !valid_pool_type(pool_type))
        return leave(service::AllocatePool, EFI_INVALID_PARAMETER);
    if (size > (1ull << 32))
        return leave(service::AllocatePool, EFI_OUT_OF_RESOURCES);
    void *memory = std::malloc(size ? size : 1);
    if (!memory)
        return leave(service::AllocatePool, EFI_OUT_OF_RESOURCES);
    std::memset(memory, unfilled_pattern, size);
    current().pool.push_back({memory, size, pool_type});
    *buffer = memory;
    return leave(service::AllocatePool, EFI_SUCCESS);
}

efi_status free_pool(void *buffer)
{
    if (auto failure = enter(service::FreePool))
        return leave(service::FreePool, *failure);
    state &s = current();
    auto found = std::find_if(s.pool.begin(), s.pool.end(), [&](const pool_allocation &a) { return a.buffer == buffer; });
    if (!buffer || found == s.pool.end()) {
        s.bad_frees++;
        return leave(service::FreePool, EFI_INVALID_PARAMETER);
    }
    s.pool.erase(found);
    std::free(buffer);
    return leave(service::FreePool, EFI_SUCCESS);
}

}  // namespace

void install_pool_services(state &s)
{
    s.boot.AllocatePool = allocate_pool;
    s.boot.FreePool = free_pool;
}

// Frees what a test left allocated, so the leak checker reports only the product's own leaks.
void release_pool(state &s)
{
    for (const pool_allocation &a : s.pool)
        std::free(a.buffer);
    s.pool.clear();
}

std::vector<pool_allocation> sim_firmware::allocated_pool() const { return state_->pool; }

}  // namespace sim
