// The option parser: the command line's options set the switches, the message threshold and
// the graphics request.
#pragma once

#include "uefi/types.h"

efi_status apply_command_line_options(const char *line);
char *split_next_option(char *text, char **keyword, char **value);
bool list_has_item(const char *list, const char *item);
