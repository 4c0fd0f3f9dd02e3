// UEFI Secure Boot state, classified from the firmware's variables.
#include "features/secure_boot.h"

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "uefi/variables.h"

namespace {

// Each variable is read into one byte: a longer one fails with EFI_BUFFER_TOO_SMALL and
// counts as unreadable.
efi_status read_byte_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, uint8_t *value)
{
    UINTN size = 1;
    return runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
}

// An unreadable "SetupMode" counts as 0.
uint8_t read_setup_mode()
{
    uint8_t setup_mode = 0;
    (void)read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    return setup_mode;
}

// A volatile "MokSBStateRT" of 1 turns validation off for this boot; a non-volatile one could
// have been planted from outside the boot and is not trusted.
bool validation_turned_off()
{
    UINT32 attributes = 0;
    uint8_t state = 0;
    efi_status status = read_byte_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, &attributes, &state);
    return status.ok() && !(attributes & EFI_VARIABLE_NON_VOLATILE) && state == 1;
}

}  // namespace

secure_boot_state query_secure_boot_state()
{
    uint8_t secure_boot = 0;
    efi_status status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    uint8_t setup_mode = read_setup_mode();
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;
    if (validation_turned_off())
        return secure_boot_disabled;

    log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
