// Waiting for a key stroke, ended by a relative timer.
#include "firmware/key_wait.h"

#include "firmware/system_table.h"

namespace {

// The timer event is closed on every path once it exists.
class timer_event {
public:
    timer_event() = default;
    timer_event(const timer_event &) = delete;
    timer_event &operator=(const timer_event &) = delete;
    ~timer_event()
    {
        if (event_)
            (void)boot_services()->CloseEvent(event_);
    }

    efi_status create()
    {
        EFI_EVENT event = nullptr;
        efi_status status = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event);
        // Stored only on success, so the destructor never closes an event that was not created.
        if (status.ok())
            event_ = event;
        return status;
    }
    EFI_EVENT get() const { return event_; }

private:
    EFI_EVENT event_ = nullptr;
};

// Must match the place of WaitForKey in the events array, because WaitForEvent reports the
// signalled event by its index.
constexpr UINTN key_event_index = 0;

}  // namespace

// Returns EFI_TIMEOUT, with *key untouched, when the timer ends the wait, and EFI_UNSUPPORTED
// without a console input. A timeout of 5,000,000 microseconds becomes 50,000,000 timer units.
efi_status wait_for_key_or_timeout(uint64_t timeout_microseconds, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = system_table->ConIn;
    if (!input)
        return EFI_UNSUPPORTED;

    timer_event timer;
    efi_status status = timer.create();
    if (status.failed())
        return status;

    // The trigger time counts 100 ns units.
    status = boot_services()->SetTimer(timer.get(), TimerRelative, timeout_microseconds * 10);
    if (status.failed())
        return status;

    // WaitForEvent checks the events in array order, so a key already pending wins over a timer
    // that has expired too.
    EFI_EVENT events[2] = {input->WaitForKey, timer.get()};
    UINTN index = 0;
    status = boot_services()->WaitForEvent(2, events, &index);
    if (status.failed())
        return status;

    if (index != key_event_index)
        return EFI_TIMEOUT;
    return input->ReadKeyStroke(input, key);
}
