// Random bytes from the firmware's random-number protocol.
#pragma once

#include "uefi/types.h"

efi_status efi_get_random_bytes(uint64_t count, void *buffer);
