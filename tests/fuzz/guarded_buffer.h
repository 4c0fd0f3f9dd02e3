// A buffer whose end touches an inaccessible page. An input copied to its end is exactly sized
// also for code that AddressSanitizer does not see (the system's libfdt): a read past the input
// faults, and libFuzzer keeps the input. The copy starts 8-byte aligned, as libfdt requires of a
// tree: up to 7 bytes between its end and the page are poisoned for AddressSanitizer instead.
#pragma once

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_check.h"

namespace fuzz {

class guarded_buffer {
public:
    explicit guarded_buffer(size_t capacity)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t usable = (capacity + page - 1) / page * page;
        void *mapped = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(mapped != MAP_FAILED);
        end_ = static_cast<uint8_t *>(mapped) + usable;
        check(mprotect(end_, page, PROT_NONE) == 0);
        capacity_ = usable;
    }

    // The copy, aligned, which ends where the inaccessible page or the poisoned bytes begin.
    uint8_t *place(const uint8_t *data, size_t size)
    {
        const size_t aligned = (size + alignment - 1) / alignment * alignment;
        check(aligned <= capacity_);
        uint8_t *start = end_ - aligned;
        ASAN_UNPOISON_MEMORY_REGION(end_ - alignment, alignment);
        std::memcpy(start, data, size);
        ASAN_POISON_MEMORY_REGION(start + size, aligned - size);
        return start;
    }

private:
    static constexpr size_t alignment = 8;

    uint8_t *end_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace fuzz
