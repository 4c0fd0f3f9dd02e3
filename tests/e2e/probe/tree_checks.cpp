// The device tree the probe was given: its header, its reservation block, every "/chosen"
// property, and the firmware's own nodes that a copied tree still carries.
#include "checks.h"
#include "report.h"

namespace {

// Keeps a missing property apart from one of the wrong size, so that each gets its own message. In
// both cases the caller's value is left untouched.
enum class read_result { ok, absent, bad_length };

// A big-endian integer property of exactly length bytes (4 or 8).
read_result read_integer(const tree &t, int32_t node, const char *name, uint32_t length, uint64_t &value)
{
    tree_property p;
    if (!find_property(t, node, name, p))
        return read_result::absent;
    if (p.length != length)
        return read_result::bad_length;
    value = length == 8 ? load_be64(p.value) : load_be32(p.value);
    return read_result::ok;
}

// One of the integer properties the boot image must write; reports it and tells whether the
// value is usable. A value of all ones is the placeholder the exit should have overwritten.
bool report_required_integer(const tree &t, int32_t chosen, const char *report_name, const char *name,
                             uint32_t length, uint64_t &value)
{
    switch (read_integer(t, chosen, name, length, value)) {
    case read_result::absent:
        finding(report_name, false, "%s missing", name);
        return false;
    case read_result::bad_length:
        finding(report_name, false, "%s is not %u bytes long", name, length);
        return false;
    case read_result::ok:
        break;
    }
    // A 4-byte value is widened with zeroes, so its all-ones pattern is 0xFFFFFFFF and not the
    // 64-bit one; the comparison has to follow the length.
    const uint64_t placeholder = length == 8 ? ~0ull : 0xFFFFFFFFull;
    if (value == placeholder) {
        finding(report_name, false, "%s still holds its placeholder", name);
        return false;
    }
    return true;
}

// Absence is an observation, not a failed finding. The length of a present property counts the
// NUL, so an empty text has length 1 and fails, and length - 1 bytes are printed.
void report_bootargs(const tree &t, int32_t chosen)
{
    tree_property p;
    if (!find_property(t, chosen, "bootargs", p)) {
        observation("bootargs", "absent");
        return;
    }
    // Written only for a non-empty command line, with its NUL.
    if (p.length < 2 || p.value[p.length - 1] != 0) {
        finding("bootargs", false, "not a non-empty NUL-terminated text (%u bytes)", p.length);
        return;
    }
    begin_line("bootargs", "present");
    print("\"");
    print_escaped(p.value, p.length - 1);
    print("\"");
    end_line();
}

// Absence and the seed's value are reported without judgement; a length other than 8 is a failed
// finding.
void report_kaslr_seed(const tree &t, int32_t chosen)
{
    tree_property p;
    if (!find_property(t, chosen, "kaslr-seed", p)) {
        observation("kaslr-seed", "absent");
        return;
    }
    if (p.length != 8) {
        finding("kaslr-seed", false, "%u bytes instead of 8", p.length);
        return;
    }
    // The bytes as the tree holds them, in order.
    observation("kaslr-seed", "present 0x%x", load_be64(p.value));
}

// "probe: node /<name>: present" or "...: absent", and what follows when there is more to say.
void begin_node_line(const char *name, bool present)
{
    // Leaves the line open so that the caller can add to it; the caller has to close it with
    // end_line.
    print("probe: node /%s: %s", name, present ? "present" : "absent");
}

void report_node(const tree &t, int32_t root, const char *name)
{
    begin_node_line(name, find_child(t, root, name) >= 0);
    end_line();
}

// Gives both properties on one line, for example "#address-cells 2 #size-cells absent", and judges
// neither.
void report_root_cells(const tree &t, int32_t root)
{
    static constexpr char NAMES[2][16] = {"#address-cells", "#size-cells"};
    begin_line("root-cells", nullptr);
    for (int i = 0; i < 2; ++i) {
        uint64_t value = 0;
        const read_result r = read_integer(t, root, NAMES[i], 4, value);
        print(i ? " %s " : "%s ", NAMES[i]);
        if (r == read_result::ok)
            print("%u", value);
        else
            print(r == read_result::absent ? "absent" : "malformed");
    }
    end_line();
}

}  // namespace

bool check_tree_header(tree &t, uint64_t address)
{
    // Refuses the address before a byte is read through it: 0x40000004 leaves 4 when divided by 8
    // and fails.
    if (address == 0 || address % 8) {
        finding("fdt-header", false, "tree address 0x%x is not usable", address);
        return false;
    }
    if (!open_tree(t, reinterpret_cast<const void *>(address))) {
        // open_tree zeroes t and stops at a wrong magic, so version and totalsize are printed as 0
        // in that case.
        finding("fdt-header", false, "at 0x%x: magic 0x%x version %u totalsize %u", address, t.magic, t.version,
                t.totalsize);
        return false;
    }
    finding("fdt-header", true, "at 0x%x: magic 0x%x version %u totalsize %u", address, t.magic, t.version,
            t.totalsize);
    return true;
}

// An empty reservation block is the one good result; even a single well-formed entry is a failed
// finding.
void check_reservations(const tree &t)
{
    const int64_t n = count_reservations(t);
    if (n < 0)
        finding("fdt-memreserve", false, "the reservation block runs past the tree");
    else if (n == 0)
        finding("fdt-memreserve", true, "none");
    else
        finding("fdt-memreserve", false, "%u entries", static_cast<uint64_t>(n));
}

void check_chosen(const tree &t, chosen_values &chosen)
{
    chosen = chosen_values{};
    // A tree without a root gives -1 here, which scan_node answers with -1 again, so the one test
    // below covers both cases.
    const int32_t node = find_child(t, tree_root(t), "chosen");
    if (node < 0) {
        finding("chosen", false, "no /chosen node");
        return;
    }
    report_bootargs(t, node);

    // A field counts only when its has_ flag is true. The five reads share v, and one that finds
    // no property of the right length leaves it as it was.
    uint64_t v = 0;
    chosen.has_system_table = report_required_integer(t, node, "system-table", "quarn,uefi-system-table", 8, v);
    chosen.system_table = v;
    chosen.has_mmap_start = report_required_integer(t, node, "mmap-start", "quarn,uefi-mmap-start", 8, v);
    chosen.mmap_start = v;
    chosen.has_mmap_size = report_required_integer(t, node, "mmap-size", "quarn,uefi-mmap-size", 4, v);
    chosen.mmap_size = static_cast<uint32_t>(v);
    chosen.has_desc_size = report_required_integer(t, node, "mmap-desc-size", "quarn,uefi-mmap-desc-size", 4, v);
    chosen.desc_size = static_cast<uint32_t>(v);
    chosen.has_desc_ver = report_required_integer(t, node, "mmap-desc-ver", "quarn,uefi-mmap-desc-ver", 4, v);
    chosen.desc_ver = static_cast<uint32_t>(v);

    report_kaslr_seed(t, node);
}

psci_conduit check_firmware_nodes(const tree &t)
{
    const int32_t root = tree_root(t);
    report_root_cells(t, root);
    // The unit address makes this an exact match, while "memory" below also accepts a node such as
    // "memory@40000000".
    report_node(t, root, "pl011@9000000");
    report_node(t, root, "memory");

    // The conduit for the power-off: HVC unless "/psci" says "smc".
    const int32_t psci = find_child(t, root, "psci");
    begin_node_line("psci", psci >= 0);
    tree_property method;
    psci_conduit conduit = psci_conduit::hvc;
    // An empty property is passed over, as length - 1 would wrap around for it.
    if (psci >= 0 && find_property(t, psci, "method", method) && method.length > 0) {
        print(" method \"");
        print_escaped(method.value, method.length - 1);
        print("\"");
        // Length 4 is "smc" with its NUL, so a longer text that merely begins with "smc" keeps
        // HVC.
        if (method.length == 4 && method.value[0] == 's' && method.value[1] == 'm' && method.value[2] == 'c')
            conduit = psci_conduit::smc;
    }
    end_line();
    return conduit;
}
