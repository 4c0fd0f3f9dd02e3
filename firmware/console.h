// Console output and levelled messages.
#pragma once

#include <stdint.h>

#include "uefi/types.h"

// Level marks: the byte 0x01 and a level digit, or 'c' for a continuation without level.
#define LOG_ERROR "\0013"
#define LOG_WARNING "\0014"
#define LOG_INFO "\0016"
#define LOG_CONTINUE "\001c"

// A levelled message prints only when its level is below this; 5 at load.
extern int32_t message_threshold;

void console_write_utf8(const char *text);
efi_status console_write_utf16(const CHAR16 *text);

// 0 when dropped, the formatted length when it fits, -1 when it was cut.
int32_t log_message(const char *format, ...);
