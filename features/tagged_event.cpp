// The tagged events measured into PCR 9, and the event buffer each becomes.
#include "features/tagged_event.h"

#include "firmware/memory.h"
#include "uefi/tcg.h"

// Rows stand in the order of the TAGGED_EVENT_ indexes. The writer lays one out as header, tag and
// text in a buffer the caller has sized with tagged_event_size: 26 + 13 = 39 bytes for row 0.
const tagged_event_record tagged_event_table[2] = {
    {MEASUREMENT_PCR, 0x8F3B22EC, 13, "Quarn initrd"},
    {MEASUREMENT_PCR, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

void write_tagged_event(uint8_t *event, const tagged_event_record &record, uint32_t register_index)
{
    EFI_TCG2_EVENT head = {};
    head.Size = tagged_event_size(record);
    head.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    head.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    head.Header.PCRIndex = register_index;
    head.Header.EventType = EV_EVENT_TAG;
    TCG_PCClientTaggedEvent tag = {};
    tag.taggedEventID = record.tag_id;
    tag.taggedEventDataSize = record.text_length;

    // The three copies lie back to back: header at 0, tag at 18, text with its NUL at 26.
    fw_memmove(event, &head, sizeof head);
    fw_memmove(event + sizeof head, &tag, sizeof tag);
    fw_memmove(event + sizeof head + sizeof tag, record.text, record.text_length);
}
