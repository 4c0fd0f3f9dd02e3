// The image builder's one error type: a refusal with a one-line message for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace mkimage {

struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace mkimage
