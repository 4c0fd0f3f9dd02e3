// The system table, boot services, runtime services and configuration tables.
#pragma once

#include "uefi/console.h"
#include "uefi/types.h"

// How SetTimer reads its trigger time: as a repeating period, as a single delay from now, or not
// at all when cancelling.
enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

// An event must be created with this bit before SetTimer accepts it.
constexpr UINT32 EVT_TIMER = 0x80000000;

// Chooses which of LocateHandleBuffer's arguments count: ByProtocol uses protocol,
// ByRegisterNotify uses search_key, AllHandles uses neither.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void *context);

// The firmware's function table, called by position, so unused services stay as void *
// placeholders. None of it may be called once ExitBootServices has succeeded.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *RaiseTPL;
    void *RestoreTPL;
    // Pages are 4 KiB. *memory is read as well as written: for some allocation types it carries
    // the address limit or the exact address wanted.
    efi_status (*AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory);
    efi_status (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // When the buffer is too small, *map_size receives the size needed. Step through the map by
    // *descriptor_size, which may be larger than sizeof(EFI_MEMORY_DESCRIPTOR).
    efi_status (*GetMemoryMap)(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                               UINTN *descriptor_size, UINT32 *descriptor_version);
    efi_status (*AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
    efi_status (*FreePool)(void *buffer);
    efi_status (*CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                              void *notify_context, EFI_EVENT *event);
    // trigger_time is in units of 100 ns, so one second is 10,000,000.
    efi_status (*SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
    // *index receives the position in events of the one that was signalled.
    efi_status (*WaitForEvent)(UINTN number_of_events, EFI_EVENT *events, UINTN *index);
    void *SignalEvent;
    efi_status (*CloseEvent)(EFI_EVENT event);
    void *CheckEvent;
    void *InstallProtocolInterface;
    void *ReinstallProtocolInterface;
    void *UninstallProtocolInterface;
    efi_status (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
    void *Reserved;
    void *RegisterProtocolNotify;
    void *LocateHandle;
    // On success *device_path is moved on to the part of the path that the found device does not
    // cover.
    efi_status (*LocateDevicePath)(const EFI_GUID *protocol, void **device_path, EFI_HANDLE *device);
    // The firmware keeps the pointer rather than a copy, so the table's memory must outlive the
    // boot services. A NULL table removes the entry.
    efi_status (*InstallConfigurationTable)(const EFI_GUID *guid, void *table);
    void *LoadImage;
    void *StartImage;
    void *Exit;
    void *UnloadImage;
    // map_key must come from the latest GetMemoryMap. An allocation in between can change the map
    // and make the key stale; the call then fails and the map has to be fetched again.
    efi_status (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
    void *GetNextMonotonicCount;
    // In microseconds, unlike SetTimer's 100 ns units.
    efi_status (*Stall)(UINTN microseconds);
    void *SetWatchdogTimer;
    void *ConnectController;
    // A NULL driver disconnects all drivers from the controller, and a NULL child all of its
    // children.
    efi_status (*DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
    void *OpenProtocol;
    void *CloseProtocol;
    void *OpenProtocolInformation;
    void *ProtocolsPerHandle;
    // *buffer is a pool allocation that the caller releases with FreePool.
    efi_status (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                     void *search_key, UINTN *handle_count, EFI_HANDLE **buffer);
    // Returns the first matching instance, so it suits protocols of which one is enough.
    efi_status (*LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
    void *InstallMultipleProtocolInterfaces;
    void *UninstallMultipleProtocolInterfaces;
    void *CalculateCrc32;
    void (*CopyMem)(void *destination, const void *source, UINTN length);
    void (*SetMem)(void *buffer, UINTN size, UINT8 value);
    void *CreateEventEx;
};
// The checks pin entries spread along the table, so a slot lost or added before one of them stops
// the build. The 24-byte header and two pointers put AllocatePages at 0x28.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xE8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// Unlike the boot services, these remain callable after ExitBootServices, as far as the firmware
// supports them.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *GetTime;
    void *SetTime;
    void *GetWakeupTime;
    void *SetWakeupTime;
    // Valid only after ExitBootServices, and only once per boot; virtual_map holds the runtime
    // regions with their new virtual addresses filled in.
    efi_status (*SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                       UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *virtual_map);
    void *ConvertPointer;
    // *data_size is the buffer's size on entry and the variable's size on return, also when the
    // buffer proves too small.
    efi_status (*GetVariable)(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                              UINTN *data_size, void *data);
    void *GetNextVariableName;
    // A data_size of 0 deletes the variable, unless the attributes ask for an append.
    efi_status (*SetVariable)(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                              UINTN data_size, const void *data);
    void *GetNextHighMonotonicCount;
    void *ResetSystem;
    void *UpdateCapsule;
    void *QueryCapsuleCapabilities;
    void *QueryVariableInfo;
};
// 24 bytes of header and four 8-byte entries make 0x38.
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

// One entry of the system table's array, matched by GUID; the GUID decides how VendorTable is to
// be read.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// The root from which the console, both service tables and the configuration tables are reached.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    // Padding after these 4 bytes puts ConsoleInHandle at 0x28 and so ConIn at 0x30.
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    // The number of elements in ConfigurationTable. InstallConfigurationTable can change both
    // fields, so read them afresh after a call.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);
