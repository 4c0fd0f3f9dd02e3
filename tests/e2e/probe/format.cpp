/*
 * Turns a format string with its arguments, or raw bytes, into text sent straight to the UART,
 * with no line buffer. print_formatted walks the format and passes each argument to put_arg, which
 * picks text, hexadecimal or decimal. The byte printers take no format and share only the digit
 * table.
 */
#include "format.h"

#include "uart.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void put_hex(uint64_t value)
{
    char digits[16];
    int n = 0;
    // Digits come out lowest first and are sent in reverse; the do loop makes zero print as "0".
    do {
        digits[n++] = HEX_DIGITS[value & 0xF];
        value >>= 4;
    } while (value);
    while (n)
        uart_put(digits[--n]);
}

void put_decimal(uint64_t value)
{
    // The largest 64-bit value has 20 decimal digits.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        uart_put(digits[--n]);
}

void put_arg(char conversion, const format_arg &arg)
{
    // The argument's kind outranks the letter, so a text given to "%x" still prints as text.
    if (arg.kind == format_arg::text) {
        uart_write(arg.string ? arg.string : "(null)");
        return;
    }
    if (conversion == 'x')
        put_hex(arg.value);
    else
        put_decimal(arg.value);
}

}  // namespace

void print_formatted(const char *format, const format_arg *args, int count)
{
    int next = 0;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            uart_put(*p);
            continue;
        }
        const char conversion = *++p;
        if (conversion == '\0')
            return;
        if (conversion == '%') {
            uart_put('%');
            continue;
        }
        // A conversion without an argument left prints nothing.
        if (next < count)
            put_arg(conversion, args[next++]);
    }
}

void print_escaped(const uint8_t *bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        // The backslash is escaped too, so a literal "\x0a" can't pass for an escaped newline.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            uart_put(static_cast<char>(b));
            continue;
        }
        uart_put('\\');
        uart_put('x');
        uart_put(HEX_DIGITS[b >> 4]);
        uart_put(HEX_DIGITS[b & 0xF]);
    }
}

void print_hex_bytes(const uint8_t *bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        uart_put(HEX_DIGITS[bytes[i] >> 4]);
        uart_put(HEX_DIGITS[bytes[i] & 0xF]);
    }
}
