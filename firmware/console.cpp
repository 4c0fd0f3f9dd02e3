// Console output and levelled messages. Both buffers live in the frame of each call, so messages
// print also when memory is exhausted.
#include "firmware/console.h"

#include <stdarg.h>

#include "firmware/format.h"
#include "firmware/system_table.h"

namespace {

// A chunk holds at most 127 units and its 0; it is sent once 126 units are in, so a CR LF or a
// surrogate pair never straddles two chunks.
constexpr int chunk_units = 128;
constexpr int chunk_flush_at = 126;
constexpr uint64_t message_buffer_size = 256;

constexpr char stub_prefix[] = "EFI stub: ";
constexpr char truncated_notice[] = "[Message truncated]\n";

int leading_ones(uint8_t byte)
{
    int count = 0;
    for (; byte & 0x80; byte = static_cast<uint8_t>(byte << 1))
        ++count;
    return count;
}

// Decodes one well-formed UTF-8 sequence of 2 to 4 bytes at text into *code_point and returns its
// length; 0 when the bytes there form none (a bad lead or continuation byte, a surrogate, a value
// above U+10FFFF or an overlong form). A NUL fails the continuation test, so nothing past the end
// of the text is read.
int decode_utf8(const uint8_t *text, uint32_t *code_point)
{
    const int length = leading_ones(text[0]);
    if (length < 2 || length > 4)
        return 0;
    uint32_t value = text[0] & (0x7Fu >> length);
    for (int i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3Fu);
    }
    const int shortest = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF || shortest != length)
        return 0;
    *code_point = value;
    return length;
}

}  // namespace

void console_write_utf8(const char *text)
{
    CHAR16 chunk[chunk_units] = {};
    int units = 0;
    const uint8_t *cursor = reinterpret_cast<const uint8_t *>(text);

    while (*cursor) {
        uint32_t code_point = 0;
        if (*cursor < 0x80) {
            if (*cursor == '\n')
                chunk[units++] = u'\r';
            chunk[units++] = *cursor++;
        } else if (const int length = decode_utf8(cursor, &code_point)) {
            cursor += length;
            if (code_point < 0x10000) {
                chunk[units++] = static_cast<CHAR16>(code_point);
            } else {
                chunk[units++] = static_cast<CHAR16>(0xD7C0 + (code_point >> 10));
                chunk[units++] = static_cast<CHAR16>(0xDC00 | (code_point & 0x3FF));
            }
        } else {
            // Not a valid sequence: the lead byte shows as the character of the same value, and
            // the bytes behind it are read afresh.
            chunk[units++] = *cursor++;
        }

        if (units >= chunk_flush_at || !*cursor) {
            chunk[units] = 0;
            (void)console_write_utf16(chunk);  // a console failure is ignored
            units = 0;
        }
    }
}

// ConOut is read from the system table on every call; nothing keeps a copy of it.
efi_status console_write_utf16(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = system_table->ConOut;
    return con_out->OutputString(con_out, text);
}

int32_t log_message(const char *format, ...)
{
    // The level mark: 0x01 and '0'-'7' give a level; 0x01 'c' is a continuation without one.
    const bool marked = format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c');
    const int32_t level = marked && format[1] != 'c' ? format[1] - '0' : -1;
    if (level >= message_threshold)
        return 0;

    char buffer[message_buffer_size] = {};
    if (level >= 0)
        console_write_utf8(stub_prefix);

    va_list arguments;
    va_start(arguments, format);
    const int32_t length = format_text_va(buffer, message_buffer_size, marked ? format + 2 : format, arguments);
    va_end(arguments);

    console_write_utf8(buffer);
    if (static_cast<uint32_t>(length) >= message_buffer_size) {
        console_write_utf8(truncated_notice);
        return -1;
    }
    return length;
}
