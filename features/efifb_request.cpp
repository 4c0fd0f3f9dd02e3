// The graphics request, parsed from the items of a "video=efifb:" option.
#include "features/efifb_request.h"

#include "firmware/string_routines.h"
#include "options/char_class.h"

namespace {

constexpr int32_t FORMAT_RGB = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t FORMAT_BGR = 1;  // PixelBlueGreenRedReserved8BitPerColor

bool ends_item(char c) { return c == '\0' || c == ','; }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// Whether the item begins with word and the word ends the item; *after then points behind it.
bool item_is_word(const char *item, const char *word, const char **after)
{
    const size_t length = runtime::strlen(word);
    if (runtime::strncmp(item, word, length) != 0 || !ends_item(item[length]))
        return false;
    *after = item + length;
    return true;
}

// "mode=" N, in base 0; no digit at all is mode 0.
bool parse_mode_item(const char *item, const char **after)
{
    constexpr char prefix[] = "mode=";
    constexpr size_t prefix_length = sizeof(prefix) - 1;
    if (runtime::strncmp(item, prefix, prefix_length) != 0)
        return false;
    const char *end = item;
    const uint64_t mode = parse_unsigned(item + prefix_length, &end, 0);
    if (!ends_item(*end))
        return false;
    efifb_request.kind = EFIFB_MODE;
    efifb_request.mode = static_cast<uint32_t>(mode);
    *after = end;
    return true;
}

struct resolution_suffix {
    int32_t format;
    uint8_t bits_per_pixel;
};

// The suffix behind '-': "rgb", "bgr" or a decimal depth, each ending the item.
bool parse_resolution_suffix(const char *text, resolution_suffix *suffix, const char **after)
{
    if (item_is_word(text, "rgb", after)) {
        *suffix = {FORMAT_RGB, 0};
        return true;
    }
    if (item_is_word(text, "bgr", after)) {
        *suffix = {FORMAT_BGR, 0};
        return true;
    }
    if (!is_decimal(*text))
        return false;
    const char *end = text;
    const uint64_t depth = parse_unsigned(text, &end, 10);
    if (!ends_item(*end))
        return false;
    *suffix = {EFIFB_ANY_FORMAT, static_cast<uint8_t>(depth)};
    *after = end;
    return true;
}

// W "x" H, optionally followed by '-' and a suffix; all numbers decimal.
bool parse_resolution_item(const char *item, const char **after)
{
    if (!is_decimal(*item))
        return false;
    const char *cursor = item;
    const uint64_t width = parse_unsigned(item, &cursor, 10);
    if (cursor[0] != 'x' || !is_decimal(cursor[1]))
        return false;
    const uint64_t height = parse_unsigned(cursor + 1, &cursor, 10);

    resolution_suffix suffix = {EFIFB_ANY_FORMAT, 0};
    if (*cursor == '-') {
        if (!parse_resolution_suffix(cursor + 1, &suffix, &cursor))
            return false;
    } else if (!ends_item(*cursor)) {
        return false;
    }

    efifb_request.kind = EFIFB_RESOLUTION;
    efifb_request.width = static_cast<uint32_t>(width);
    efifb_request.height = static_cast<uint32_t>(height);
    efifb_request.format = suffix.format;
    efifb_request.bits_per_pixel = suffix.bits_per_pixel;
    *after = cursor;
    return true;
}

bool parse_keyword_item(const char *item, const char *word, uint32_t kind, const char **after)
{
    if (!item_is_word(item, word, after))
        return false;
    efifb_request.kind = kind;
    return true;
}

// Tries the forms in their order; on success *after is the item's ending ',' or NUL.
bool apply_item(const char *item, const char **after)
{
    return parse_mode_item(item, after) || parse_resolution_item(item, after) ||
           parse_keyword_item(item, "auto", EFIFB_AUTO, after) ||
           parse_keyword_item(item, "list", EFIFB_LIST, after);
}

// The start of the item behind the next ',', or NULL when none follows.
const char *next_item(const char *item)
{
    const char *comma = runtime::strchr(item, ',');
    return comma ? comma + 1 : nullptr;
}

}  // namespace

void parse_efifb_option(const char *text)
{
    const char *item = text;
    while (item && *item != '\0') {
        const char *after = item;
        if (apply_item(item, &after))
            item = *after == ',' ? after + 1 : after;
        else
            item = next_item(item);
    }
}
