// Simple text input and output protocols.
#pragma once

#include "uefi/types.h"

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

// Entries typed void * only hold their slots, so that the typed ones sit where the firmware put
// them.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    void *Reset;
    // Does not wait: with no key pending it returns EFI_NOT_READY.
    efi_status (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    // text is NUL-terminated UTF-16, and a new line needs "\r\n".
    efi_status (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
    void *TestString;
    void *QueryMode;
    void *SetMode;
    void *SetAttribute;
    void *ClearScreen;
    void *SetCursorPosition;
    void *EnableCursor;
    void *Mode;
};
// Ten pointers of 8 bytes each.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
