/*
 * Drives the PL011 by polling its flag register. Sending waits until the transmit FIFO has room,
 * while receiving looks once and returns false when nothing has arrived.
 */
#include "uart.h"

#include <stdint.h>

namespace {

constexpr uintptr_t PL011_BASE = 0x09000000;
constexpr uintptr_t PL011_DR = 0x00;
constexpr uintptr_t PL011_FR = 0x18;
constexpr uint32_t PL011_FR_TXFF = 1u << 5;

// The volatile access makes every pass of the polling loop read the register anew.
volatile uint32_t *pl011_register(uintptr_t offset)
{
    return reinterpret_cast<volatile uint32_t *>(PL011_BASE + offset);
}

}  // namespace

void uart_put(char c)
{
    // Lines end in CR LF, as the firmware console's do.
    if (c == '\n')
        uart_put('\r');
    while (*pl011_register(PL011_FR) & PL011_FR_TXFF) {
    }
    *pl011_register(PL011_DR) = static_cast<uint8_t>(c);
}

void uart_write(const char *text)
{
    while (*text)
        uart_put(*text++);
}

bool uart_receive(char &c)
{
    constexpr uint32_t PL011_FR_RXFE = 1u << 4;
    if (*pl011_register(PL011_FR) & PL011_FR_RXFE)
        return false;
    c = static_cast<char>(*pl011_register(PL011_DR) & 0xFF);
    return true;
}
