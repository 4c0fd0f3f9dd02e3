#!/usr/bin/env python3
"""Checks the direction of the includes between the product's folders.

boot/ may include options/, features/ and firmware/; options/ may include features/ and
firmware/; features/ may include firmware/; firmware/ includes none of them. runtime/ (code
of the image alone) may include firmware/, never boot/. The shared headers -- everything in
uefi/ and arch/, and the options' switches and character classes -- may be included from
anywhere and themselves include only uefi/ and each other. Every folder may include its own
files.

Usage: include_direction.py [ROOT]. Prints each offending edge as "file -> included" and
exits 1 when there is one.
"""

import pathlib
import re
import sys

FOLDERS = ("uefi", "firmware", "boot", "options", "features", "arch", "runtime")

# The folders each folder may include besides itself and the shared headers.
MAY_INCLUDE = {
    "boot": {"options", "features", "firmware"},
    "options": {"features", "firmware"},
    "features": {"firmware"},
    "firmware": set(),
    "runtime": {"firmware"},
    # The shared layer stands on uefi/ alone.
    "uefi": set(),
    "arch": set(),
}

SHARED_FOLDERS = {"uefi", "arch"}
SHARED_FILES = {"options/switches.h", "options/char_class.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path):
    return path.split("/", 1)[0] if "/" in path else ""


def is_shared(path):
    return folder_of(path) in SHARED_FOLDERS or path in SHARED_FILES


def edge_allowed(source, included):
    if is_shared(source):
        # A shared file (headers and the sources beside them in uefi/ and arch/) reads only
        # uefi/ and the other shared headers.
        return is_shared(included)
    if is_shared(included):
        return True
    source_folder = folder_of(source)
    target_folder = folder_of(included)
    return target_folder == source_folder or target_folder in MAY_INCLUDE[source_folder]


def includes_of(root):
    """Yields (file, included) for every quoted include of the checked folders."""
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            source = path.relative_to(root).as_posix()
            for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
                yield source, included


def offending_edges(root):
    return [(source, included) for source, included in includes_of(root) if not edge_allowed(source, included)]


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    edges = offending_edges(root)
    for source, included in edges:
        print(f"{source} -> {included}")
    if edges:
        print(f"{len(edges)} include(s) against the folders' direction", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
