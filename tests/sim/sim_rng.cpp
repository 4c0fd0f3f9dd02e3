// Simulated random-number protocol: GetRNG hands out queued bytes first, then a fixed
// pseudo-random stream, and records each call.
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

uint8_t next_stream_byte(state &s)
{
    // xorshift64: a fixed sequence, the same in every run.
    s.random_stream ^= s.random_stream << 13;
    s.random_stream ^= s.random_stream >> 7;
    s.random_stream ^= s.random_stream << 17;
    return static_cast<uint8_t>(s.random_stream >> 56);
}

efi_status get_rng(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, UINT8 *value)
{
    if (auto failure = enter(service::GetRNG))
        return leave(service::GetRNG, *failure);
    state &s = current();
    s.rng_log.push_back({algorithm == nullptr, length});
    if (self != &s.rng || !value || length == 0)
        return leave(service::GetRNG, EFI_INVALID_PARAMETER);
    for (UINTN i = 0; i < length; i++) {
        if (!s.random_queue.empty()) {
            value[i] = s.random_queue.front();
            s.random_queue.pop_front();
        } else {
            value[i] = next_stream_byte(s);
        }
    }
    return leave(service::GetRNG, EFI_SUCCESS);
}

}  // namespace

void sim_firmware::install_rng()
{
    state_->rng.GetRNG = get_rng;
    install_protocol(EFI_RNG_PROTOCOL::guid, &state_->rng);
}

void sim_firmware::queue_random_bytes(const std::vector<uint8_t> &bytes)
{
    state_->random_queue.insert(state_->random_queue.end(), bytes.begin(), bytes.end());
}

const std::vector<rng_call> &sim_firmware::rng_calls() const { return state_->rng_log; }

}  // namespace sim
