// Waiting for a key stroke, ended by a time-out.
#pragma once

#include "uefi/console.h"

efi_status wait_for_key_or_timeout(uint64_t timeout_microseconds, EFI_INPUT_KEY *key);
