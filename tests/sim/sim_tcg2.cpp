// Simulated TPM measurement protocol, and what both measurement protocols share: the record of
// HashLogExtendEvent calls, the event logs GetEventLog serves and the final-events tables.
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

const EFI_GUID &final_events_guid(measurement_protocol which)
{
    return which == measurement_protocol::tpm ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID : EFI_CC_FINAL_EVENTS_TABLE_GUID;
}

efi_status tpm_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                             EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
    // A call that fails here is logged with its status before the arguments are looked at, so null
    // output pointers do no harm on this path.
    if (auto failure = enter(service::GetEventLog)) {
        current().event_log_log.push_back({measurement_protocol::tpm, format, *failure});
        return leave(service::GetEventLog, *failure);
    }
    if (self != &current().tpm)
        return leave(service::GetEventLog, EFI_INVALID_PARAMETER);
    return leave(service::GetEventLog, answer_event_log(measurement_protocol::tpm, format, location, last_entry,
                                                        truncated));
}

efi_status tpm_hash_log_extend_event(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 length, EFI_TCG2_EVENT *event)
{
    // The event is recorded even when the call is made to fail, so measurement_calls() shows what
    // the caller tried to measure. The recorder's own status is dropped in favour of the one from
    // enter().
    if (auto failure = enter(service::HashLogExtendEvent)) {
        (void)record_measurement(measurement_protocol::tpm, flags, data, length, event);
        return leave(service::HashLogExtendEvent, *failure);
    }
    if (self != &current().tpm)
        return leave(service::HashLogExtendEvent, EFI_INVALID_PARAMETER);
    return leave(service::HashLogExtendEvent, record_measurement(measurement_protocol::tpm, flags, data, length, event));
}

}  // namespace

// Only the leading 32-bit size of the event is interpreted, so both protocols can pass their own
// event type. The size counts from the start of the event: with 30, the record keeps 30 bytes, the
// size field's four among them, and the caller must have that many readable.
EFI_STATUS record_measurement(measurement_protocol which, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                              const void *event)
{
    state &s = current();
    measurement_call call{which, flags, data, length, {}};
    if (!event) {
        s.measurements.push_back(call);
        return EFI_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    std::memcpy(&size, event, sizeof size);
    auto *bytes = static_cast<const uint8_t *>(event);
    call.event.assign(bytes, bytes + size);
    // Recording comes before the length check, so an event too short for EFI_TCG2_EVENT is refused
    // but still appears in the record.
    s.measurements.push_back(call);
    if (size < sizeof(EFI_TCG2_EVENT))
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

EFI_STATUS answer_event_log(measurement_protocol which, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                            EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
    state &s = current();
    auto found = s.event_logs.find({which, format});
    // This status stands when an output pointer is null or no log was set for the protocol and
    // format. A log that was set brings its own status, and the outputs are written only on
    // EFI_SUCCESS.
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    if (!location || !last_entry || !truncated) {
        // refused below
    } else if (found != s.event_logs.end()) {
        const event_log &log = *found->second;
        status = log.status;
        if (status == EFI_SUCCESS) {
            // last_entry is an offset into the stored bytes: with these at 0x10000 and an offset
            // of 0x40 the caller gets 0x10040, and with none set it gets 0. location_zero clears
            // the location but not the last entry.
            auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(log.bytes.data());
            *location = log.location_zero ? 0 : base;
            *last_entry = log.last_entry ? base + *log.last_entry : 0;
            *truncated = log.truncated;
        }
    }
    s.event_log_log.push_back({which, format, status});
    return status;
}

void sim_firmware::install_measurement_protocol(measurement_protocol which)
{
    if (which == measurement_protocol::tpm) {
        state_->tpm.GetEventLog = tpm_get_event_log;
        state_->tpm.HashLogExtendEvent = tpm_hash_log_extend_event;
        install_protocol(EFI_TCG2_PROTOCOL::guid, &state_->tpm);
    } else {
        install_cc_measurement_services(*state_);
        install_protocol(EFI_CC_MEASUREMENT_PROTOCOL::guid, &state_->cc);
    }
}

void sim_firmware::set_event_log(measurement_protocol which, uint32_t format, const event_log &log)
{
    // Setting a log again for the same protocol and format destroys the earlier copy, so addresses
    // already handed out for it stop being valid.
    state_->event_logs[{which, format}] = std::make_unique<event_log>(log);
}

EFI_PHYSICAL_ADDRESS sim_firmware::event_log_location(measurement_protocol which, uint32_t format) const
{
    auto found = state_->event_logs.find({which, format});
    return found == state_->event_logs.end() ? 0 : reinterpret_cast<EFI_PHYSICAL_ADDRESS>(found->second->bytes.data());
}

void sim_firmware::set_final_events(measurement_protocol which, uint64_t number_of_events,
                                    const std::vector<uint8_t> &entries)
{
    // The installed table is a bare pointer into this vector, so the bytes must live in the state
    // and not in a local.
    std::vector<uint8_t> &table = state_->final_events[which];
    EFI_TCG2_FINAL_EVENTS_TABLE header{1, number_of_events};
    table.resize(sizeof header);
    std::memcpy(table.data(), &header, sizeof header);
    table.insert(table.end(), entries.begin(), entries.end());
    // The address is taken after the insert, which may move the vector's storage.
    install_config_table(final_events_guid(which), table.data());
}

const std::vector<measurement_call> &sim_firmware::measurement_calls() const { return state_->measurements; }
const std::vector<event_log_request> &sim_firmware::event_log_requests() const { return state_->event_log_log; }
const std::vector<uint32_t> &sim_firmware::mr_index_requests() const { return state_->mr_index_log; }

}  // namespace sim
