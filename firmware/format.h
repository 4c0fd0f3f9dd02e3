// The printf-style text formatter: conversions c d i o p s u x X and %%, lengths h hh l ll.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Stores at most size - 1 bytes and a terminator; returns the low 32 bits of the full length.
int32_t format_text_va(char *buffer, uint64_t size, const char *format, va_list arguments);
int32_t format_text(char *buffer, uint64_t size, const char *format, ...);

// A width or precision at *cursor: a digit run, or '*' taking the next int argument, else 0.
int32_t parse_format_number(const char **cursor, va_list *arguments);
