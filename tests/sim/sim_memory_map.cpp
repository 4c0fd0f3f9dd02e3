// The simulated memory map and page allocation: a host arena at a fixed low address backs the
// default map; AllocatePages carves EfiConventionalMemory descriptors (top-down, as firmware does),
// FreePages gives pages back, GetMemoryMap reports the map with a key that changes with it.
// New allocations in the arena are filled with a non-zero pattern, as firmware hands pages out
// unfilled; pages outside the arena are never written.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// Below 0x7fff8000, so AddressSanitizer on x86_64 counts it as application memory.
constexpr uint64_t arena_start = 0x10000000;
constexpr uint64_t arena_bytes = 1ull << 30;
bool arena_mapped = false;

constexpr uint64_t page = EFI_PAGE_SIZE;

uint64_t end_of(const EFI_MEMORY_DESCRIPTOR &d) { return d.PhysicalStart + d.NumberOfPages * page; }

void map_arena()
{
    if (arena_mapped)
        return;
    void *at = mmap(reinterpret_cast<void *>(arena_start), arena_bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void *>(arena_start)) {
        std::fprintf(stderr, "cannot map the simulated firmware's arena at 0x%llx: %s\n",
                     static_cast<unsigned long long>(arena_start), std::strerror(errno));
        std::abort();
    }
    arena_mapped = true;
}

bool valid_allocation_type(EFI_MEMORY_TYPE type)
{
    uint32_t value = type;
    if (value >= 0x80000000u)
        return true;  // OS-defined types
    return value < EfiMaxMemoryType && value != EfiConventionalMemory && value != EfiPersistentMemory;
}

void insert_sorted(state &s, const EFI_MEMORY_DESCRIPTOR &d)
{
    auto at = std::lower_bound(s.map.begin(), s.map.end(), d.PhysicalStart,
                               [](const EFI_MEMORY_DESCRIPTOR &x, uint64_t start) { return x.PhysicalStart < start; });
    s.map.insert(at, d);
}

// Splits descriptors so that one starts at `address` (when it falls inside one).
void split_at(state &s, uint64_t address)
{
    for (size_t i = 0; i < s.map.size(); i++) {
        EFI_MEMORY_DESCRIPTOR &d = s.map[i];
        if (d.PhysicalStart < address && address < end_of(d)) {
            EFI_MEMORY_DESCRIPTOR tail = d;
            tail.PhysicalStart = address;
            tail.NumberOfPages = (end_of(d) - address) / page;
            d.NumberOfPages = (address - d.PhysicalStart) / page;
            s.map.insert(s.map.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
            return;
        }
    }
}

bool mergeable(const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b)
{
    return a.Type == b.Type && a.Attribute == b.Attribute && end_of(a) == b.PhysicalStart;
}

// Gives [start, start + pages) the type, then merges it with like neighbours, as firmware keeps
// its map. The caller has checked that the range lies inside described memory.
void retype(state &s, uint64_t start, uint64_t pages, uint32_t type)
{
    uint64_t end = start + pages * page;
    split_at(s, start);
    split_at(s, end);
    for (EFI_MEMORY_DESCRIPTOR &d : s.map)
        if (d.PhysicalStart >= start && end_of(d) <= end)
            d.Type = type;
    for (size_t i = 0; i + 1 < s.map.size();) {
        EFI_MEMORY_DESCRIPTOR &a = s.map[i];
        const EFI_MEMORY_DESCRIPTOR &b = s.map[i + 1];
        bool touches = end_of(a) >= start && b.PhysicalStart <= end;
        if (touches && mergeable(a, b)) {
            a.NumberOfPages += b.NumberOfPages;
            s.map.erase(s.map.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            i++;
        }
    }
    s.map_key++;
}

// True when [start, start + pages) is wholly EfiConventionalMemory.
bool range_free(const state &s, uint64_t start, uint64_t pages)
{
    uint64_t cursor = start, end = start + pages * page;
    for (const EFI_MEMORY_DESCRIPTOR &d : s.map) {
        if (end_of(d) <= cursor || d.PhysicalStart > cursor)
            continue;
        if (d.Type != EfiConventionalMemory)
            return false;
        cursor = end_of(d);
        if (cursor >= end)
            return true;
    }
    return false;
}

// The highest start of `pages` free pages whose last byte is at or below `highest`.
std::optional<uint64_t> find_top_down(const state &s, uint64_t pages, uint64_t highest)
{
    uint64_t bytes = pages * page;
    for (auto d = s.map.rbegin(); d != s.map.rend(); ++d) {
        if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
            continue;
        uint64_t limit = std::min<uint64_t>(end_of(*d), highest == ~0ull ? ~0ull : (highest + 1) & ~(page - 1));
        if (limit < d->PhysicalStart + bytes)
            continue;
        return limit - bytes;
    }
    return std::nullopt;
}

// Fills the part of [start, start + pages) that lies in the arena.
void fill_unfilled(uint64_t start, uint64_t pages)
{
    uint64_t from = std::max(start, arena_start);
    uint64_t to = std::min(start + pages * page, arena_start + arena_bytes);
    if (from < to)
        std::memset(reinterpret_cast<void *>(from), unfilled_pattern, to - from);
}

void ledger_add(state &s, uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type)
{
    s.pages.push_back({address, pages, type});
}

// Takes [address, address + pages) out of the ledger; false when any page of it was not allocated.
bool ledger_remove(state &s, uint64_t address, uint64_t pages)
{
    uint64_t end = address + pages * page;
    uint64_t covered = 0;
    for (const page_allocation &a : s.pages) {
        uint64_t from = std::max(address, a.address), to = std::min(end, a.address + a.pages * page);
        if (from < to)
            covered += to - from;
    }
    if (covered != end - address)
        return false;
    std::vector<page_allocation> kept;
    for (const page_allocation &a : s.pages) {
        uint64_t a_end = a.address + a.pages * page;
        if (a_end <= address || a.address >= end) {
            kept.push_back(a);
            continue;
        }
        if (a.address < address)
            kept.push_back({a.address, (address - a.address) / page, a.type});
        if (a_end > end)
            kept.push_back({end, (a_end - end) / page, a.type});
    }
    s.pages = std::move(kept);
    return true;
}

EFI_STATUS allocate_pages_recorded(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS *memory)
{
    if (auto failure = enter(service::AllocatePages))
        return leave(service::AllocatePages, *failure);
    state &s = current();
    if (!memory || pages == 0 || type > AllocateAddress || !valid_allocation_type(memory_type) ||
        pages > (~0ull / page))
        return leave(service::AllocatePages, EFI_INVALID_PARAMETER);

    std::optional<uint64_t> start;
    if (type == AllocateAddress) {
        if (*memory % page)
            return leave(service::AllocatePages, EFI_NOT_FOUND);
        if (range_free(s, *memory, pages))
            start = *memory;
        if (!start)
            return leave(service::AllocatePages, EFI_NOT_FOUND);
    } else {
        start = find_top_down(s, pages, type == AllocateMaxAddress ? *memory : ~0ull);
        if (!start)
            return leave(service::AllocatePages, EFI_OUT_OF_RESOURCES);
    }
    retype(s, *start, pages, memory_type);
    ledger_add(s, *start, pages, memory_type);
    fill_unfilled(*start, pages);
    *memory = *start;
    return leave(service::AllocatePages, EFI_SUCCESS);
}

efi_status allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory)
{
    page_request request{type, memory_type, pages, memory ? *memory : 0, EFI_SUCCESS};
    request.status = allocate_pages_recorded(type, memory_type, pages, memory);
    current().allocation_requests.push_back(request);
    return request.status;
}

EFI_STATUS free_pages_recorded(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if (auto failure = enter(service::FreePages))
        return leave(service::FreePages, *failure);
    state &s = current();
    if (memory % page || pages == 0)
        return leave(service::FreePages, EFI_INVALID_PARAMETER);
    if (!ledger_remove(s, memory, pages)) {
        s.bad_frees++;
        return leave(service::FreePages, EFI_NOT_FOUND);
    }
    retype(s, memory, pages, EfiConventionalMemory);
    return leave(service::FreePages, EFI_SUCCESS);
}

efi_status free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    page_request request{AllocateAnyPages, EfiReservedMemoryType, pages, memory, EFI_SUCCESS};
    request.status = free_pages_recorded(memory, pages);
    current().release_requests.push_back(request);
    return request.status;
}

efi_status get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                          UINT32 *descriptor_version)
{
    if (auto failure = enter(service::GetMemoryMap))
        return leave(service::GetMemoryMap, *failure);
    state &s = current();
    if (!map_size)
        return leave(service::GetMemoryMap, EFI_INVALID_PARAMETER);
    if (descriptor_size)
        *descriptor_size = s.descriptor_size;
    if (descriptor_version)
        *descriptor_version = s.descriptor_version;
    uint64_t needed = s.map.size() * s.descriptor_size;
    if (*map_size < needed) {
        *map_size = needed;
        return leave(service::GetMemoryMap, EFI_BUFFER_TOO_SMALL);
    }
    if (!map)
        return leave(service::GetMemoryMap, EFI_INVALID_PARAMETER);
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (const EFI_MEMORY_DESCRIPTOR &d : s.map) {
        std::memcpy(out, &d, sizeof d);
        std::memset(out + sizeof d, 0xA5, s.descriptor_size - sizeof d);
        out += s.descriptor_size;
    }
    *map_size = needed;
    if (map_key)
        *map_key = s.map_key;
    return leave(service::GetMemoryMap, EFI_SUCCESS);
}

}  // namespace

void reset_arena()
{
    map_arena();
    // Drops every page the last simulation touched: the arena reads as zeroes again.
    madvise(reinterpret_cast<void *>(arena_start), arena_bytes, MADV_DONTNEED);
}

// The default map: runtime code and data, boot-services data and the loaded image at the bottom of
// the arena, the rest conventional memory.
void build_default_memory_map(state &s)
{
    constexpr uint64_t mib = 0x100000 / page;
    s.map.clear();
    s.pages.clear();
    uint64_t at = arena_start;
    auto add = [&](uint32_t type, uint64_t pages, uint64_t attribute) {
        s.map.push_back({type, 0, at, 0, pages, attribute});
        at += pages * page;
    };
    add(EfiRuntimeServicesCode, mib, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    add(EfiRuntimeServicesData, mib, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    add(EfiBootServicesData, 2 * mib, EFI_MEMORY_WB);
    add(EfiLoaderCode, 2 * mib, EFI_MEMORY_WB);
    add(EfiConventionalMemory, (arena_start + arena_bytes - at) / page, EFI_MEMORY_WB);
    s.map_key++;
}

void install_memory_services(state &s)
{
    s.boot.AllocatePages = allocate_pages;
    s.boot.FreePages = free_pages;
    s.boot.GetMemoryMap = get_memory_map;
}

uint64_t sim_firmware::arena_base() { return arena_start; }
uint64_t sim_firmware::arena_size() { return arena_bytes; }

void sim_firmware::clear_memory_map()
{
    state_->map.clear();
    state_->pages.clear();
    state_->map_key++;
}

void sim_firmware::add_region(EFI_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS start, uint64_t pages, uint64_t attribute)
{
    EFI_MEMORY_DESCRIPTOR d{type, 0, start, 0, pages, attribute};
    for (const EFI_MEMORY_DESCRIPTOR &other : state_->map)
        if (start < end_of(other) && other.PhysicalStart < end_of(d)) {
            std::fprintf(stderr, "add_region: 0x%llx overlaps the map\n", static_cast<unsigned long long>(start));
            std::abort();
        }
    insert_sorted(*state_, d);
    state_->map_key++;
}

std::vector<EFI_MEMORY_DESCRIPTOR> sim_firmware::memory_map() const { return state_->map; }
uint64_t sim_firmware::map_key() const { return state_->map_key; }
void sim_firmware::change_map_key() { state_->map_key++; }

void sim_firmware::grow_map(unsigned descriptors)
{
    uint64_t top = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : state_->map)
        top = std::max(top, end_of(d));
    top = std::max(top, arena_start + arena_bytes);
    for (unsigned i = 0; i < descriptors; i++)
        state_->map.push_back({EfiBootServicesData, 0, top + (2 * i + 1) * page, 0, 1, EFI_MEMORY_WB});
    state_->map_key++;
}

void sim_firmware::set_descriptor_size(uint64_t size)
{
    state_->descriptor_size = std::max<uint64_t>(size, sizeof(EFI_MEMORY_DESCRIPTOR));
}

void sim_firmware::set_descriptor_version(uint32_t version) { state_->descriptor_version = version; }
std::vector<page_allocation> sim_firmware::allocated_pages() const { return state_->pages; }
const std::vector<page_request> &sim_firmware::page_allocations_requested() const
{
    return state_->allocation_requests;
}

const std::vector<page_request> &sim_firmware::page_releases_requested() const { return state_->release_requests; }
unsigned sim_firmware::bad_frees() const { return state_->bad_frees; }

}  // namespace sim
