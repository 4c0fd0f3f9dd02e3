// UTF-16 surrogate units: a high one opens a pair, a low one closes it.
#pragma once

#include "uefi/types.h"

constexpr bool is_high_surrogate(CHAR16 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(CHAR16 unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
