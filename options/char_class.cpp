// The character-class table of the command-line code, white space and integer parsing.
#include "options/char_class.h"

namespace {

// Entries of the table, named by their classes.
constexpr uint8_t NO = 0x00;                           // no class
constexpr uint8_t CT = CHAR_CONTROL;                   // control
constexpr uint8_t CS = CHAR_CONTROL | CHAR_SPACE;      // control, white space
constexpr uint8_t HS = CHAR_SPACE | CHAR_HARD_SPACE;   // white space, hard space
constexpr uint8_t PU = CHAR_PUNCT;                     // punctuation
constexpr uint8_t DI = CHAR_DIGIT;                     // decimal digit
constexpr uint8_t UX = CHAR_UPPER | CHAR_HEX_LETTER;   // 'A' to 'F'
constexpr uint8_t UP = CHAR_UPPER;                     // other upper-case letters
constexpr uint8_t LX = CHAR_LOWER | CHAR_HEX_LETTER;   // 'a' to 'f'
constexpr uint8_t LO = CHAR_LOWER;                     // other lower-case letters

// Either bit marks a digit of some base up to 16.
constexpr uint8_t DIGIT_OR_HEX = CHAR_DIGIT | CHAR_HEX_LETTER;

bool is_digit_or_hex(char c)
{
    return (char_class_table[static_cast<uint8_t>(c)] & DIGIT_OR_HEX) != 0;
}

// The value of a character that passed is_digit_or_hex: 0-9, then 10-15 for either case.
uint32_t digit_value(char c)
{
    const uint32_t u = static_cast<uint8_t>(c);
    return u <= '9' ? u - '0' : (u | 0x20) - 0x57;
}

// The base that base 0 stands for, and how many prefix characters it skips.
struct chosen_base {
    int32_t base;
    uint32_t prefix;
};

chosen_base choose_base(const char *text, int32_t base)
{
    const bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (base == 0) {
        if (hex_prefix && is_digit_or_hex(text[2]))
            return {16, 2};
        // A leading '0' is the first digit of an octal number, also in "0x" without a digit.
        return {text[0] == '0' ? 8 : 10, 0};
    }
    if (base == 16 && hex_prefix)
        return {16, 2};
    return {base, 0};
}

// Power-of-two exponent of a size suffix, or 0 when c is none.
uint32_t suffix_shift(char c)
{
    switch (c | 0x20) {
    case 'k': return 10;
    case 'm': return 20;
    case 'g': return 30;
    case 't': return 40;
    case 'p': return 50;
    case 'e': return 60;
    default: return 0;
    }
}

constexpr int32_t LIST_NONE = 0;   // no number
constexpr int32_t LIST_LAST = 1;   // a number, and the list ends behind it
constexpr int32_t LIST_COMMA = 2;  // a number, and another element follows
constexpr int32_t LIST_RANGE = 3;  // a number that starts a range

}  // namespace

// Lower half: ASCII in the POSIX locale; upper half: Latin-1; 0x80 to 0x9F have no class.
const uint8_t char_class_table[256] = {
    CT, CT, CT, CT, CT, CT, CT, CT, CT, CS, CS, CS, CS, CS, CT, CT,  // 0x00
    CT, CT, CT, CT, CT, CT, CT, CT, CT, CT, CT, CT, CT, CT, CT, CT,  // 0x10
    HS, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU,  // 0x20 space !"#$%&'()*+,-./
    DI, DI, DI, DI, DI, DI, DI, DI, DI, DI, PU, PU, PU, PU, PU, PU,  // 0x30 0-9 :;<=>?
    PU, UX, UX, UX, UX, UX, UX, UP, UP, UP, UP, UP, UP, UP, UP, UP,  // 0x40 @A-O
    UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, PU, PU, PU, PU, PU,  // 0x50 P-Z [\]^_
    PU, LX, LX, LX, LX, LX, LX, LO, LO, LO, LO, LO, LO, LO, LO, LO,  // 0x60 `a-o
    LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, PU, PU, PU, PU, CT,  // 0x70 p-z {|}~ DEL
    NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO,  // 0x80
    NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO,  // 0x90
    HS, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU,  // 0xA0 no-break space, signs
    PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU, PU,  // 0xB0
    UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP, UP,  // 0xC0
    UP, UP, UP, UP, UP, UP, UP, PU, UP, UP, UP, UP, UP, UP, UP, LO,  // 0xD0 multiplication sign at 0xD7
    LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO, LO,  // 0xE0
    LO, LO, LO, LO, LO, LO, LO, PU, LO, LO, LO, LO, LO, LO, LO, LO,  // 0xF0 division sign at 0xF7
};

// The command line is UTF-8: a byte or unit of 0x80 and above is never white space.
bool is_command_line_space(uint32_t c)
{
    return c < 0x80 && (char_class_table[c] & CHAR_SPACE) != 0;
}

const char *skip_white_space(const char *text)
{
    while (is_command_line_space(static_cast<uint8_t>(*text)))
        ++text;
    return text;
}

// No white space or sign is read, and overflow wraps modulo 2^64 without being reported.
uint64_t parse_unsigned(const char *text, const char **end, int32_t base)
{
    const chosen_base chosen = choose_base(text, base);
    const char *cursor = text + chosen.prefix;

    uint64_t value = 0;
    while (is_digit_or_hex(*cursor)) {
        const uint32_t digit = digit_value(*cursor);
        // A digit too large for the base ends the number, unconsumed.
        if (static_cast<int64_t>(digit) >= chosen.base)
            break;
        value = value * static_cast<uint64_t>(chosen.base) + digit;
        ++cursor;
    }

    if (end)
        *end = cursor;
    return value;
}

// Only '-' is a sign; the negation wraps like the unsigned value does.
int64_t parse_signed(const char *text, const char **end, int32_t base)
{
    if (*text == '-')
        return static_cast<int64_t>(0 - parse_unsigned(text + 1, end, base));
    return static_cast<int64_t>(parse_unsigned(text, end, base));
}

// One element of an integer list. Without a number nothing is stored and the cursor stays.
int32_t parse_list_integer(const char **cursor, int32_t *value)
{
    if (!cursor || !*cursor || **cursor == '\0')
        return LIST_NONE;

    const char *start = *cursor;
    const char *digits = start + (*start == '-' ? 1 : 0);
    const char *after = start;
    const int64_t number = parse_signed(start, &after, 0);
    if (after == digits)
        return LIST_NONE;

    if (value)
        *value = static_cast<int32_t>(number);
    *cursor = after;
    if (*after == ',') {
        *cursor = after + 1;
        return LIST_COMMA;
    }
    return *after == '-' ? LIST_RANGE : LIST_LAST;
}

// Elements 1 to count - 1 receive the integers, element 0 their number. Count 0 only counts
// (into element 0); a reversed or incomplete range ends the list before it, taking nothing of it.
const char *parse_integer_list(const char *text, int32_t count, int32_t *array)
{
    if (count == 1 || count < 0) {
        array[0] = 0;
        return text;
    }

    const bool counting_only = count == 0;
    int64_t read = 0;
    const char *cursor = text;
    while (counting_only || read < count - 1) {
        const char *element = cursor;
        int32_t first = 0;
        int32_t kind = parse_list_integer(&cursor, &first);
        if (kind == LIST_NONE)
            break;

        int32_t last = first;
        if (kind == LIST_RANGE) {
            ++cursor;  // the '-' between the ends
            kind = parse_list_integer(&cursor, &last);
            if (kind == LIST_NONE || last < first) {
                cursor = element;
                break;
            }
        }

        // Store what fits of the element; counting alone needs no loop over a range.
        if (counting_only) {
            read += static_cast<int64_t>(last) - first + 1;
        } else {
            for (int64_t n = first; n <= last && read < count - 1; ++n)
                array[++read] = static_cast<int32_t>(n);
        }
        if (kind != LIST_COMMA)
            break;
    }

    // A count of 2^32 integers (one full range) does not fit element 0: it saturates.
    array[0] = static_cast<int32_t>(read > INT32_MAX ? INT32_MAX : read);
    return cursor;
}

// A suffix counts only behind at least one character of a number.
uint64_t parse_size_with_suffix(const char *text, const char **end)
{
    const char *after = text;
    uint64_t value = parse_unsigned(text, &after, 0);

    const uint32_t shift = after != text ? suffix_shift(*after) : 0;
    if (shift) {
        value = value > (UINT64_MAX >> shift) ? UINT64_MAX : value << shift;
        ++after;
    }

    if (end)
        *end = after;
    return value;
}
