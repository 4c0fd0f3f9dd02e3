// Fuzzes the loading of the files that an option of the load options names, on the simulated
// boot volume: the search for the option and the names behind it over arbitrary load options,
// and the buffer that grows as files of arbitrary sizes are read into it, with sizes that
// GetInfo may misreport and Reads that may come short.
//
// Input, little-endian; missing bytes read as zero:
//   u8   setup: bit 0 the option ("initrd=" or "dtb=")
//   then for each of the volume's four files ("a", "bb", "c\d", "e.img"):
//   u8   shape: bit 0 the file is there; bit 1 its size counts 4-byte units, else bytes; bit 2
//        GetInfo reports a size of its own, bit 4 one of at least 1 GiB (no buffer can hold
//        it), else one up to 128 KiB past the content; bit 3 every Read delivers at most 1000
//        bytes
//   u16  size, then (bit 2) u64 the size reported
//   the rest: the load options, as raw bytes (an odd last byte included)
//
// A load that succeeds holds, in one page allocation, what the files that were opened hold,
// one behind the other; any other outcome holds no pages. Nothing is left open or in pool.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "features/file_loading.h"
#include "firmware/pages.h"
#include "tests/features/file_test_support.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/input_reader.h"
#include "tests/sim/sim_firmware.h"

namespace {

using fuzz::check;
using bytes = std::vector<uint8_t>;
using fuzz::input_reader;

constexpr CHAR16 initrd_option[] = u"initrd=";
constexpr CHAR16 dtb_option[] = u"dtb=";
const char16_t *const file_names[] = {u"a", u"bb", u"c\\d", u"e.img"};
// Files of up to 256 KiB cross several allocation granules while runs stay quick; a reported
// size that could be allocated stays close to the content, so that no run fills much of the arena.
constexpr uint64_t size_unit = 4;
constexpr uint64_t reported_spread = 2 * ALLOC_GRANULE;
constexpr uint64_t unallocatable = 1ull << 30;
constexpr uint64_t short_read = 1000;
constexpr size_t max_input = 4096;
constexpr size_t most_file_bytes = UINT16_MAX * size_unit;
constexpr size_t file_count = sizeof(file_names) / sizeof(file_names[0]);
constexpr size_t slice_step = 251;  // between the starts of two files' slices

// Bytes that differ from those of every other file at most offsets: each file's content is a
// slice of one long pattern, from a start of its own.
const bytes &pattern()
{
    static const bytes *made = new bytes(file_test::content(most_file_bytes + file_count * slice_step, 1));
    return *made;
}

std::map<std::u16string, sim::sim_file> shape_volume(input_reader &in)
{
    std::map<std::u16string, sim::sim_file> files;
    size_t start = 0;
    for (const char16_t *name : file_names) {
        auto shape = static_cast<unsigned>(in.read(1));
        uint64_t size = in.read(2) * (shape & 2 ? size_unit : 1);
        const auto from = pattern().begin() + static_cast<ptrdiff_t>(start);
        sim::sim_file file{bytes(from, from + static_cast<ptrdiff_t>(size))};
        start += slice_step;
        if (shape & 4) {
            uint64_t reported = in.read(8);
            file.reported_size = shape & 16 ? reported | unallocatable : reported % (size + reported_spread);
        }
        if (shape & 8)
            file.read_reports.assign(size / short_read + 1, short_read);
        if (shape & 1)
            files[name] = file;
    }
    return files;
}

// What the opened files give, one behind the other: GetInfo's size of each file's bytes.
bytes expected_content(const std::map<std::u16string, sim::sim_file> &files,
                       const std::vector<std::u16string> &opened)
{
    bytes out;
    for (const std::u16string &name : opened) {
        const sim::sim_file &file = files.at(name);
        uint64_t size = file.reported_size.value_or(file.content.size());
        check(size <= file.content.size());  // a file that reports more cannot be read whole
        out.insert(out.end(), file.content.begin(), file.content.begin() + static_cast<ptrdiff_t>(size));
    }
    return out;
}

void check_loaded(const sim::sim_firmware &fw, const std::map<std::u16string, sim::sim_file> &files,
                  EFI_PHYSICAL_ADDRESS address, uint64_t size)
{
    const bytes expected = expected_content(files, fw.opened_names());
    check(size == expected.size() && address != 0);
    check(std::memcmp(reinterpret_cast<const void *>(address), expected.data(), expected.size()) == 0);
    const std::vector<sim::page_allocation> pages = fw.allocated_pages();
    check(pages.size() == 1 && pages[0].address == address && pages[0].pages * EFI_PAGE_SIZE >= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > max_input)
        return -1;
    input_reader in(data, size);
    const bool dtb = in.read(1) & 1;
    const std::map<std::u16string, sim::sim_file> files = shape_volume(in);

    // A fresh firmware for each input: the volume's handle and the records of opened names do
    // not pile up from run to run.
    sim::sim_firmware fw;
    fw.log_calls(false);
    fw.install_file_system(files, fw.loaded_image().DeviceHandle);
    fw.set_load_options_raw(in.rest());

    const CHAR16 *option = dtb ? dtb_option : initrd_option;
    const uint32_t option_length = dtb ? sizeof(dtb_option) - sizeof(CHAR16) : sizeof(initrd_option) - sizeof(CHAR16);
    EFI_PHYSICAL_ADDRESS address = 0;
    uint64_t loaded = 0;
    const efi_status status =
        load_files_from_option(&fw.loaded_image(), option, option_length, ~0ull, ~0ull, &address, &loaded);

    if (status.ok()) {
        check_loaded(fw, files, address, loaded);
    } else if (status == EFI_NOT_READY) {
        check(loaded == 0 && address == 0 && fw.allocated_pages().empty());
    } else {
        check(fw.allocated_pages().empty());
        check(fw.console_text().find("ERROR: ") != std::string::npos);
    }
    check(fw.allocated_pool().empty() && fw.bad_frees() == 0);
    check(fw.open_files() == 0 && fw.closed_file_calls() == 0);
    return 0;
}
