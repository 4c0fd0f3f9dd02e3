// The SMBIOS platform check that decides whether the runtime services may be virtually mapped.
#include "features/platform_check.h"

#include "features/smbios.h"
#include "firmware/console.h"
#include "firmware/little_endian.h"
#include "firmware/string_routines.h"
#include "options/switches.h"

namespace {

// The identifier's low word is compared under this mask.
constexpr uint32_t PROCESSOR_ID_MASK = 0xFFFF000F;
constexpr uint32_t RECOGNISED_ID_A = 0x0A160001;
constexpr uint32_t RECOGNISED_ID_B = 0x0A160002;

constexpr char ALTRA_VERSION[] = "Ampere(TM) Altra(TM) Processor";
constexpr char EMAG_VERSION[] = "eMAG";

// A record too short to hold the identifier does not pass.
bool recognised_by_identifier(const SMBIOS_PROCESSOR_INFORMATION *processor)
{
    if (!smbios_record_holds(&processor->Hdr, offsetof(SMBIOS_PROCESSOR_INFORMATION, ProcessorId),
                             sizeof processor->ProcessorId))
        return false;
    uint32_t id = read_le32(processor->ProcessorId) & PROCESSOR_ID_MASK;
    return id == RECOGNISED_ID_A || id == RECOGNISED_ID_B;
}

// The version text only has to begin with a recognised name, compared byte for byte.
bool recognised_by_version(const char *version)
{
    return runtime::strncmp(version, ALTRA_VERSION, sizeof ALTRA_VERSION - 1) == 0 ||
           runtime::strncmp(version, EMAG_VERSION, sizeof EMAG_VERSION - 1) == 0;
}

bool processor_recognised(const EFI_SMBIOS_TABLE_HEADER *record)
{
    auto *processor = reinterpret_cast<const SMBIOS_PROCESSOR_INFORMATION *>(record);
    if (recognised_by_identifier(processor))
        return true;
    const char *version = find_smbios_string(record, &processor->ProcessorVersion);
    return version && recognised_by_version(version);
}

}  // namespace

efi_status apply_virtual_map_quirk()
{
    const EFI_SMBIOS_TABLE_HEADER *record = find_smbios_record(SMBIOS_TYPE_PROCESSOR_INFORMATION);
    if (!record || !processor_recognised(record)) {
        no_virtual_map = 1;
        return EFI_SUCCESS;
    }
    log_message(LOG_WARNING "WARNING: Working around broken SetVirtualAddressMap()\n");
    return EFI_SUCCESS;
}
