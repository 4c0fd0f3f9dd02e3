// The event-log table for the kernel: a copy of the firmware's TPM event log.
#pragma once

void publish_tpm_event_log();
