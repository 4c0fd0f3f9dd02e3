// Character classes of the command-line code, white space and number parsing.
#pragma once

#include <stdint.h>

enum char_class : uint8_t {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_SPACE = 0x20,
    CHAR_HEX_LETTER = 0x40,
    CHAR_HARD_SPACE = 0x80,
};

extern const uint8_t char_class_table[256];

// Command-line white space: TAB, LF, VT, FF, CR and space; nothing at or above 0x80.
bool is_command_line_space(uint32_t c);

const char *skip_white_space(const char *text);
uint64_t parse_unsigned(const char *text, const char **end, int32_t base);
int64_t parse_signed(const char *text, const char **end, int32_t base);
int32_t parse_list_integer(const char **cursor, int32_t *value);
const char *parse_integer_list(const char *text, int32_t count, int32_t *array);
uint64_t parse_size_with_suffix(const char *text, const char **end);
