// The event-log table handed to the kernel: a copy of the firmware's TPM event log, with how
// much of the final-events table already existed when the copy was taken.
#pragma once

#include "uefi/types.h"

constexpr EFI_GUID QUARN_EFI_TPM_LOG_TABLE_GUID = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table's fixed part; `log_size` bytes of log follow at offset 9, then 3 zero bytes.
struct [[gnu::packed]] tpm_log_table {
    uint32_t log_size;
    uint32_t final_preboot_size;  // bytes of final-events entries present at the copy
    uint8_t log_format;  // 1: TCG 1.2 entries, 2: crypto-agile entries
};
static_assert(sizeof(tpm_log_table) == 9);

// The pool buffer is this much longer than the log.
constexpr uint64_t TPM_LOG_TABLE_OVERHEAD = 12;
