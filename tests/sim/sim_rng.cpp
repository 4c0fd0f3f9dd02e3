// Simulated random-number protocol: GetRNG hands out queued bytes first, then a fixed
// pseudo-random stream, and records each call. Algorithms can be refused one by one.
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// The state must not become zero, because the shifts would then yield zero for ever. It starts
// from a non-zero constant, and no step turns a non-zero state into zero.
uint8_t next_stream_byte(state &s)
{
    // xorshift64: a fixed sequence, the same in every run.
    s.random_stream ^= s.random_stream << 13;
    s.random_stream ^= s.random_stream >> 7;
    s.random_stream ^= s.random_stream << 17;
    return static_cast<uint8_t>(s.random_stream >> 56);
}

rng_algorithm algorithm_of(const EFI_GUID *algorithm)
{
    if (!algorithm)
        return rng_algorithm::default_;
    return guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW) ? rng_algorithm::raw : rng_algorithm::other;
}

efi_status get_rng(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, UINT8 *value)
{
    if (auto failure = enter(service::GetRNG))
        return leave(service::GetRNG, *failure);
    state &s = current();
    // Logged ahead of the argument and refusal checks, so rejected calls show up too, but not
    // those ended by an injected failure.
    s.rng_log.push_back({algorithm == nullptr, length, algorithm_of(algorithm)});
    if (self != &s.rng || !value || length == 0)
        return leave(service::GetRNG, EFI_INVALID_PARAMETER);
    // A refused call returns before it takes anything from the queue or the stream.
    if (auto refusal = s.rng_refusals.find(algorithm_of(algorithm)); refusal != s.rng_refusals.end())
        return leave(service::GetRNG, refusal->second);
    for (UINTN i = 0; i < length; i++) {
        // One call may draw on both sources: with three bytes queued, a request for five gets
        // those three and then two from the stream.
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

// Refusing the same algorithm again replaces its status. A null algorithm counts as default_, so
// refusing raw alone leaves such calls working.
void sim_firmware::refuse_rng_algorithm(rng_algorithm algorithm, EFI_STATUS status)
{
    state_->rng_refusals[algorithm] = status;
}

}  // namespace sim
