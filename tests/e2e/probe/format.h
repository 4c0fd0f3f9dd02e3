// A tiny type-safe formatter: "%s" takes a text, "%x" and "%u" an integer (hexadecimal without
// prefix, decimal), "%%" is a percent sign. Arguments are taken in order.
#pragma once

#include <stdint.h>

struct format_arg {
    enum kind_t : uint8_t { integer, text } kind;
    uint64_t value;
    const char *string;

    format_arg(const char *s) : kind(text), value(0), string(s) {}
    format_arg(uint64_t v) : kind(integer), value(v), string(nullptr) {}
    format_arg(uint32_t v) : format_arg(static_cast<uint64_t>(v)) {}
    format_arg(int v) : format_arg(static_cast<uint64_t>(static_cast<int64_t>(v))) {}
    format_arg(int64_t v) : format_arg(static_cast<uint64_t>(v)) {}
};

void print_formatted(const char *format, const format_arg *args, int count);

template <typename... Args>
void print(const char *format, Args... args)
{
    const format_arg list[] = {format_arg(args)..., format_arg("")};
    print_formatted(format, list, static_cast<int>(sizeof...(Args)));
}

// Bytes as text, with anything outside printable ASCII shown as \xNN, so a report line stays one
// line whatever the tree holds.
void print_escaped(const uint8_t *bytes, uint32_t length);

// Bytes as two lower-case hexadecimal digits each, without separators.
void print_hex_bytes(const uint8_t *bytes, uint32_t length);
