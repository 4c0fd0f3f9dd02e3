// The probe's report: one line per finding, "probe: <name>: ok <detail>" or
// "probe: <name>: FAIL <detail>", and plain observations "probe: <name>: <detail>" for what
// depends on the machine (present or absent) and is judged by the test that booted it.
#pragma once

#include "format.h"

// Starts a line "probe: <name>: " followed by the verdict and a space when there is one.
void begin_line(const char *name, const char *verdict);
void end_line();

void count_failure();
int failed_findings();

// A finding: ok when good is true, else FAIL, which is counted.
template <typename... Args>
void finding(const char *name, bool good, const char *detail, Args... args)
{
    begin_line(name, good ? "ok" : "FAIL");
    print(detail, args...);
    end_line();
    if (!good)
        count_failure();
}

template <typename... Args>
void observation(const char *name, const char *detail, Args... args)
{
    begin_line(name, nullptr);
    print(detail, args...);
    end_line();
}
