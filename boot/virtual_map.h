// Switching the runtime services to the virtual map once boot services are left.
#pragma once

#include "boot/handoff.h"

// Hands the virtual map that the exit callback built to SetVirtualAddressMap. When the
// firmware refuses it, the final map's runtime descriptors get an all-ones VirtualStart
// so the kernel can tell that no virtual map is in force.
void enter_virtual_map(const exit_context &context, uint64_t desc_size, uint32_t desc_ver);
