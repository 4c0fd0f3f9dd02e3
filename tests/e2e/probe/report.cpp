#include "report.h"

#include "uart.h"

namespace {

// Zero-initialised, and written only after the image's checksum has been taken.
int failures;

}  // namespace

void begin_line(const char *name, const char *verdict)
{
    uart_write("probe: ");
    uart_write(name);
    uart_write(": ");
    if (verdict) {
        uart_write(verdict);
        uart_put(' ');
    }
}

void end_line() { uart_put('\n'); }

void count_failure() { ++failures; }

int failed_findings() { return failures; }
