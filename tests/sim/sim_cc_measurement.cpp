// Simulated confidential-computing measurement protocol: the crypto-agile log only, and PCRs
// mapped to measurement registers as a trust-domain guest maps them.
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// PCR 0 -> 1, 1 and 7 -> 2, 2 to 6 -> 3, 8 to 15 -> 4; others have no register.
bool register_for_pcr(uint32_t pcr, uint32_t *mr_index)
{
    // The order of the tests matters: PCR 7 is taken before the ranges, or it would fall into the
    // last one and get register 4 instead of 2.
    if (pcr == 0)
        *mr_index = 1;
    else if (pcr == 1 || pcr == 7)
        *mr_index = 2;
    else if (pcr <= 6)
        *mr_index = 3;
    else if (pcr <= 15)
        *mr_index = 4;
    else
        return false;
    return true;
}

efi_status cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr_index, UINT32 *mr_index)
{
    // The PCR asked for is logged on the failing path too, so the log also holds calls that were
    // made to fail.
    if (auto failure = enter(service::MapPcrToMrIndex)) {
        current().mr_index_log.push_back(pcr_index);
        return leave(service::MapPcrToMrIndex, *failure);
    }
    state &s = current();
    s.mr_index_log.push_back(pcr_index);
    // register_for_pcr runs last, so the output is written only after both pointers have been
    // checked. A PCR without a register, such as 16, leaves *mr_index untouched.
    if (self != &s.cc || !mr_index || !register_for_pcr(pcr_index, mr_index))
        return leave(service::MapPcrToMrIndex, EFI_INVALID_PARAMETER);
    return leave(service::MapPcrToMrIndex, EFI_SUCCESS);
}

efi_status cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
                            EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
    // answer_event_log is not reached on this path, so the query is logged here together with the
    // status it was given.
    if (auto failure = enter(service::GetEventLog)) {
        current().event_log_log.push_back({measurement_protocol::cc, format, *failure});
        return leave(service::GetEventLog, *failure);
    }
    if (self != &current().cc)
        return leave(service::GetEventLog, EFI_INVALID_PARAMETER);
    return leave(service::GetEventLog,
                 answer_event_log(measurement_protocol::cc, format, location, last_entry, truncated));
}

efi_status cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                    UINT64 length, EFI_CC_EVENT *event)
{
    // The event is recorded even when the call is made to fail; the result of recording it is
    // dropped and the caller gets the injected status.
    if (auto failure = enter(service::HashLogExtendEvent)) {
        (void)record_measurement(measurement_protocol::cc, flags, data, length, event);
        return leave(service::HashLogExtendEvent, *failure);
    }
    if (self != &current().cc)
        return leave(service::HashLogExtendEvent, EFI_INVALID_PARAMETER);
    return leave(service::HashLogExtendEvent, record_measurement(measurement_protocol::cc, flags, data, length, event));
}

}  // namespace

// The handlers compare self with the address of the current state's cc member, so a call made with
// a copy of the protocol structure is refused.
void install_cc_measurement_services(state &s)
{
    s.cc.GetEventLog = cc_get_event_log;
    s.cc.HashLogExtendEvent = cc_hash_log_extend_event;
    s.cc.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
}

}  // namespace sim
