// Helpers of the boot tests: console lines as printed, reading a device tree, and running a
// boot until it either returns or branches into the kernel.
#pragma once

#include <libfdt.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "arch/cpu_host.h"
#include "tests/sim/sim_firmware.h"

namespace handoff_test {

// Every console line, without the "EFI stub: " prefix and the CR LF.
inline std::vector<std::string> console_lines(const sim::sim_firmware &firmware)
{
    std::vector<std::string> lines;
    std::string text = firmware.console_text();
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = text.substr(start, end - start);
        if (line.rfind("EFI stub: ", 0) == 0)
            line.erase(0, 10);
        lines.push_back(line);
    }
    return lines;
}

// The bytes of a property, or nothing when the node or the property is missing.
inline std::optional<std::vector<uint8_t>> property(const void *tree, const char *path, const char *name)
{
    int node = fdt_path_offset(tree, path);
    if (node < 0)
        return std::nullopt;
    int length = 0;
    auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &length));
    if (!value)
        return std::nullopt;
    return std::vector<uint8_t>(value, value + length);
}

inline std::vector<uint8_t> be32(uint32_t value)
{
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

inline std::vector<uint8_t> be64(uint64_t value)
{
    std::vector<uint8_t> high = be32(uint32_t(value >> 32)), low = be32(uint32_t(value));
    high.insert(high.end(), low.begin(), low.end());
    return high;
}

inline std::vector<uint8_t> text_bytes(const std::string &text)  // with its NUL
{
    return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
}

// How a boot ended: it returned a status, or it branched into the kernel with these registers.
struct boot_outcome {
    bool entered = false;
    EFI_STATUS status = EFI_SUCCESS;
    cpu_recording::kernel_entry registers = {};
};

inline std::jmp_buf kernel_return;
inline cpu_recording::kernel_entry kernel_registers;

// The kernel's entry on the host: note the registers and come back to run_boot.
[[noreturn]] inline void enter_test_kernel(const cpu_recording::kernel_entry &entry)
{
    kernel_registers = entry;
    std::longjmp(kernel_return, 1);
}

inline boot_outcome run_boot(const std::function<EFI_STATUS()> &boot)
{
    boot_outcome outcome;
    cpu_recording::set_kernel_entry_hook(enter_test_kernel);
    if (setjmp(kernel_return) == 0) {
        outcome.status = boot();
    } else {
        outcome.entered = true;
        outcome.registers = kernel_registers;
    }
    cpu_recording::set_kernel_entry_hook(nullptr);
    return outcome;
}

// Page and pool ledgers, compared as sets of (address, size, type).
struct ledger {
    std::vector<sim::page_allocation> pages;
    std::vector<sim::pool_allocation> pool;
};

inline ledger take_ledger(const sim::sim_firmware &firmware)
{
    return {firmware.allocated_pages(), firmware.allocated_pool()};
}

inline bool same_pages(const std::vector<sim::page_allocation> &a, const std::vector<sim::page_allocation> &b)
{
    auto key = [](const sim::page_allocation &p) { return std::make_tuple(p.address, p.pages, p.type); };
    std::vector<std::tuple<uint64_t, uint64_t, EFI_MEMORY_TYPE>> x, y;
    for (auto &p : a) x.push_back(key(p));
    for (auto &p : b) y.push_back(key(p));
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

inline bool same_pool(const std::vector<sim::pool_allocation> &a, const std::vector<sim::pool_allocation> &b)
{
    auto key = [](const sim::pool_allocation &p) { return std::make_tuple(p.buffer, p.size, p.type); };
    std::vector<std::tuple<void *, uint64_t, EFI_MEMORY_TYPE>> x, y;
    for (auto &p : a) x.push_back(key(p));
    for (auto &p : b) y.push_back(key(p));
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

}  // namespace handoff_test
