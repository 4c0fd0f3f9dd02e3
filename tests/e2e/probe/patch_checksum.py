#!/usr/bin/env python3
"""Embeds the probe kernel's checksum: the FNV-1a 64-bit hash of every byte in front of the
8-byte slot that ends the raw image, written little-endian into that slot. The probe computes
the same hash over itself at entry, so a match proves its bytes arrived exactly."""
import struct
import sys

UNPATCHED = struct.pack("<Q", 0x544F4C534D555343)  # "CSUMSLOT"


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: patch_checksum.py RAW_IN BIN_OUT", file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if len(data) < 8 or data[-8:] != UNPATCHED:
        print("patch_checksum: the image does not end in the checksum slot", file=sys.stderr)
        return 1
    body = data[:-8]
    with open(sys.argv[2], "wb") as f:
        f.write(body + struct.pack("<Q", fnv1a64(body)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
