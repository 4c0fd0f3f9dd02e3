// The random-seed table for the kernel.
#pragma once

#include "uefi/types.h"

// Gathers 32 bytes of the firmware's random-number protocol, the "RandomSeed" variable (read
// whole, then deleted) and the seed of a table an earlier boot stage installed, in that order,
// into a new seed table. EFI_SUCCESS when it was installed, else the last failing firmware
// status. Never fatal: failures end in a warning or in silence.
efi_status publish_random_seed();
