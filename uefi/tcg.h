// The TPM measurement protocol, the confidential-computing measurement protocol, the events
// handed to them and the event-log layouts read back, written from their field lists.
#pragma once

#include "uefi/types.h"

// Event-log formats GetEventLog is asked for.
using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
using EFI_CC_EVENT_LOG_FORMAT = UINT32;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 2;

// Event types.
constexpr UINT32 EV_NO_ACTION = 3;
constexpr UINT32 EV_EVENT_TAG = 6;

// The fixed part of a measured event; the event data follows at offset 18. Packed: the
// 32-bit fields at offsets 10 and 14 are unaligned.
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;  // 14: the header without Size
    UINT16 HeaderVersion;  // 1
    UINT32 PCRIndex;
    UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct [[gnu::packed]] EFI_TCG2_EVENT {
    UINT32 Size;  // the whole event, its data included
    EFI_TCG2_EVENT_HEADER Header;
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// The confidential-computing event: the TPM event's layout with a measurement-register index.
struct [[gnu::packed]] EFI_CC_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 MrIndex;
    UINT32 EventType;
};
struct [[gnu::packed]] EFI_CC_EVENT {
    UINT32 Size;
    EFI_CC_EVENT_HEADER Header;
};
static_assert(sizeof(EFI_CC_EVENT) == sizeof(EFI_TCG2_EVENT));
static_assert(offsetof(EFI_CC_EVENT, Header) + offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 10);

// The data of a tagged event (TCG_PCClientTaggedEvent); the tag's bytes follow at offset 8.
struct [[gnu::packed]] TCG_PCClientTaggedEvent {
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

struct EFI_TCG2_PROTOCOL {
    static constexpr EFI_GUID guid = {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
    void *GetCapability;
    efi_status (*GetEventLog)(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                              BOOLEAN *truncated);
    efi_status (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 data_length, EFI_TCG2_EVENT *event);
    void *SubmitCommand;
    void *GetActivePcrBanks;
    void *SetActivePcrBanks;
    void *GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);

struct EFI_CC_MEASUREMENT_PROTOCOL {
    static constexpr EFI_GUID guid = {0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
    void *GetCapability;
    efi_status (*GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                              BOOLEAN *truncated);
    efi_status (*HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 data_length, EFI_CC_EVENT *event);
    efi_status (*MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr_index, UINT32 *mr_index);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);

// Tables of the events logged after GetEventLog was first called; crypto-agile entries packed
// one after another behind this header.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
using EFI_CC_FINAL_EVENTS_TABLE = EFI_TCG2_FINAL_EVENTS_TABLE;

constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// Log entries, as byte offsets (their fields are unaligned in a log).
// TCG 1.2 entry (TCG_PCR_EVENT): PCRIndex, EventType, a 20-byte digest, EventSize, the data.
constexpr uint64_t TCG_PCR_EVENT_PCR_INDEX = 0;
constexpr uint64_t TCG_PCR_EVENT_TYPE = 4;
constexpr uint64_t TCG_PCR_EVENT_DIGEST = 8;
constexpr uint64_t TCG_PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint64_t TCG_PCR_EVENT_SIZE = 28;
constexpr uint64_t TCG_PCR_EVENT_DATA = 32;
// Crypto-agile entry (TCG_PCR_EVENT2): PCRIndex, EventType, digest count, then the digests, each
// an algorithm identifier and its digest bytes, then EventSize and the data.
constexpr uint64_t TCG_PCR_EVENT2_PCR_INDEX = 0;
constexpr uint64_t TCG_PCR_EVENT2_TYPE = 4;
constexpr uint64_t TCG_PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint64_t TCG_PCR_EVENT2_DIGESTS = 12;
// TCG Spec ID event data (TCG_EfiSpecIDEventStruct), from the data of the log's first entry: the
// signature, then numberOfAlgorithms at 24 and its {algorithmId, digestSize} pairs at 28.
constexpr uint64_t TCG_SPEC_ID_SIGNATURE = 0;
constexpr uint64_t TCG_SPEC_ID_SIGNATURE_SIZE = 16;
constexpr uint64_t TCG_SPEC_ID_NUMBER_OF_ALGORITHMS = 24;
constexpr uint64_t TCG_SPEC_ID_ALGORITHMS = 28;
constexpr char TCG_SPEC_ID_EVENT03_SIGNATURE[TCG_SPEC_ID_SIGNATURE_SIZE] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', '\0'};
