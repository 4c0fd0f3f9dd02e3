// Measurements into the TPM.
#pragma once

#include "uefi/types.h"

efi_status measure_event_data(uint64_t address, uint64_t size, uint32_t event_index);
