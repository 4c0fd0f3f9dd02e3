// The copy of the firmware's TPM event log that the kernel finds in its configuration table.
// Taken after the load options were measured and before the initial RAM disk is: what the
// final-events table held at that moment is recorded as final_preboot_size.
#include "features/event_log_copy.h"

#include "features/crypto_agile_event.h"
#include "firmware/little_endian.h"
#include "firmware/kernel_tables.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/memory.h"
#include "firmware/protocol.h"
#include "uefi/tcg.h"

namespace {

// Where the firmware's log lies, its format and the final-events table that goes with it.
struct firmware_event_log {
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    uint8_t format = 0;
    const uint8_t *final_events = nullptr;
};

const uint8_t *final_events_table(const EFI_GUID &guid)
{
    return static_cast<const uint8_t *>(find_config_table(guid));
}

// Every crypto-agile entry is judged against the log's first one.
const uint8_t *spec_id_event(const firmware_event_log &log)
{
    return reinterpret_cast<const uint8_t *>(log.location);
}

// The crypto-agile log when the TPM protocol has one, else its TCG 1.2 log, without final events.
bool query_tpm_event_log(EFI_TCG2_PROTOCOL *tpm, firmware_event_log &log)
{
    BOOLEAN truncated = 0;
    efi_status status =
        tpm->GetEventLog(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log.location, &log.last_entry, &truncated);
    if (status.ok() && log.location != 0) {
        log.format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        log.final_events = final_events_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        return true;
    }
    status = tpm->GetEventLog(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log.location, &log.last_entry, &truncated);
    if (status.failed())
        return false;
    log.format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    return true;
}

bool query_cc_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, firmware_event_log &log)
{
    BOOLEAN truncated = 0;
    efi_status status =
        cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &log.location, &log.last_entry, &truncated);
    log.final_events = final_events_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    if (status.failed())
        return false;
    log.format = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
    return true;
}

// The log of the TPM protocol, else of the confidential-computing one; false without either.
bool query_firmware_event_log(firmware_event_log &log)
{
    EFI_TCG2_PROTOCOL *tpm = nullptr;
    if (locate_protocol(&tpm).ok() && tpm)
        return query_tpm_event_log(tpm, log);
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    if (locate_protocol(&cc).ok() && cc)
        return query_cc_event_log(cc, log);
    return false;
}

// Everything up to the last entry's start, and the last entry itself as far as it can be sized.
// False when the firmware's answer cannot be copied: a last entry before the log's start, or a
// log too long for the table's 32-bit size (the copy would run past what the table describes).
bool event_log_size(const firmware_event_log &log, uint64_t &log_size)
{
    log_size = 0;
    if (log.last_entry == 0)
        return true;
    if (log.last_entry < log.location)
        return false;
    auto *last = reinterpret_cast<const uint8_t *>(log.last_entry);
    uint64_t last_size = log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                             ? TCG_PCR_EVENT_DATA + read_le32(last + TCG_PCR_EVENT_SIZE)
                             : crypto_agile_event_size(last, spec_id_event(log), last);
    uint64_t before_last = log.last_entry - log.location;
    if (before_last > UINT32_MAX || last_size > UINT32_MAX - before_last)
        return false;
    log_size = before_last + last_size;
    return true;
}

// The bytes of final-events entries present now, walked up to the first one that cannot be sized.
uint32_t final_preboot_size(const firmware_event_log &log)
{
    if (!log.final_events)
        return 0;
    auto count = static_cast<int32_t>(static_cast<uint32_t>(read_le64(log.final_events + 8)));
    const uint8_t *entries = log.final_events + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
    auto *last_entry = reinterpret_cast<const uint8_t *>(log.last_entry);
    uint32_t offset = 0;
    for (int32_t i = 0; i < count; i++) {
        uint32_t size = crypto_agile_event_size(entries + offset, spec_id_event(log), last_entry);
        if (size == 0 || size > UINT32_MAX - offset)  // nor past what the 32-bit field holds
            break;
        offset += size;
    }
    return offset;
}

void fill_tpm_log_table(uint8_t *buffer, const firmware_event_log &log, uint64_t log_size, uint32_t preboot_size)
{
    fw_memset(buffer, 0, log_size + TPM_LOG_TABLE_OVERHEAD);
    auto *table = reinterpret_cast<tpm_log_table *>(buffer);
    table->log_size = static_cast<uint32_t>(log_size);
    table->final_preboot_size = preboot_size;
    table->log_format = log.format;
    fw_memmove(buffer + sizeof(tpm_log_table), reinterpret_cast<const void *>(log.location), log_size);
}

}  // namespace

void publish_tpm_event_log()
{
    firmware_event_log log;
    if (!query_firmware_event_log(log) || log.location == 0)
        return;
    uint64_t log_size = 0;
    if (!event_log_size(log, log_size))
        return;

    pool_guard buffer_guard;
    efi_status status = allocate_pool(EfiACPIReclaimMemory, log_size + TPM_LOG_TABLE_OVERHEAD, buffer_guard);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    fill_tpm_log_table(buffer_guard.as<uint8_t>(), log, log_size, final_preboot_size(log));
    status = boot_services()->InstallConfigurationTable(&QUARN_EFI_TPM_LOG_TABLE_GUID, buffer_guard.get());
    if (status.ok())
        buffer_guard.release();
}
