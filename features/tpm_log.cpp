// Measurements into the TPM and the event-log table for the kernel.
#include "features/tpm_log.h"

// No measurement protocol is used yet: nothing is measured and no event log is published.
efi_status measure_event_data(uint64_t, uint64_t, uint32_t)
{
    return EFI_UNSUPPORTED;
}

void publish_tpm_event_log()
{
}
