// The tagged events measured into PCR 9, and the event buffer each becomes.
#pragma once

#include <stdint.h>

// One row of the tagged-event table, selected by the event index.
struct tagged_event_record {
    uint32_t pcr_index;
    uint32_t tag_id;
    uint32_t text_length;  // bytes of text in the event, its NUL included
    char text[52];
};

constexpr uint32_t TAGGED_EVENT_INITRD = 0;
constexpr uint32_t TAGGED_EVENT_LOAD_OPTIONS = 1;
extern const tagged_event_record tagged_event_table[2];

// The PCR every measurement extends.
constexpr uint32_t MEASUREMENT_PCR = 9;

// Event Size (4), the 14-byte header, then taggedEventID and taggedEventDataSize.
constexpr uint32_t TAGGED_EVENT_FIXED_SIZE = 26;

inline uint32_t tagged_event_size(const tagged_event_record &record)
{
    return TAGGED_EVENT_FIXED_SIZE + record.text_length;
}

// Writes the whole event (tagged_event_size bytes) for the record, with register_index in the
// header's PCR field.
void write_tagged_event(uint8_t *event, const tagged_event_record &record, uint32_t register_index);
