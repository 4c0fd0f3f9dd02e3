// The graphics request: what a "video=efifb:" option asks of the graphics setup.
#pragma once

#include <stdint.h>

enum efifb_request_kind : uint32_t {
    EFIFB_NONE = 0,
    EFIFB_MODE = 1,        // a mode number
    EFIFB_RESOLUTION = 2,  // width, height, and optionally format or depth
    EFIFB_AUTO = 3,        // the largest mode
    EFIFB_LIST = 4,        // show the modes
};

// Pixel format "any"; otherwise the firmware's own pixel-format numbers.
constexpr int32_t EFIFB_ANY_FORMAT = -1;

struct efifb_request_record {
    uint32_t kind;
    union {
        uint32_t mode;   // kind EFIFB_MODE
        uint32_t width;  // kind EFIFB_RESOLUTION
    };
    uint32_t height;
    int32_t format;
    uint8_t bits_per_pixel;  // 0: any
};

// All zero at load and never reset; only parse_efifb_option writes it.
extern efifb_request_record efifb_request;

// Applies the comma list behind "efifb:"; items it does not accept are skipped.
void parse_efifb_option(const char *text);
