// Memory copy and fill: through the firmware while boot services last, on the processor after.
// They also serve as memcpy, memmove and memset of the two libraries the image carries.
#pragma once

#include <stdint.h>

void *fw_memmove(void *destination, const void *source, uint64_t count);
void *fw_memset(void *buffer, int32_t value, uint64_t count);

// Set to 1 by the exit path just before its first ExitBootServices call: from then on,
// whatever that call's outcome, copy and fill never go to the firmware again.
extern uint8_t exit_boot_services_called;
