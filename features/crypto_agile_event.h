// The byte size of a crypto-agile event-log entry, judged against the log's TCG Spec ID event.
#pragma once

#include <stdint.h>

// 0 when the entry cannot be sized: the TCG Spec ID event is not valid, the entry's digest count
// differs from its algorithm count, a digest algorithm is not listed there, the entry is empty
// (EventType and EventSize both 0), or its size does not fit in 32 bits.
//
// The TCG Spec ID event is the log's first entry; last_entry is where the log's last entry
// begins (nullptr when the log names none). When other entries follow the TCG Spec ID event, it
// must end at or before last_entry: nothing of it is read past there.
uint32_t crypto_agile_event_size(const uint8_t *entry, const uint8_t *spec_id_event, const uint8_t *last_entry);
