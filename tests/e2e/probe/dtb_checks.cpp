// The marker property that the end-to-end tests put into the root of a tree they hand to the
// boot image as a "dtb=" file: present only when that tree reached the kernel.
#include "checks.h"
#include "report.h"

void check_tree_marker(const tree &t)
{
    tree_property p;
    if (!find_property(t, tree_root(t), "quarn,test-marker", p) || p.length == 0) {
        observation("dtb-marker", "absent");
        return;
    }
    begin_line("dtb-marker", "present");
    print("\"");
    print_escaped(p.value, p.length - 1);
    print("\"");
    end_line();
}
