// Simulated events and console input: timer events, a key queue behind ConIn with its WaitForKey
// event, and a WaitForEvent that never blocks (simulated time passes at once).
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// An event handle is the address of its record. Closed records stay in the list but are passed
// over, so a stale handle is treated like an unknown one.
sim_event *find_event(state &s, EFI_EVENT event)
{
    for (sim_event &e : s.events)
        if (&e == event && !e.closed)
            return &e;
    return nullptr;
}

efi_status create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *event)
{
    if (auto failure = enter(service::CreateEvent))
        return leave(service::CreateEvent, *failure);
    if (!event)
        return leave(service::CreateEvent, EFI_INVALID_PARAMETER);
    state &s = current();
    // The new element's address becomes the caller's handle, so records must not move when later
    // events are added.
    s.events.push_back({});
    s.events.back().type = type;
    *event = &s.events.back();
    return leave(service::CreateEvent, EFI_SUCCESS);
}

efi_status set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
    if (auto failure = enter(service::SetTimer))
        return leave(service::SetTimer, *failure);
    state &s = current();
    sim_event *e = find_event(s, event);
    if (!e || !(e->type & EVT_TIMER) || type > TimerRelative)
        return leave(service::SetTimer, EFI_INVALID_PARAMETER);
    e->delay = type;
    e->trigger_time = trigger_time;
    // Accepted settings are logged, cancellations included; refused ones are not.
    s.timers.push_back({event, type, trigger_time});
    return leave(service::SetTimer, EFI_SUCCESS);
}

efi_status wait_for_event(UINTN number_of_events, EFI_EVENT *events, UINTN *index)
{
    if (auto failure = enter(service::WaitForEvent))
        return leave(service::WaitForEvent, *failure);
    state &s = current();
    if (number_of_events == 0 || !events || !index)
        return leave(service::WaitForEvent, EFI_INVALID_PARAMETER);
    // The handles are checked before any event is looked at, so one bad handle fails the call even
    // if an earlier event is ready.
    for (UINTN i = 0; i < number_of_events; i++)
        if (!find_event(s, events[i]))
            return leave(service::WaitForEvent, EFI_INVALID_PARAMETER);
    // Keys are checked before timers: with a timer at index 0, the key event at index 1 and a key
    // queued, the answer is 1. The key stays queued until read_key_stroke takes it, so another
    // wait reports it again.
    for (UINTN i = 0; i < number_of_events; i++)
        if (find_event(s, events[i])->key_event && !s.keys.empty()) {
            *index = i;
            return leave(service::WaitForEvent, EFI_SUCCESS);
        }
    // An armed timer counts as due whatever its trigger time, and the lowest index wins. A
    // periodic timer stays armed and is reported again by the next wait.
    for (UINTN i = 0; i < number_of_events; i++) {
        sim_event *e = find_event(s, events[i]);
        if ((e->type & EVT_TIMER) && e->delay != TimerCancel) {
            if (e->delay == TimerRelative)
                e->delay = TimerCancel;  // a relative timer fires once
            *index = i;
            return leave(service::WaitForEvent, EFI_SUCCESS);
        }
    }
    // Nothing could ever be signalled: real firmware would hang here.
    return leave(service::WaitForEvent, EFI_UNSUPPORTED);
}

efi_status close_event(EFI_EVENT event)
{
    if (auto failure = enter(service::CloseEvent))
        return leave(service::CloseEvent, *failure);
    sim_event *e = find_event(current(), event);
    // The WaitForKey event belongs to the console input, so a caller cannot close it.
    if (!e || e->key_event)
        return leave(service::CloseEvent, EFI_INVALID_PARAMETER);
    // The record is marked and not erased: find_event then refuses the handle and open_events
    // stops counting it.
    e->closed = true;
    return leave(service::CloseEvent, EFI_SUCCESS);
}

efi_status read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
    if (auto failure = enter(service::ReadKeyStroke))
        return leave(service::ReadKeyStroke, *failure);
    state &s = current();
    if (self != &s.con_in || !key)
        return leave(service::ReadKeyStroke, EFI_INVALID_PARAMETER);
    if (s.keys.empty())
        return leave(service::ReadKeyStroke, EFI_NOT_READY);
    *key = s.keys.front();
    s.keys.pop_front();
    return leave(service::ReadKeyStroke, EFI_SUCCESS);
}

}  // namespace

void install_event_services(state &s)
{
    s.boot.CreateEvent = create_event;
    s.boot.SetTimer = set_timer;
    s.boot.WaitForEvent = wait_for_event;
    s.boot.CloseEvent = close_event;

    // The key event lives in the same list as created events, so wait_for_event finds it in the
    // same way. Its key_event mark ties it to the key queue and keeps it out of open_events.
    s.events.push_back({});
    s.events.back().key_event = true;
    s.con_in.ReadKeyStroke = read_key_stroke;
    s.con_in.WaitForKey = &s.events.back();
    s.system.ConIn = &s.con_in;
    s.system.ConsoleInHandle = &s.con_in;
}

void sim_firmware::queue_key(uint16_t scan_code, char16_t unicode_char)
{
    state_->keys.push_back({scan_code, unicode_char});
}

// Only the system table's pointers are cleared; the con_in object and its event remain, so
// wait_for_key_event still answers.
void sim_firmware::remove_console_input()
{
    state_->system.ConIn = nullptr;
    state_->system.ConsoleInHandle = nullptr;
}

EFI_EVENT sim_firmware::wait_for_key_event() const { return state_->con_in.WaitForKey; }
const std::vector<timer_setting> &sim_firmware::timer_settings() const { return state_->timers; }

unsigned sim_firmware::open_events() const
{
    unsigned open = 0;
    for (const sim_event &e : state_->events)
        open += !e.closed && !e.key_event;
    return open;
}

}  // namespace sim
