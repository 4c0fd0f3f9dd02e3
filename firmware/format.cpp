// The printf-style text formatter. One pass over the format: every byte of the complete output is
// counted, only what fits is stored, and the stored text is always terminated. It keeps no state,
// allocates nothing and calls no firmware service, so it works also once boot services are gone.
#include "firmware/format.h"
#include "firmware/utf16.h"

namespace {

// Upper-case digits; setting bit 0x20 of a byte gives the lower-case letters and keeps '0'-'9'.
constexpr char digit_table[17] = "0123456789ABCDEF";
constexpr char null_text[7] = "(null)";
constexpr char empty_text[1] = "";

// The most bytes a text conversion produces, whatever its precision.
constexpr uint32_t text_limit_max = 0x7FFFFFFF;
constexpr int32_t no_precision = -1;

namespace flag {
constexpr uint8_t zero_pad = 0x01;
constexpr uint8_t is_signed = 0x02;
constexpr uint8_t plus = 0x04;
constexpr uint8_t space = 0x08;
constexpr uint8_t left = 0x10;
constexpr uint8_t lower_case = 0x20;
constexpr uint8_t alternate = 0x40;
constexpr uint8_t wide = 0x80;
}  // namespace flag

enum class length_modifier : uint8_t { none, h, hh, l, ll };

// The state of one conversion directive, set up afresh for each.
struct conversion_state {
    uint8_t flags = 0;
    int64_t width = 0;  // 64 bits, so that the magnitude of a width of -2^31 is representable
    int32_t precision = no_precision;
    length_modifier length = length_modifier::none;
};

// 22 bytes hold the 22 octal digits of the largest 64-bit value; the one byte of c and the
// one-unit text of lc are built here too.
union digit_scratch {
    char digits[22];
    char16_t unit_text[2];
};
constexpr int scratch_size = sizeof(digit_scratch::digits);

// The caller's buffer and the count of the complete output.
struct output {
    char *buffer;
    uint64_t size;
    uint64_t count;

    void put(char byte)
    {
        if (count < size)
            buffer[count] = byte;
        ++count;
    }

    // Stores what fits and counts the rest in one step, so a wide field past the end costs nothing.
    void put_repeated(char byte, int64_t times)
    {
        for (; times > 0 && count < size; --times)
            buffer[count++] = byte;
        if (times > 0)
            count += static_cast<uint64_t>(times);
    }

    // A multi-byte character is stored only whole and with room left for the terminator; where
    // it does not fit, a 0 marks where it would have begun and nothing more is stored after it.
    void put_multibyte(const char *bytes, uint32_t length)
    {
        const uint64_t start = count;
        if (start < size)
            buffer[start] = 0;
        count = start + length;
        if (count < size)
            for (uint32_t i = 0; i < length; ++i)
                buffer[start + i] = bytes[i];
    }

    void terminate()
    {
        if (size != 0)
            buffer[count < size - 1 ? count : size - 1] = 0;
    }
};

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// --- The parts of a conversion directive, in the order they stand in the format ---

uint8_t parse_flags(const char **cursor)
{
    uint8_t flags = 0;
    for (;; ++*cursor) {
        switch (**cursor) {
        case ' ': flags |= flag::space; break;
        case '#': flags |= flag::alternate; break;
        case '0': flags |= flag::zero_pad; break;
        case '-': flags |= flag::left; break;
        case '+': flags |= flag::plus; break;
        default: return flags;
        }
    }
}

// A negative width means left-justified; left justification overrides zero padding.
void parse_width(conversion_state &state, const char **cursor, va_list *arguments)
{
    const int32_t width = parse_format_number(cursor, arguments);
    state.width = width;
    if (width < 0) {
        state.flags |= flag::left;
        state.width = -static_cast<int64_t>(width);
    }
    if (state.flags & flag::left)
        state.flags &= static_cast<uint8_t>(~flag::zero_pad);
}

// A precision of 0 or more overrides zero padding; a negative one counts as none.
void parse_precision(conversion_state &state, const char **cursor, va_list *arguments)
{
    if (**cursor != '.')
        return;
    ++*cursor;
    const int32_t precision = parse_format_number(cursor, arguments);
    if (precision < 0)
        return;
    state.precision = precision;
    state.flags &= static_cast<uint8_t>(~flag::zero_pad);
}

length_modifier parse_length(const char **cursor)
{
    const char letter = **cursor;
    if (letter != 'h' && letter != 'l')
        return length_modifier::none;
    ++*cursor;
    if (**cursor != letter)
        return letter == 'h' ? length_modifier::h : length_modifier::l;
    ++*cursor;
    return letter == 'h' ? length_modifier::hh : length_modifier::ll;
}

// --- Field layout shared by every conversion: spaces, sign, prefix, zeros, body, spaces ---

struct field_layout {
    int64_t pad = 0;    // spaces before (right-justified) or after (left-justified) the rest
    char sign = 0;      // '-', '+', ' ' or none
    char prefix = 0;    // 'x' or 'X' behind a '0', or none
    int64_t zeros = 0;  // leading zeros before the body
};

void put_field_head(output &out, uint8_t flags, const field_layout &layout)
{
    if (!(flags & flag::left))
        out.put_repeated(' ', layout.pad);
    if (layout.sign)
        out.put(layout.sign);
    if (layout.prefix) {
        out.put('0');
        out.put(layout.prefix);
    }
    out.put_repeated('0', layout.zeros);
}

void put_field_tail(output &out, uint8_t flags, const field_layout &layout)
{
    if (flags & flag::left)
        out.put_repeated(' ', layout.pad);
}

// --- Integer digits, written from the end of the scratch backward; each returns the count ---

// 32-bit quotient by 10000 for the group sums that occur: a multiplication and a shift.
uint32_t div_10000(uint32_t sum) { return static_cast<uint32_t>((static_cast<uint64_t>(sum) * 879609303u) >> 43); }

// Four decimal digits of a base-10000 group, least significant first, written backward at *end.
void put_group_digits(char *end, uint32_t group)
{
    for (int i = 1; i <= 3; ++i) {
        const uint32_t quotient = (group * 3277u) >> 15;  // group / 10 for every group below 10000
        end[-i] = static_cast<char>('0' + (group - 10 * quotient));
        group = quotient;
    }
    end[-4] = static_cast<char>('0' + group);
}

// Decimal digits without a 64-bit division: four 16-bit limbs recombined into five base-10000
// groups with the base-10000 digits of 2^16, 2^32 and 2^48; every sum fits in 32 bits.
int decimal_digits(uint64_t value, char *end)
{
    const uint32_t l0 = static_cast<uint32_t>(value & 0xFFFF);
    const uint32_t l1 = static_cast<uint32_t>((value >> 16) & 0xFFFF);
    const uint32_t l2 = static_cast<uint32_t>((value >> 32) & 0xFFFF);
    const uint32_t l3 = static_cast<uint32_t>(value >> 48);

    uint32_t groups[5];
    uint32_t sum = l0 + 5536 * l1 + 7296 * l2 + 656 * l3;
    uint32_t carry = div_10000(sum);
    groups[0] = sum - 10000 * carry;
    sum = carry + 6 * l1 + 9496 * l2 + 7671 * l3;
    carry = div_10000(sum);
    groups[1] = sum - 10000 * carry;
    sum = carry + 42 * l2 + 4749 * l3;
    carry = div_10000(sum);
    groups[2] = sum - 10000 * carry;
    sum = carry + 281 * l3;
    carry = div_10000(sum);
    groups[3] = sum - 10000 * carry;
    groups[4] = carry;

    for (int g = 0; g < 5; ++g)
        put_group_digits(end - 4 * g, groups[g]);

    // Skip the leading zeros of the 20 positions; a nonzero value keeps at least one digit.
    int count = 20;
    while (count > 0 && end[-count] == '0')
        --count;
    return count;
}

// Octal (3 bits a digit) or hexadecimal (4 bits a digit) from the least significant end.
int power_of_two_digits(uint64_t value, unsigned shift, uint8_t case_bit, char *end)
{
    const uint64_t mask = (1u << shift) - 1;
    int count = 0;
    for (; value != 0; value >>= shift)
        end[-++count] = static_cast<char>(digit_table[value & mask] | case_bit);
    return count;
}

// --- Reading the arguments ---

int64_t read_signed_argument(length_modifier length, va_list *arguments)
{
    switch (length) {
    case length_modifier::hh: return static_cast<int8_t>(va_arg(*arguments, int));
    case length_modifier::h: return static_cast<int16_t>(va_arg(*arguments, int));
    case length_modifier::l:
    case length_modifier::ll: return va_arg(*arguments, int64_t);
    case length_modifier::none: break;
    }
    return va_arg(*arguments, int);
}

uint64_t read_unsigned_argument(length_modifier length, va_list *arguments)
{
    switch (length) {
    case length_modifier::hh: return static_cast<uint8_t>(va_arg(*arguments, unsigned int));
    case length_modifier::h: return static_cast<uint16_t>(va_arg(*arguments, unsigned int));
    case length_modifier::l:
    case length_modifier::ll: return va_arg(*arguments, uint64_t);
    case length_modifier::none: break;
    }
    return va_arg(*arguments, unsigned int);
}

// --- Integer conversions: d i o u x X p ---

void format_integer(output &out, conversion_state state, char conversion, va_list *arguments)
{
    unsigned base = 16;
    uint64_t value = 0;
    field_layout layout;
    int64_t width = state.width;

    // Conversion flags and the argument.
    switch (conversion) {
    case 'd':
    case 'i': {
        state.flags = static_cast<uint8_t>((state.flags | flag::is_signed) & ~flag::alternate);
        base = 10;
        const int64_t signed_value = read_signed_argument(state.length, arguments);
        value = static_cast<uint64_t>(signed_value);
        if (signed_value < 0) {
            value = 0 - value;  // the most negative value keeps its pattern, its magnitude unsigned
            layout.sign = '-';
        } else if (state.flags & flag::plus) {
            layout.sign = '+';
        } else if (state.flags & flag::space) {
            layout.sign = ' ';
        }
        break;
    }
    case 'u':
        state.flags &= static_cast<uint8_t>(~flag::alternate);
        base = 10;
        value = read_unsigned_argument(state.length, arguments);
        break;
    case 'o':
        base = 8;
        value = read_unsigned_argument(state.length, arguments);
        break;
    case 'x':
        state.flags |= flag::lower_case;
        value = read_unsigned_argument(state.length, arguments);
        break;
    case 'X':
        value = read_unsigned_argument(state.length, arguments);
        break;
    default:  // 'p': always the full 64-bit pointer value, whatever the length
        state.flags |= flag::lower_case;
        value = reinterpret_cast<uintptr_t>(va_arg(*arguments, void *));
        break;
    }
    if (layout.sign)
        --width;

    // Digits: none at all for 0.
    digit_scratch scratch;
    char *const end = scratch.digits + scratch_size;
    const uint8_t case_bit = state.flags & flag::lower_case;
    int digit_count = 0;
    if (base == 10)
        digit_count = value ? decimal_digits(value, end) : 0;
    else
        digit_count = power_of_two_digits(value, base == 8 ? 3 : 4, case_bit, end);

    // Digit positions: at least the precision, else 1 (16 for p).
    int64_t minimum = state.precision;
    if (state.precision == no_precision)
        minimum = conversion == 'p' ? 16 : 1;
    int64_t positions = digit_count > minimum ? digit_count : minimum;

    // Alternate form: a leading 0 for octal, a 0x or 0X prefix for hexadecimal with any digit.
    if (state.flags & flag::alternate) {
        if (base == 8) {
            if (positions == digit_count)
                ++positions;
        } else if (positions > 0) {
            layout.prefix = conversion == 'X' ? 'X' : 'x';
            width -= 2;
        }
    }

    const int64_t field = (state.flags & flag::zero_pad) && width > positions ? width : positions;
    layout.pad = width - field;
    layout.zeros = field - digit_count;

    put_field_head(out, state.flags, layout);
    for (int i = digit_count; i > 0; --i)
        out.put(end[-i]);
    put_field_tail(out, state.flags, layout);
}

// --- Character and text conversions: c s lc ls ---

// Bytes of a narrow text up to its NUL or the limit, whichever comes first.
uint32_t measure_narrow(const char *text, uint32_t limit)
{
    uint32_t length = 0;
    while (length < limit && text[length])
        ++length;
    return length;
}

// UTF-8 bytes that a UTF-16 text gives within a limit: a character is taken only whole, and a
// high surrogate needs room for a whole pair even when it turns out to stand alone.
uint32_t measure_utf16(const char16_t *text, uint32_t limit)
{
    uint32_t length = 0;
    for (const char16_t *unit = text; length < limit && *unit; ++unit) {
        const uint32_t size = *unit < 0x80 ? 1 : *unit < 0x800 ? 2 : 3;
        if (length + size > limit)
            break;
        if (is_high_surrogate(*unit)) {
            if (length + 3 == limit)
                break;
            if (is_low_surrogate(unit[1])) {
                length += 4;
                ++unit;
                continue;
            }
        }
        length += size;
    }
    return length;
}

// Encodes a code point of 0x80 or above as UTF-8; returns its length (2, 3 or 4).
uint32_t encode_utf8(uint32_t code_point, char *bytes)
{
    uint32_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    constexpr uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (uint32_t i = length - 1; i > 0; --i) {
        bytes[i] = static_cast<char>(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    bytes[0] = static_cast<char>(lead[length] | code_point);
    return length;
}

// Converts units in order until the measured number of bytes has been produced.
void put_utf16_as_utf8(output &out, const char16_t *text, uint32_t length)
{
    uint64_t produced = 0;
    for (const char16_t *unit = text; produced < length; ++unit) {
        if (*unit < 0x80) {
            out.put(static_cast<char>(*unit));
            ++produced;
            continue;
        }
        uint32_t code_point = *unit;
        if (is_high_surrogate(*unit) && is_low_surrogate(unit[1])) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (unit[1] - 0xDC00u);
            ++unit;
        } else if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
            code_point = 0xFFFD;  // a lone surrogate
        }
        char bytes[4];
        const uint32_t size = encode_utf8(code_point, bytes);
        out.put_multibyte(bytes, size);
        produced += size;
    }
}

// The body of a text conversion; the field around it is as wide as the body.
void put_text_field(output &out, const conversion_state &state, const char *narrow, const char16_t *wide,
                    uint32_t length)
{
    field_layout layout;
    layout.pad = state.width - length;
    put_field_head(out, state.flags, layout);
    if (wide)
        put_utf16_as_utf8(out, wide, length);
    else
        for (uint32_t i = 0; i < length; ++i)
            out.put(narrow[i]);
    put_field_tail(out, state.flags, layout);
}

void format_text_argument(output &out, const conversion_state &state, const void *text, uint32_t limit)
{
    if (!text) {
        // NULL prints "(null)" whole or not at all, as a narrow text, also under ls.
        const char *shown = static_cast<uint32_t>(state.precision) >= 6 ? null_text : empty_text;
        put_text_field(out, state, shown, nullptr, measure_narrow(shown, limit));
    } else if (!(state.flags & flag::wide)) {
        const char *narrow = static_cast<const char *>(text);
        put_text_field(out, state, narrow, nullptr, measure_narrow(narrow, limit));
    } else if (state.precision == 0) {
        put_text_field(out, state, empty_text, nullptr, 0);  // the text is not read at all
    } else {
        const char16_t *wide = static_cast<const char16_t *>(text);
        put_text_field(out, state, nullptr, wide, measure_utf16(wide, limit));
    }
}

void format_character_or_text(output &out, conversion_state state, char conversion, va_list *arguments)
{
    state.flags &= flag::left;
    if (state.length == length_modifier::l)
        state.flags |= flag::wide;

    digit_scratch scratch;
    if (conversion == 'c' && !(state.flags & flag::wide)) {
        // The low 8 bits, a 0 byte included: it is stored and counted like any other.
        scratch.digits[0] = static_cast<char>(va_arg(*arguments, int));
        put_text_field(out, state, scratch.digits, nullptr, 1);
        return;
    }
    if (conversion == 'c') {
        // lc: one UTF-16 unit as a one-unit text, whatever the precision.
        scratch.unit_text[0] = static_cast<char16_t>(va_arg(*arguments, int));
        scratch.unit_text[1] = 0;
        state.precision = no_precision;
        format_text_argument(out, state, scratch.unit_text, text_limit_max);
        return;
    }
    const void *text = va_arg(*arguments, const void *);
    uint32_t limit = static_cast<uint32_t>(state.precision);
    if (limit > text_limit_max)
        limit = text_limit_max;
    format_text_argument(out, state, text, limit);
}

// One conversion directive, the cursor on the byte behind its '%'. False when the conversion
// byte is not one of the known set: the whole formatting then ends there.
bool format_conversion(output &out, const char **cursor, va_list *arguments)
{
    conversion_state state;
    state.flags = parse_flags(cursor);
    parse_width(state, cursor, arguments);
    parse_precision(state, cursor, arguments);
    state.length = parse_length(cursor);

    const char conversion = **cursor;
    switch (conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'p': format_integer(out, state, conversion, arguments); break;
    case 'c':
    case 's': format_character_or_text(out, state, conversion, arguments); break;
    default: return false;
    }
    ++*cursor;
    return true;
}

}  // namespace

int32_t parse_format_number(const char **cursor, va_list *arguments)
{
    if (is_digit(**cursor)) {
        uint32_t value = 0;  // wraps modulo 2^32; no overflow test
        for (; is_digit(**cursor); ++*cursor)
            value = value * 10 + static_cast<uint32_t>(**cursor - '0');
        return static_cast<int32_t>(value);
    }
    if (**cursor == '*') {
        ++*cursor;
        return va_arg(*arguments, int);
    }
    return 0;
}

int32_t format_text_va(char *buffer, uint64_t size, const char *format, va_list arguments)
{
    // A copy of our own, so that the helpers can walk it through a pointer on every platform
    // (va_list is an array type on some, a record on others).
    va_list walk;
    va_copy(walk, arguments);

    output out{buffer, size, 0};
    const char *cursor = format;
    while (*cursor) {
        if (*cursor != '%') {
            out.put(*cursor++);
        } else if (cursor[1] == '%') {
            out.put('%');
            cursor += 2;
        } else {
            ++cursor;
            if (!format_conversion(out, &cursor, &walk))
                break;
        }
    }
    va_end(walk);

    out.terminate();
    return static_cast<int32_t>(static_cast<uint32_t>(out.count));
}

int32_t format_text(char *buffer, uint64_t size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = format_text_va(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}
