// The random-seed table for the kernel: the firmware's random-number protocol, the "RandomSeed"
// variable and a seed table that an earlier boot stage installed, gathered into one new table
// under QUARN_EFI_SEED_TABLE_GUID.
#include "features/random_seed.h"

#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/kernel_tables.h"
#include "firmware/memory.h"
#include "firmware/protocol.h"
#include "uefi/rng.h"

namespace {

constexpr uint64_t RNG_SEED_SIZE = 32;
// A previous table's seed is merged only up to this size; a larger one is left where it is.
constexpr uint32_t MAX_MERGED_SEED = 512;

constexpr CHAR16 SEED_VARIABLE_NAME[] = u"RandomSeed";

// What the sources offer before anything is allocated.
struct seed_sources {
    EFI_RNG_PROTOCOL *rng = nullptr;
    efi_status rng_status;
    uint64_t variable_size = 0;  // as the size query reported it
    seed_table *previous = nullptr;
    uint32_t previous_size = 0;  // the previous table's contribution: its seed, or 0 when too large
};

enum class seed_outcome { installed, no_memory, no_seed };

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint8_t *seed_bytes(seed_table *table) { return reinterpret_cast<uint8_t *>(table) + sizeof(seed_table); }

// Only the size is used: the query of a present variable answers EFI_BUFFER_TOO_SMALL.
uint64_t query_seed_variable_size()
{
    UINTN size = 0;
    (void)runtime_services()->GetVariable(SEED_VARIABLE_NAME, &QUARN_EFI_SEED_TABLE_GUID, nullptr, &size, nullptr);
    return size;
}

seed_sources find_seed_sources()
{
    seed_sources sources;
    sources.rng_status = locate_protocol(&sources.rng);
    if (sources.rng_status.failed())
        sources.rng = nullptr;
    sources.variable_size = query_seed_variable_size();
    sources.previous = static_cast<seed_table *>(find_config_table(QUARN_EFI_SEED_TABLE_GUID));
    if (sources.previous && sources.previous->size <= MAX_MERGED_SEED)
        sources.previous_size = sources.previous->size;
    return sources;
}

uint64_t reserved_count(const seed_sources &sources)
{
    uint64_t rng = sources.rng_status.ok() ? RNG_SEED_SIZE : 0;
    return saturating_add(saturating_add(rng, sources.variable_size), sources.previous_size);
}

// The new table's buffer. It holds seed, so one that does not reach the kernel is wiped before
// it is freed.
class seed_buffer {
public:
    explicit seed_buffer(uint64_t size) : size_(size) {}
    seed_buffer(const seed_buffer &) = delete;
    seed_buffer &operator=(const seed_buffer &) = delete;
    ~seed_buffer()
    {
        if (pool_.get())
            fw_memset(pool_.get(), 0, size_);
    }

    efi_status allocate() { return allocate_pool(EfiACPIReclaimMemory, size_, pool_); }
    seed_table *table() const { return pool_.as<seed_table>(); }
    void release() { pool_.release(); }

private:
    uint64_t size_;
    pool_guard pool_;
};

// The raw noise source first; the default algorithm only when the raw one is not offered.
uint64_t read_rng_seed(EFI_RNG_PROTOCOL *rng, uint8_t *out, efi_status &last_failure)
{
    if (!rng)
        return 0;
    efi_status status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_SEED_SIZE, out);
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, RNG_SEED_SIZE, out);
    if (status.failed()) {
        last_failure = status;
        return 0;
    }
    return RNG_SEED_SIZE;
}

// The variable, read whole into out (reported bytes reserved there), counts only once it is
// deleted, so that no seed is handed on twice. Bytes that do not count are wiped. A read that
// claims more bytes than it was given room for counts as failed.
uint64_t take_seed_variable(uint64_t reported, uint8_t *out, efi_status &last_failure)
{
    if (reported == 0)
        return 0;
    UINTN size = reported;
    efi_status status = runtime_services()->GetVariable(SEED_VARIABLE_NAME, &QUARN_EFI_SEED_TABLE_GUID, nullptr,
                                                        &size, out);
    if (status.ok() && size > reported)
        status = EFI_BAD_BUFFER_SIZE;
    if (status.failed()) {
        fw_memset(out, 0, reported);
        last_failure = status;
        return 0;
    }
    status = runtime_services()->SetVariable(SEED_VARIABLE_NAME, &QUARN_EFI_SEED_TABLE_GUID, 0, 0, nullptr);
    if (status.failed()) {
        fw_memset(out, 0, size);
        last_failure = status;
        return 0;
    }
    return size;
}

// Fills and installs the new table; status is the last failing firmware status unless it was
// installed. A buffer that does not become the table is wiped and freed on the way out.
seed_outcome install_seed_table(const seed_sources &sources, efi_status &status)
{
    seed_buffer buffer(saturating_add(sizeof(seed_table), reserved_count(sources)));
    status = buffer.allocate();
    if (status.failed())
        return seed_outcome::no_memory;

    status = sources.rng_status;
    uint8_t *bytes = seed_bytes(buffer.table());
    uint64_t obtained = read_rng_seed(sources.rng, bytes, status);
    obtained += take_seed_variable(sources.variable_size, bytes + obtained, status);
    // The previous seed alone never makes a new table.
    if (obtained == 0) {
        if (status.ok())  // a protocol found without an interface failed no call
            status = EFI_NOT_FOUND;
        return seed_outcome::no_seed;
    }

    if (sources.previous_size)
        fw_memmove(bytes + obtained, seed_bytes(sources.previous), sources.previous_size);
    buffer.table()->size = static_cast<uint32_t>(obtained + sources.previous_size);

    efi_status installed = boot_services()->InstallConfigurationTable(&QUARN_EFI_SEED_TABLE_GUID, buffer.table());
    if (installed.failed()) {
        status = installed;
        return seed_outcome::no_seed;
    }
    buffer.release();
    status = EFI_SUCCESS;
    return seed_outcome::installed;
}

// The new table has taken the merged table's place: its seed is wiped and its buffer freed.
void retire_previous_seed(const seed_sources &sources)
{
    if (!sources.previous_size)
        return;
    fw_memset(seed_bytes(sources.previous), 0, sources.previous_size);
    (void)boot_services()->FreePool(sources.previous);
}

}  // namespace

efi_status publish_random_seed()
{
    seed_sources sources = find_seed_sources();
    // Without a generator and without the variable there is nothing to gather, and no message.
    if (sources.rng_status.failed() && sources.variable_size == 0)
        return sources.rng_status;

    efi_status status;
    switch (install_seed_table(sources, status)) {
    case seed_outcome::installed:
        retire_previous_seed(sources);
        return EFI_SUCCESS;
    case seed_outcome::no_memory:
        log_message(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        break;
    case seed_outcome::no_seed:
        log_message(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        break;
    }
    // Deliberately without a newline: the next console text continues on this line.
    if (sources.previous)
        log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
}
