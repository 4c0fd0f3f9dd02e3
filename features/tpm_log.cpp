// Measurement of data into PCR 9 as a tagged event, through the TPM measurement protocol or,
// without it, the confidential-computing one.
#include "features/tpm_log.h"

#include "features/tagged_event.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/protocol.h"
#include "uefi/tcg.h"

namespace {

// The protocol that takes the measurement, and the register index its event names.
struct measurement_target {
    EFI_TCG2_PROTOCOL *tpm = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    uint32_t register_index = MEASUREMENT_PCR;
};

// The TPM protocol wins; PCR 9 is then the event's register whatever the table says.
bool find_measurement_protocol(measurement_target &target)
{
    if (locate_protocol(&target.tpm).ok() && target.tpm)
        return true;
    target.tpm = nullptr;
    return locate_protocol(&target.cc).ok() && target.cc;
}

// Under the confidential-computing protocol the event names the register PCR 9 maps to.
efi_status map_measurement_register(measurement_target &target)
{
    if (!target.cc)
        return EFI_SUCCESS;
    uint32_t mr_index = 0;
    efi_status status = target.cc->MapPcrToMrIndex(target.cc, MEASUREMENT_PCR, &mr_index);
    target.register_index = mr_index;
    return status;
}

// The firmware hashes the caller's bytes as they are and logs the event.
efi_status hash_log_extend(const measurement_target &target, uint64_t address, uint64_t size, uint8_t *event)
{
    if (target.tpm)
        return target.tpm->HashLogExtendEvent(target.tpm, 0, address, size, reinterpret_cast<EFI_TCG2_EVENT *>(event));
    return target.cc->HashLogExtendEvent(target.cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT *>(event));
}

efi_status warn_not_measured(uint32_t event_index, efi_status status)
{
    log_message(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event_index),
                status.code);
    return status;
}

}  // namespace

efi_status measure_event_data(uint64_t address, uint64_t size, uint32_t event_index)
{
    const tagged_event_record &record = tagged_event_table[event_index];
    measurement_target target;
    if (!find_measurement_protocol(target))
        return EFI_UNSUPPORTED;
    efi_status status = map_measurement_register(target);
    if (status.failed())
        return warn_not_measured(event_index, status);

    pool_guard event_guard;
    status = allocate_pool(EfiLoaderData, tagged_event_size(record), event_guard);
    if (status.failed())
        return warn_not_measured(event_index, status);
    uint8_t *event = event_guard.as<uint8_t>();

    write_tagged_event(event, record, target.register_index);
    status = hash_log_extend(target, address, size, event);
    if (status.failed())
        return warn_not_measured(event_index, status);
    return EFI_SUCCESS;
}
