#!/usr/bin/env python3
"""The runner's reading of the console: escape stripping and telling when the firmware is back."""
import os
import sys
import unittest

# The runner is imported from beside this file; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_boot import firmware_has_control_again, image_returned, strip_console  # noqa: E402


class StripConsole(unittest.TestCase):
    def test_escape_sequences_and_carriage_returns_go(self):
        cases = [
            (b"\x1b[0m\x1b[37m\x1b[40mBdsDxe: x\r\n", "BdsDxe: x\n"),
            (b"\x1b[25;01H\x1b[=3hShell> \r\n", "Shell> \n"),
            (b"\x1b[?25lEFI stub: ERROR: a\r\n\x1b[?25h", "EFI stub: ERROR: a\n"),
            # Only ESC [ introduces a sequence: other bytes stay, so nothing is matched by accident.
            (b"[1mprobe: done\n", "[1mprobe: done\n"),
            (b"probe: \xffdone\n", "probe: \ufffddone\n"),
        ]
        for raw, text in cases:
            with self.subTest(raw=raw):
                self.assertEqual(strip_console(raw), text)


class FirmwareHasControlAgain(unittest.TestCase):
    def test_boot_manager_or_shell_lines(self):
        cases = [
            ("UEFI firmware (version  built at ...)\nEFI stub: ERROR: x\n", False),
            ("probe: start\nprobe: done\n", False),
            ("EFI stub: ERROR: x\nBdsDxe: failed to load Boot0001 \"UEFI Non-Block Boot Device\"\n", True),
            ("UEFI Interactive Shell v2.2\n", True),
            ("Shell> \n", True),
            # A probe line that merely mentions the boot manager is not the boot manager.
            ("probe: bootargs: present \"BdsDxe:\"\n", False),
        ]
        for console, expected in cases:
            with self.subTest(console=console):
                self.assertEqual(firmware_has_control_again(console), expected)


class ImageReturned(unittest.TestCase):
    def test_through_the_shell_only_the_scripts_marker_counts(self):
        shell = "BdsDxe: starting Boot0003 \"EFI Internal Shell\"\nUEFI Interactive Shell v2.2\n"
        cases = [
            (shell + "EFI stub: Exiting boot services...\n", "quarn-e2e: returned", False),
            (shell + "EFI stub: ERROR: x\nquarn-e2e: returned\n", "quarn-e2e: returned", True),
            # The script's own echo of its command line is not the marker.
            (shell + "echo quarn-e2e: returned\n", "quarn-e2e: returned", False),
            (shell, None, True),
        ]
        for console, marker, expected in cases:
            with self.subTest(console=console, marker=marker):
                self.assertEqual(image_returned(console, marker), expected)


if __name__ == "__main__":
    unittest.main()
