// Reads a fuzz input as little-endian fields, front to back; bytes past its end read as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class input_reader {
public:
    input_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint64_t read(unsigned count)
    {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; i++)
            value |= uint64_t{next()} << (8 * i);
        return value;
    }

    // The next count bytes, or as many as are left.
    std::vector<uint8_t> take(uint64_t count)
    {
        size_t taken = count < size_ - at_ ? static_cast<size_t>(count) : size_ - at_;
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return out;
    }

    std::vector<uint8_t> rest() { return take(size_ - at_); }

private:
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
