// Output on the PL011 UART of QEMU's virt machine, which stays mapped after the firmware left.
#pragma once

void uart_put(char c);
void uart_write(const char *text);

// Takes one received byte when there is one.
bool uart_receive(char &c);
