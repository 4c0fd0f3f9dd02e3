// The kernel command line, made from the firmware's load options.
#include "options/command_line.h"

#include "features/file_loading.h"
#include "features/tagged_event.h"
#include "features/tpm_log.h"
#include "firmware/console.h"
#include "firmware/format.h"
#include "firmware/guarded_services.h"
#include "firmware/utf16.h"
#include "options/char_class.h"
#include "options/option_parser.h"

namespace {

// Options applied when the load options give an empty line; it never becomes the kernel's line.
constexpr char builtin_command_line[] = "";

// A line whose UTF-8 length reaches this is cut, so the longest line kept has 2047 bytes.
constexpr uint32_t line_limit = 2048;

// The raw options go into the TPM before anything reads them; the measurement prints its own
// warning, and a boot without a TPM goes on.
void measure_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image)
{
    if (loaded_image->LoadOptions && loaded_image->LoadOptionsSize != 0)
        (void)measure_event_data(reinterpret_cast<uint64_t>(loaded_image->LoadOptions),
                                 loaded_image->LoadOptionsSize, TAGGED_EVENT_LOAD_OPTIONS);
}

// UTF-8 bytes of the unit at index, 0x80 or above, as the conversion writes them: 2 below 0x800,
// 4 for a surrogate pair (then *index moves onto its low half), 0 for a high surrogate that is the
// last unit, which the conversion leaves out, and 3 for everything else, lone surrogates included.
uint32_t wide_unit_size(const CHAR16 *units, uint64_t count, uint64_t *index)
{
    const CHAR16 unit = units[*index];
    if (unit < 0x800)
        return 2;
    if (!is_high_surrogate(unit))
        return 3;
    if (*index + 1 == count)
        return 0;
    if (is_low_surrogate(units[*index + 1])) {
        ++*index;
        return 4;
    }
    return 3;
}

// UTF-8 length of the line that the units give: up to the first NUL or LF (quoted or not) or their
// end. A line reaching the limit is cut where its last unquoted white space began, dropping that
// white space and everything behind it.
uint32_t walk_load_options(const CHAR16 *units, uint64_t count)
{
    uint32_t length = 0;
    uint32_t cut = 0;
    bool quoted = false;
    for (uint64_t index = 0; index < count; ++index) {
        const CHAR16 unit = units[index];
        if (unit == u'\0' || unit == u'\n')
            return length;
        if (unit == u'"') {
            quoted = !quoted;
            length += 1;
        } else if (unit < 0x80) {
            if (!quoted && is_command_line_space(unit))
                cut = length;
            length += 1;
        } else {
            length += wide_unit_size(units, count, &index);  // never a cut point
        }
        if (length >= line_limit) {
            log_message(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                        static_cast<int32_t>(cut));
            return cut;
        }
    }
    return length;
}

}  // namespace

char *load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image)
{
    measure_load_options(loaded_image);

    const CHAR16 *units = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    const uint32_t length = units ? walk_load_options(units, loaded_image->LoadOptionsSize / 2) : 0;

    pool_guard line_pool;
    if (allocate_pool(EfiLoaderData, length + 1, line_pool).failed())
        return nullptr;
    // The walk counted exactly what the conversion writes, so it stops where the walk stopped.
    char *line = line_pool.as<char>();
    format_text(line, length + 1, "%.*ls", static_cast<int32_t>(length), units);
    line_pool.release();  // the caller's
    return line;
}

efi_status obtain_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **line_out)
{
    char *line = load_options_to_utf8(loaded_image);
    if (!line) {
        log_message(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    pool_guard line_pool(line);

    efi_status status = apply_command_line_options(line);
    if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to parse EFI load options\n");
        return status;
    }
    if (line[0] == '\0') {
        status = apply_command_line_options(builtin_command_line);
        if (status != EFI_SUCCESS) {
            log_message(LOG_ERROR "ERROR: Failed to parse built-in command line\n");
            return status;
        }
    }

    line_pool.release();
    *line_out = line;
    return EFI_SUCCESS;
}

// No platform here substitutes the load options.
void load_options_platform_hook(void ** /*options*/, uint32_t * /*size*/)
{
}
