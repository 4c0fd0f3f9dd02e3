// The random-seed table for the kernel.
#pragma once

#include "uefi/types.h"

efi_status publish_random_seed();
