#!/usr/bin/env python3
"""The include-direction check on small trees: which edges it lets through and which it reports."""
import os
import pathlib
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_direction import offending_edges  # noqa: E402


def tree_with(root, source, included):
    path = root / source
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'// a file\n#include <stdint.h>\n  #  include "{included}"\n', encoding="utf-8")


class IncludeDirection(unittest.TestCase):
    def test_each_edge_is_allowed_or_reported(self):
        cases = [
            # (file, included, allowed)
            ("boot/entry.cpp", "options/command_line.h", True),
            ("boot/entry.cpp", "features/initrd.h", True),
            ("boot/entry.cpp", "firmware/console.h", True),
            ("boot/entry.cpp", "runtime/string_routines.h", False),
            ("options/option_parser.cpp", "features/efifb_request.h", True),
            ("options/option_parser.cpp", "boot/payload.h", False),
            ("features/tpm_log.cpp", "firmware/guards.h", True),
            ("features/tpm_log.cpp", "options/command_line.h", False),
            ("features/efifb_request.cpp", "options/char_class.h", True),
            ("firmware/pages.cpp", "options/switches.h", True),
            ("firmware/pages.cpp", "features/pci.h", False),
            ("firmware/pages.cpp", "boot/payload.h", False),
            ("runtime/c_bindings.cpp", "firmware/memory.h", True),
            ("runtime/image_symbols.cpp", "boot/image_layout.h", False),
            ("arch/cpu_host.cpp", "arch/cpu_host.h", True),
            ("uefi/tables.h", "uefi/console.h", True),
            # The shared headers read only uefi/ and each other.
            ("options/switches.h", "uefi/types.h", True),
            ("options/char_class.h", "options/switches.h", True),
            ("options/switches.h", "options/command_line.h", False),
            ("options/char_class.h", "firmware/console.h", False),
            ("uefi/types.h", "firmware/console.h", False),
            ("arch/cpu.h", "boot/jump.h", False),
            # Nothing outside the product's folders.
            ("boot/entry.cpp", "tests/sim/sim_firmware.h", False),
            ("firmware/console.cpp", "console.h", False),
        ]
        for source, included, allowed in cases:
            with self.subTest(edge=f"{source} -> {included}"), tempfile.TemporaryDirectory() as directory:
                root = pathlib.Path(directory)
                tree_with(root, source, included)
                expected = [] if allowed else [(source, included)]
                self.assertEqual(offending_edges(root), expected)

    def test_every_offending_edge_of_a_tree_is_listed(self):
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            tree_with(root, "firmware/a.h", "boot/b.h")
            tree_with(root, "features/c/d.cpp", "options/e.h")
            (root / "boot").mkdir()
            (root / "boot" / "notes.txt").write_text('#include "tests/x.h"\n', encoding="utf-8")
            self.assertEqual(
                sorted(offending_edges(root)), [("features/c/d.cpp", "options/e.h"), ("firmware/a.h", "boot/b.h")]
            )


if __name__ == "__main__":
    unittest.main()
