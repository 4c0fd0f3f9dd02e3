// Measurements into the TPM and the event-log table for the kernel.
#pragma once

#include "uefi/types.h"

efi_status measure_event_data(uint64_t address, uint64_t size, uint32_t event_index);
void publish_tpm_event_log();
