#!/usr/bin/env python3
"""End-to-end tests: the boot image around the probe kernel, booted on QEMU with edk2.

Each scenario boots one or more machines, reads the firmware console and the probe's report
and checks the lines it expects. Usage:

    e2e_test.py SCENARIO --image probe.efi --probe probe.bin

It exits 0 when every expectation holds; otherwise it prints what was missing and the console
of each boot.
"""
import argparse
import os
import re
import struct
import sys
import tempfile

# The runner is imported from beside this file; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot  # noqa: E402

HEX = r"0x[0-9a-f]+"

# What every successful boot of the probe through the image shows, whatever the machine.
BOOTED = [
    r"^probe: registers: ok x1=0x0 x2=0x0 x3=0x0$",
    rf"^probe: load-address: ok {HEX} \(64 KiB-aligned\)$",
    r"^probe: checksum: ok ",
    r"^probe: fdt-header: ok .* magic 0xd00dfeed version 17 ",
    r"^probe: fdt-memreserve: ok none$",
    r"^probe: bootargs: absent$",
    rf"^probe: system-table: ok {HEX}: signature IBI SYST",
    r"^probe: exit-mmap-table: ok ",
    r"^probe: mmap-record: ok ",
    r"^probe: mmap-start: ok ",
    r"^probe: mmap-size: ok ",
    r"^probe: mmap-desc-size: ok ",
    r"^probe: mmap-desc-ver: ok ",
    r"^probe: runtime-map: ok [1-9][0-9]* runtime descriptors, VirtualStart == PhysicalStart$",
    r"^probe: memreserve-table: ok ",
    r"^probe: result: ok ",
    r"^probe: done$",
]

SEED_PRESENT = rf"^probe: kaslr-seed: present {HEX}$"
SEED_ABSENT = r"^probe: kaslr-seed: absent$"

# The firmware's own tree (machine without ACPI), copied for the kernel.
FIRMWARE_TREE = [
    r"^probe: firmware-dtb-table: present$",
    r"^probe: node /pl011@9000000: present$",
    r"^probe: node /memory: present$",
    r'^probe: node /psci: present method "(hvc|smc)"$',
]

# The tree the image generates when the firmware has none (machine with ACPI).
GENERATED_TREE = [
    r"^probe: firmware-dtb-table: absent$",
    r"^probe: root-cells: #address-cells 2 #size-cells 2$",
    r"^probe: node /pl011@9000000: absent$",
    r"^probe: node /memory: absent$",
    r"^probe: node /psci: absent$",
]

ZSTD_FAILURE = r"^EFI stub: ERROR: ZSTD-decompression failed with status [0-9]+$"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


class Check:
    """Collects the expectations that failed, with the consoles they were read from."""

    def __init__(self):
        self.failures = []
        self.consoles = []

    def boot(self, label, image, **options):
        result = qemu_boot.boot(image, **options)
        self.consoles.append((label, result))
        return result

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)

    def lines(self, result, patterns, label=""):
        for pattern in patterns:
            self.expect(re.search(pattern, result.console, re.M), f"{label}missing line /{pattern}/")

    def absent(self, result, patterns, label=""):
        for pattern in patterns:
            self.expect(not re.search(pattern, result.console, re.M), f"{label}unexpected line /{pattern}/")

    def outcome(self, result, wanted, label=""):
        self.expect(result.outcome == wanted, f"{label}outcome {result.outcome}, expected {wanted}")

    def report(self, name):
        if not self.failures:
            print(f"e2e {name}: every expectation held")
            return 0
        for label, result in self.consoles:
            print(f"===== console of {label} ({result.outcome}, {result.seconds:.1f} s) =====")
            print(result.console)
        print(f"e2e {name}: FAILED")
        for failure in self.failures:
            print(f"  {failure}")
        return 1


def load_address(result):
    m = re.search(rf"^probe: load-address: ok ({HEX}) ", result.console, re.M)
    return int(m.group(1), 16) if m else None


def booted_successfully(check, result, label=""):
    check.outcome(result, "powered-off", label)
    check.lines(result, BOOTED, label)
    check.absent(result, [r"^probe: .*: FAIL"], label)


# Each scenario takes the parsed arguments and a Check, boots, and records what failed.

def default_boot(args, check):
    """No ACPI, an RNG: the firmware's tree copied, /chosen complete with a seed."""
    result = check.boot("default boot", args.image, acpi=False, rng=True, timeout=args.timeout)
    booted_successfully(check, result)
    check.lines(result, FIRMWARE_TREE + [SEED_PRESENT])


def acpi_generated_tree(args, check):
    """With ACPI the firmware installs no tree: the image generates an empty one."""
    result = check.boot("ACPI boot", args.image, acpi=True, rng=True, timeout=args.timeout)
    booted_successfully(check, result)
    check.lines(result, GENERATED_TREE + [SEED_PRESENT])


def no_rng(args, check):
    """Without an RNG there is no seed, and the image is still placed at a 64 KiB boundary."""
    result = check.boot("boot without RNG", args.image, acpi=False, rng=False, timeout=args.timeout)
    booted_successfully(check, result)
    check.lines(result, [SEED_ABSENT])


def random_placement(args, check):
    """Two boots of the same image with an RNG land at different addresses."""
    first = check.boot("first boot", args.image, acpi=False, rng=True, timeout=args.timeout)
    second = check.boot("second boot", args.image, acpi=False, rng=True, timeout=args.timeout)
    booted_successfully(check, first, "first boot: ")
    booted_successfully(check, second, "second boot: ")
    a, b = load_address(first), load_address(second)
    print(f"load addresses: {a and hex(a)} and {b and hex(b)}")
    check.expect(a is not None and b is not None and a != b, f"both boots at {a and hex(a)}")


def corrupt_payload(args, check):
    """Bytes flipped inside the carried frame: decompression fails and the firmware takes over."""
    with open(args.image, "rb") as f:
        image = bytearray(f.read())
    signature = bytes(image[4:8])
    offset, size = struct.unpack_from("<II", image, 8)
    check.expect(signature == b"zimg", f"header signature {signature!r}")
    check.expect(0 < offset and size > 64 and offset + size + 4 <= len(image),
                 f"frame at {offset:#x} size {size:#x} does not fit a file of {len(image):#x} bytes")
    check.expect(image[offset:offset + 4] == ZSTD_MAGIC, f"no zstd frame at payload_offset {offset:#x}")
    if check.failures:
        return
    # Well inside the frame: past its header, clear of its trailer.
    middle = offset + size // 2
    for i in range(middle, middle + 16):
        image[i] ^= 0xFF
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        corrupted = os.path.join(work, "corrupted.efi")
        with open(corrupted, "wb") as f:
            f.write(image)
        result = check.boot("corrupted image", corrupted, acpi=False, rng=True, timeout=args.timeout)
    check.outcome(result, "firmware-returned")
    check.lines(result, [ZSTD_FAILURE])
    check.absent(result, [r"^probe: start$"])


def probe_self_check(args, check):
    """The probe booted directly, without the image: it must notice what is missing.

    QEMU hands it its own tree with no "/chosen" properties of ours, so those findings fail,
    while its own checks pass; with one byte of the probe flipped, its checksum fails."""
    plain = check.boot("probe alone", args.probe, firmware=False, timeout=args.timeout)
    check.outcome(plain, "powered-off", "probe alone: ")
    check.lines(plain, [
        r"^probe: registers: ok ",
        r"^probe: checksum: ok ",
        r"^probe: fdt-header: ok ",
        r"^probe: system-table: FAIL quarn,uefi-system-table missing$",
        r"^probe: mmap-start: FAIL quarn,uefi-mmap-start missing$",
        r"^probe: node /pl011@9000000: present$",
        r"^probe: result: FAIL ",
        r"^probe: done$",
    ], "probe alone: ")

    with open(args.probe, "rb") as f:
        probe = bytearray(f.read())
    # A byte of the data region that nothing reads: only the checksum can notice it.
    probe[len(probe) - 0x100] ^= 0x01
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        flipped = os.path.join(work, "flipped.bin")
        with open(flipped, "wb") as f:
            f.write(probe)
        damaged = check.boot("probe with a flipped byte", flipped, firmware=False, timeout=args.timeout)
    check.lines(damaged, [r"^probe: checksum: FAIL embedded ", r"^probe: done$"], "flipped byte: ")


SCENARIOS = {f.__name__: f for f in (default_boot, acpi_generated_tree, no_rng, random_placement,
                                     corrupt_payload, probe_self_check)}


def main():
    qemu_boot.end_qemu_on_termination()
    parser = argparse.ArgumentParser(description="Quarn end-to-end scenarios on QEMU and edk2")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--image", help="the boot image built around the probe kernel")
    parser.add_argument("--probe", help="the raw probe kernel image")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds allowed for each boot")
    args = parser.parse_args()
    check = Check()
    SCENARIOS[args.scenario](args, check)
    return check.report(args.scenario)


if __name__ == "__main__":
    sys.exit(main())
