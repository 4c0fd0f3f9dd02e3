// The one global through which every firmware call runs.
#include "firmware/system_table.h"

EFI_SYSTEM_TABLE *system_table = nullptr;
