// The option parser: tokenises a copy of the command line and applies its options in order.
#include "options/option_parser.h"

#include "features/efifb_request.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/memory.h"
#include "firmware/string_routines.h"
#include "options/char_class.h"
#include "options/switches.h"

namespace {

// At most this many bytes of a line are parsed.
constexpr size_t parse_limit = 2047;

constexpr int32_t quiet_threshold = 3;   // errors only
constexpr int32_t debug_threshold = 10;  // every levelled message

constexpr char efifb_prefix[] = "efifb:";
constexpr size_t efifb_prefix_length = sizeof(efifb_prefix) - 1;

// The keywords, tried in this order; the first match decides.
enum option_keyword : uint8_t {
    OPTION_END,
    OPTION_NOKASLR,
    OPTION_QUIET,
    OPTION_NOINITRD,
    OPTION_MEM_ENCRYPT,
    OPTION_EFI,
    OPTION_VIDEO,
    OPTION_UNKNOWN,
};

struct keyword_entry {
    char name[12];
    option_keyword keyword;
};

constexpr keyword_entry keyword_table[] = {
    {"--", OPTION_END},
    {"nokaslr", OPTION_NOKASLR},
    {"quiet", OPTION_QUIET},
    {"noinitrd", OPTION_NOINITRD},
    {"mem_encrypt", OPTION_MEM_ENCRYPT},
    {"efi", OPTION_EFI},
    {"video", OPTION_VIDEO},
};

option_keyword find_keyword(const char *keyword)
{
    for (const keyword_entry &entry : keyword_table)
        if (runtime::strcmp(keyword, entry.name) == 0)
            return entry.keyword;
    return OPTION_UNKNOWN;
}

bool is_quote(char c) { return c == '"'; }

// The items of an "efi" list, in the order they are applied; a later row can undo an earlier one.
void apply_efi_items(const char *list)
{
    // "nochunk" is accepted and changes nothing.
    if (list_has_item(list, "novamap"))
        no_virtual_map = 1;
    no_soft_reserve = list_has_item(list, "nosoftreserve") ? 1 : 0;
    if (list_has_item(list, "disable_early_pci_dma"))
        stop_pci_dma_at_exit = 1;
    if (list_has_item(list, "no_disable_early_pci_dma"))
        stop_pci_dma_at_exit = 0;
    if (list_has_item(list, "debug"))
        message_threshold = debug_threshold;
}

void apply_video_value(const char *value)
{
    if (runtime::strncmp(value, efifb_prefix, efifb_prefix_length) == 0)
        parse_efifb_option(value + efifb_prefix_length);
}

// Applies one token; false when it ends the parse.
bool apply_option(const char *keyword, const char *value)
{
    switch (find_keyword(keyword)) {
    case OPTION_END: return value != nullptr;  // "--" with any value is just an unknown option
    case OPTION_NOKASLR: kaslr_disabled = 1; break;
    case OPTION_QUIET: message_threshold = quiet_threshold; break;
    case OPTION_NOINITRD: no_initrd = 1; break;
    case OPTION_EFI:
        if (value)
            apply_efi_items(value);
        break;
    case OPTION_VIDEO:
        if (value)
            apply_video_value(value);
        break;
    default: break;  // "mem_encrypt" and unknown keywords have no effect
    }
    return true;
}

// The token's end: the first NUL, or white space outside quotes; *split gets the first '='
// behind the token's first byte, or stays NULL.
char *scan_token(char *token, bool quoted, char **split)
{
    char *cursor = token;
    for (; *cursor != '\0'; ++cursor) {
        if (is_quote(*cursor))
            quoted = !quoted;
        else if (!quoted && is_command_line_space(static_cast<uint8_t>(*cursor)))
            break;
        else if (*cursor == '=' && cursor != token && !*split)
            *split = cursor;
    }
    return cursor;
}

// Cuts the value off at the '=' and drops the quotes around it.
char *cut_value(char *split, char *end)
{
    *split = '\0';
    char *value = split + 1;
    if (is_quote(*value)) {
        ++value;
        if (is_quote(end[-1]))
            end[-1] = '\0';
    }
    return value;
}

}  // namespace

char *split_next_option(char *text, char **keyword, char **value)
{
    const bool opened = is_quote(*text);
    char *token = opened ? text + 1 : text;
    *keyword = token;
    *value = nullptr;
    if (*token == '\0')
        return token;

    char *split = nullptr;
    char *end = scan_token(token, opened, &split);
    if (split)
        *value = cut_value(split, end);

    // Only the closing quote of an opened token goes; quotes inside it stay.
    if (opened && end != token && is_quote(end[-1]))
        end[-1] = '\0';

    if (*end != '\0')
        *end++ = '\0';
    return const_cast<char *>(skip_white_space(end));
}

bool list_has_item(const char *list, const char *item)
{
    const size_t length = runtime::strlen(item);
    for (const char *entry = list; *entry != '\0';) {
        if (runtime::strncmp(entry, item, length) == 0 && (entry[length] == ',' || entry[length] == '\0'))
            return true;
        const char *comma = runtime::strchr(entry, ',');
        if (!comma)
            break;
        entry = comma + 1;
    }
    return false;
}

efi_status apply_command_line_options(const char *line)
{
    if (!line)
        return EFI_SUCCESS;

    const size_t length = runtime::strnlen(line, parse_limit);
    pool_guard copy_guard;
    const efi_status status = allocate_pool(EfiLoaderData, length + 1, copy_guard);
    if (status != EFI_SUCCESS)
        return status;
    char *copy = copy_guard.as<char>();
    fw_memmove(copy, line, length);
    copy[length] = '\0';

    char *cursor = const_cast<char *>(skip_white_space(copy));
    while (*cursor != '\0') {
        char *keyword = nullptr;
        char *value = nullptr;
        cursor = split_next_option(cursor, &keyword, &value);
        if (!apply_option(keyword, value))
            break;
    }
    return EFI_SUCCESS;
}
