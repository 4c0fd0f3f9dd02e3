// Fuzzes the path from the firmware's load options to the applied options, on the simulated
// firmware: the input is the raw load options (any bytes, any size, odd ones too), turned into the
// command line, and also parsed directly as an 8-bit line. Either way nothing may be read past the
// input, the line must be terminated within its buffer and the limit, and every pool buffer but the
// returned line must have been freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "options/command_line.h"
#include "options/option_parser.h"
#include "tests/sim/sim_firmware.h"

namespace {

constexpr size_t longest_line = 2047;
// Far past the line's limit, so that the cut is exercised, while runs stay quick.
constexpr size_t max_input = 16384;

sim::sim_firmware &firmware()
{
    static sim::sim_firmware *fw = [] {
        auto *created = new sim::sim_firmware;
        created->log_calls(false);  // millions of runs: keep the call log from growing
        return created;
    }();
    return *fw;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

void expect_nothing_held(sim::sim_firmware &fw)
{
    check(fw.allocated_pool().empty());
    check(fw.bad_frees() == 0);
}

// The load options as the loaded image offers them: an exactly sized buffer, so that a read past
// LoadOptionsSize is caught.
void load_options_to_command_line(sim::sim_firmware &fw, const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> options(new uint8_t[size]);
    memcpy(options.get(), data, size);
    EFI_LOADED_IMAGE_PROTOCOL &image = fw.loaded_image();
    image.LoadOptions = size ? options.get() : nullptr;
    image.LoadOptionsSize = static_cast<uint32_t>(size);

    char *line = nullptr;
    const efi_status status = obtain_command_line(&image, &line);
    image.LoadOptions = nullptr;
    image.LoadOptionsSize = 0;
    check(status.ok() && line != nullptr);

    const std::vector<sim::pool_allocation> pool = fw.allocated_pool();
    check(pool.size() == 1 && pool[0].buffer == line);
    check(memchr(line, 0, pool[0].size) != nullptr);
    check(strlen(line) <= longest_line);
    check(fw.table()->BootServices->FreePool(line) == EFI_SUCCESS);
}

// An 8-bit line handed to the parser as it is, in an exactly sized copy.
void parse_line(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> line(new char[size + 1]);
    memcpy(line.get(), data, size);
    line[size] = 0;
    check(apply_command_line_options(line.get()).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > max_input)
        return -1;
    sim::sim_firmware &fw = firmware();
    reset_product_globals();
    fw.clear_console();

    load_options_to_command_line(fw, data, size);
    expect_nothing_held(fw);

    parse_line(data, size);
    expect_nothing_held(fw);
    return 0;
}
