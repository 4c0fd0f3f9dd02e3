// Firmware variables: their attribute bits and the vendor GUIDs of the variables the system reads.
#pragma once

#include "uefi/types.h"

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

// The UEFI-defined variables, "SecureBoot" and "SetupMode" among them.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// The vendor of "MokSBStateRT".
constexpr EFI_GUID MOK_VARIABLE_VENDOR_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
