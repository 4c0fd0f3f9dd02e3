#!/usr/bin/env python3
"""End-to-end tests: the boot image around the probe kernel, booted on QEMU with edk2.

Each scenario boots one or more machines, reads the firmware console and the probe's report
and checks the lines it expects. Usage:

    e2e_test.py SCENARIO --image probe.efi --probe probe.bin

It exits 0 when every expectation holds; otherwise it prints what was missing and the console
of each boot.
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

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
    rf"^probe: kernel-allocation: ok image_size {HEX}, EfiLoaderCode covers {HEX} bytes from the load address {HEX}$",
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

# A successful boot with a command line: the same, but "bootargs" is checked by the scenario.
BOOTED_WITH_ARGS = [p for p in BOOTED if "bootargs" not in p]

# Without "nokaslr" the image is placed at 64 KiB boundaries; with it, at 2 MiB boundaries.
KASLR_OFF_ALIGNMENT = 0x200000

# The longest command line the image keeps whole, and what it says when it must cut one.
COMMAND_LINE_LIMIT = 2048
TRUNCATED = r"^EFI stub: ERROR: Command line is too long: truncated to ([0-9]+) bytes$"
MEASUREMENT_WARNING = r"Failed to measure data for event"

# The tagged event of the load options, as the image logs it into PCR 9.
LOAD_OPTIONS_TAG = 0x8F3B22ED
LOAD_OPTIONS_EVENT_TEXT = b"LOADED_IMAGE::LoadOptions\x00"

# The information messages that "efi=debug" lets through, in boot order.
DEBUG_MESSAGES = [
    r"^EFI stub: Decompressing Quarn Kernel\.\.\.$",
    r"^EFI stub: Using DTB from configuration table$",
    r"^EFI stub: Exiting boot services\.\.\.$",
]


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


def booted_successfully(check, result, label="", patterns=BOOTED):
    check.outcome(result, "powered-off", label)
    check.lines(result, patterns, label)
    check.absent(result, [r"^probe: .*: FAIL"], label)


def escaped(data):
    """Bytes as the probe prints them: printable ASCII as is, anything else as \\xNN."""
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in data)


def bootargs_line(text):
    return rf'^probe: bootargs: present "{re.escape(escaped(text.encode()))}"$'


def kept_command_line(text):
    """The command line the image makes of ASCII load options: whole up to 2047 bytes; a longer
    one cut at its last white space outside double quotes before the limit. Returns the line
    and the cut length (None when nothing was cut)."""
    count, cut, quoted = 0, 0, False
    for ch in text:
        if ch in "\0\n":
            return text[:count], None
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "\t\v\f\r ":
            cut = count
        count += 1
        if count >= COMMAND_LINE_LIMIT:
            return text[:cut], cut
    return text, None


def load_options_digest(text):
    """SHA-256 of the load options the firmware passes for -append: UTF-16LE units and one NUL unit."""
    return hashlib.sha256((text + "\0").encode("utf-16-le")).hexdigest()


def carried_frame(image, check):
    """Where the image's header places the zstd frame: (payload_offset, payload_size), checked
    against the file, or None. The 4-byte size trailer follows the frame."""
    signature = bytes(image[4:8])
    offset, size = struct.unpack_from("<II", image, 8)
    check.expect(signature == b"zimg", f"header signature {signature!r}")
    check.expect(0 < offset and size > 64 and offset + size + 4 <= len(image),
                 f"frame at {offset:#x} size {size:#x} does not fit a file of {len(image):#x} bytes")
    check.expect(image[offset:offset + 4] == ZSTD_MAGIC, f"no zstd frame at payload_offset {offset:#x}")
    return None if check.failures else (offset, size)


def corrupted_image(args, check, work):
    """A copy of the image with bytes flipped well inside the carried frame, or None."""
    with open(args.image, "rb") as f:
        image = bytearray(f.read())
    frame = carried_frame(image, check)
    if frame is None:
        return None
    offset, size = frame
    # Past the frame's header, clear of its trailer.
    middle = offset + size // 2
    for i in range(middle, middle + 16):
        image[i] ^= 0xFF
    corrupted = os.path.join(work, "corrupted.efi")
    with open(corrupted, "wb") as f:
        f.write(image)
    return corrupted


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
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        corrupted = corrupted_image(args, check, work)
        if corrupted is None:
            return
        result = check.boot("corrupted image", corrupted, acpi=False, rng=True, timeout=args.timeout)
    check.outcome(result, "firmware-returned")
    check.lines(result, [ZSTD_FAILURE])
    check.absent(result, [r"^probe: start$"])


def quiet_corrupt_payload(args, check):
    """With "quiet" the decompression error stays off the console; the firmware still gets control back."""
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        corrupted = corrupted_image(args, check, work)
        if corrupted is None:
            return
        result = check.boot("corrupted image, quiet", corrupted, acpi=False, rng=True, append="quiet",
                            timeout=args.timeout)
    check.outcome(result, "firmware-returned")
    check.absent(result, [r"ZSTD-decompression failed", r"^EFI stub: ", r"^probe: start$"])


def nokaslr(args, check):
    """With "nokaslr" the options become "bootargs" as they are, with no seed and placement at 2 MiB."""
    result = check.boot("nokaslr boot", args.image, acpi=False, rng=True, append="nokaslr", timeout=args.timeout)
    booted_successfully(check, result, patterns=BOOTED_WITH_ARGS)
    check.lines(result, [bootargs_line("nokaslr"), SEED_ABSENT])
    address = load_address(result)
    check.expect(address is not None and address % KASLR_OFF_ALIGNMENT == 0,
                 f"load address {address and hex(address)} is not 2 MiB-aligned")


def efi_debug(args, check):
    """With "efi=debug" every information message prints; with no TPM nothing is measured or logged."""
    result = check.boot("efi=debug boot", args.image, acpi=False, rng=True, append="efi=debug",
                        timeout=args.timeout)
    booted_successfully(check, result, patterns=BOOTED_WITH_ARGS)
    check.lines(result, DEBUG_MESSAGES + [bootargs_line("efi=debug"), SEED_PRESENT,
                                          r"^probe: tpm-log-table: absent$"])
    positions = [m.start() for m in (re.search(p, result.console, re.M) for p in DEBUG_MESSAGES) if m]
    check.expect(positions == sorted(positions), "the information messages are out of boot order")
    check.absent(result, [MEASUREMENT_WARNING])


def long_command_line(args, check):
    """A line past 2047 bytes is cut at its last unquoted white space before the limit; the quoted
    white space in front of the limit is no cut point, and the options in the kept part apply."""
    words = " ".join(f"w{i:03d}" for i in range(400))  # 1999 bytes
    text = f'nokaslr {words} q="quoted white space across the limit of the line" tail'
    kept, cut = kept_command_line(text)
    check.expect(len(text) > 2047 and cut is not None and text[cut] == " " and '"' not in kept,
                 f"the test's line does not straddle the limit as intended (cut {cut})")
    result = check.boot("long command line", args.image, acpi=False, rng=True, append=text, timeout=args.timeout)
    booted_successfully(check, result, patterns=BOOTED_WITH_ARGS)
    check.lines(result, [TRUNCATED.replace("([0-9]+)", str(cut)), bootargs_line(kept), SEED_ABSENT])


def kernel_memory_image(args, check):
    """The probe's Image header states an image_size beyond its file: the allocation the image
    makes for it covers that whole size, not just the file."""
    with open(args.probe, "rb") as f:
        probe = f.read()
    (image_size,) = struct.unpack_from("<Q", probe, 16)
    check.expect(probe[0x38:0x3C] == b"ARM\x64" and image_size > len(probe),
                 f"the probe's header does not state an image_size beyond its {len(probe):#x}-byte file")
    result = check.boot("boot of a kernel larger in memory", args.image, acpi=False, rng=True, timeout=args.timeout)
    booted_successfully(check, result)
    m = re.search(rf"^probe: kernel-allocation: ok image_size ({HEX}), EfiLoaderCode covers ({HEX}) bytes ",
                  result.console, re.M)
    check.expect(m and int(m.group(1), 16) == image_size and int(m.group(2), 16) >= image_size,
                 f"the allocation does not cover image_size {image_size:#x}")


class Swtpm:
    """A software TPM for one boot: set up and started in a directory of its own, stopped by the
    pid it wrote, whatever happens in between."""

    def __init__(self, work):
        self.state = os.path.abspath(work)
        self.socket = os.path.join(self.state, "sock")
        self.pid_file = os.path.join(self.state, "pid")
        self.swtpm = os.environ.get("QUARN_SWTPM", "swtpm")
        self.setup = os.environ.get("QUARN_SWTPM_SETUP", "swtpm_setup")

    def __enter__(self):
        subprocess.run([self.setup, "--tpm2", "--tpmstate", self.state, "--createek", "--overwrite"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=60)
        subprocess.run([self.swtpm, "socket", "--tpm2", "--tpmstate", f"dir={self.state}",
                        "--ctrl", f"type=unixio,path={self.socket}", "-d", "--pid", f"file={self.pid_file}"],
                       stdin=subprocess.DEVNULL, check=True, timeout=30)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self

    def qemu_options(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def __exit__(self, *exc):
        try:
            with open(self.pid_file) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return False
        for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return False
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    return False
                time.sleep(0.05)
        return False


def tpm_event_log(args, check):
    """With a TPM the load options are measured into PCR 9 as a tagged event and the firmware's
    crypto-agile log reaches the kernel in the image's table."""
    text = 'measured "load options" nokaslr'
    with tempfile.TemporaryDirectory(prefix="quarn-tpm-") as work:
        with Swtpm(work) as tpm:
            result = check.boot("boot with a TPM", args.image, acpi=False, rng=True, append=text,
                                extra=tpm.qemu_options(), timeout=args.timeout)
    booted_successfully(check, result, patterns=BOOTED_WITH_ARGS)
    digest = load_options_digest(text)
    check.lines(result, [
        bootargs_line(text),
        r"^probe: tpm-log-table: present log_size [1-9][0-9]* final_preboot_size [0-9]+ log_format 2$",
        r"^probe: tpm-log-padding: ok ",
        r"^probe: tpm-log-header: ok ",
        r"^probe: tpm-log-walk: ok ",
        rf'^probe: tpm-tagged-event: pcr 9 tag {LOAD_OPTIONS_TAG:#x} '
        rf'data "{re.escape(escaped(LOAD_OPTIONS_EVENT_TEXT))}" sha256 {digest}$',
    ])
    check.absent(result, [MEASUREMENT_WARNING])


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


# A PCI-to-PCI bridge (a root port on bus 0) with a device behind it on bus 1.
PCI_BEHIND_BRIDGE = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1", "-device", "virtio-rng-pci,bus=rp1"]
PCI_BRIDGE_CLASS = 0x604


def pci_functions(result):
    """The probe's PCI functions: (bus, device, function) -> (class word, bus master on)."""
    found = {}
    for m in re.finditer(r"^probe: pci-function: bus ([0-9]+) device ([0-9]+) function ([0-9]+) "
                         rf"class ({HEX}) command {HEX} bus-master (on|off)$", result.console, re.M):
        found[tuple(int(g) for g in m.groups()[:3])] = (int(m.group(4), 16), m.group(5) == "on")
    return found


def pci_bus_master(args, check):
    """With "efi=disable_early_pci_dma" the bridge's Bus Master Enable is clear when the kernel
    starts, and the device behind it has been stopped; without the option both keep it set."""
    for option, bus_master in ((None, True), ("efi=disable_early_pci_dma", False)):
        label = f"{option or 'no option'}: "
        result = check.boot(label, args.image, acpi=False, rng=False, append=option, extra=PCI_BEHIND_BRIDGE,
                            timeout=args.timeout)
        booted_successfully(check, result, label, BOOTED_WITH_ARGS)
        check.lines(result, [rf"^probe: pcie: ecam {HEX} buses 0 to "], label)
        functions = pci_functions(result)
        bridges = [f for f, (class_word, _) in functions.items() if class_word == PCI_BRIDGE_CLASS and f[0] == 0]
        behind = [f for f in functions if f[0] == 1]
        check.expect(len(bridges) == 1, f"{label}one bridge on bus 0, found {bridges}")
        check.expect(len(behind) == 1, f"{label}one device on bus 1, found {behind}")
        for where in bridges + behind:
            check.expect(functions[where][1] == bus_master,
                         f"{label}bus master of {where} {'off' if bus_master else 'on'}")
        check.absent(result, [r"Failed to (locate PCI I/O handles|disable PCI busmastering)"], label)


# ---- Secure Boot and the platform check ----

# The test key and certificate of the Secure Boot firmware's enrolled variables; the key file is
# encrypted with this pass phrase.
TEST_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
TEST_CERTIFICATE = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
TEST_KEY_PASS_PHRASE = "snakeoil"

SECURE_BOOT_ENABLED = r"^EFI stub: UEFI Secure Boot is enabled\.$"
DTB_IGNORED = r"^EFI stub: ERROR: Ignoring DTB from command line\.$"
TREE_FROM_FIRMWARE = r"^EFI stub: Using DTB from configuration table$"


def signed_image(image, work):
    """A copy of image signed with the test key, decrypted into work for the signing only."""
    key = os.path.join(work, "key.pem")
    signed = os.path.join(work, "signed.efi")
    subprocess.run([os.environ.get("QUARN_OPENSSL", "openssl"), "rsa", "-in", TEST_KEY,
                    "-passin", f"pass:{TEST_KEY_PASS_PHRASE}", "-out", key],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=30)
    subprocess.run([os.environ.get("QUARN_SBSIGN", "sbsign"), "--key", key, "--cert", TEST_CERTIFICATE,
                    "--output", signed, image],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=30)
    os.remove(key)
    return signed


def secure_boot(args, check):
    """On firmware that enforces Secure Boot the signed image boots, reports the state and ignores
    a "dtb=" option, so the firmware's tree reaches the kernel; the same image unsigned is refused
    and never runs."""
    options = "efi=debug dtb=\\board.dtb"
    with tempfile.TemporaryDirectory(prefix="quarn-sb-") as work:
        signed = signed_image(args.image, work)
        result = check.boot("signed image", signed, secure_boot=True, acpi=False, append=options,
                            timeout=args.timeout)
    booted_successfully(check, result, "signed: ", patterns=BOOTED_WITH_ARGS)
    check.lines(result, [SECURE_BOOT_ENABLED, DTB_IGNORED, TREE_FROM_FIRMWARE, bootargs_line(options)]
                + FIRMWARE_TREE, "signed: ")

    # The firmware starts a -kernel image before its boot options: had the image run, its
    # "efi=debug" messages would stand before the boot manager's first line.
    refused = check.boot("unsigned image", args.image, secure_boot=True, acpi=False, append="efi=debug",
                         timeout=args.timeout)
    check.outcome(refused, "firmware-returned", "unsigned: ")
    check.absent(refused, [r"^EFI stub: ", r"^probe: start$"], "unsigned: ")


QUIRK_WARNING = r"^EFI stub: WARNING: Working around broken SetVirtualAddressMap\(\)$"
# QEMU's SMBIOS processor record, made to name a machine the image keeps the virtual map for.
ALTRA_VERSION = ["-smbios", "type=4,version=Ampere(TM) Altra(TM) Processor Q80-30"]
# The identifier's low word masked with 0xFFFF000F gives 0x0A160001; the masked bits are set.
RECOGNISED_ID = ["-smbios", f"type=4,processor-id={0x0A163451}"]

RUNTIME_IDENTITY = [r"^probe: firmware-pointers: ok physical: "]
RUNTIME_VIRTUAL = [
    r"^probe: firmware-pointers: ok virtual: ",
    r"^probe: runtime-map: ok [1-9][0-9]* runtime descriptors, virtual layout from 0x20000000$",
]
BOOTED_VIRTUAL = [p for p in BOOTED if "runtime-map" not in p]


def virtual_map_quirk(args, check):
    """QEMU's own processor record is not recognised: the runtime services keep their physical
    addresses. A recognised version text or identifier gets the warning (at warning level, so
    without "efi=debug"), SetVirtualAddressMap is called (the firmware's own pointers turn
    virtual) and the exit map carries the virtual layout; "efi=novamap" there keeps identity."""
    plain = check.boot("QEMU's processor", args.image, acpi=False, timeout=args.timeout)
    booted_successfully(check, plain, "QEMU's processor: ")
    check.lines(plain, RUNTIME_IDENTITY, "QEMU's processor: ")
    check.absent(plain, [QUIRK_WARNING], "QEMU's processor: ")

    for label, smbios in (("by version", ALTRA_VERSION), ("by identifier", RECOGNISED_ID)):
        result = check.boot(f"recognised {label}", args.image, acpi=False, extra=smbios, timeout=args.timeout)
        booted_successfully(check, result, f"recognised {label}: ", patterns=BOOTED_VIRTUAL)
        check.lines(result, [QUIRK_WARNING] + RUNTIME_VIRTUAL, f"recognised {label}: ")

    novamap = check.boot("recognised with efi=novamap", args.image, acpi=False, append="efi=novamap",
                         extra=ALTRA_VERSION, timeout=args.timeout)
    booted_successfully(check, novamap, "efi=novamap: ", patterns=BOOTED_WITH_ARGS)
    check.lines(novamap, [QUIRK_WARNING, bootargs_line("efi=novamap")] + RUNTIME_IDENTITY, "efi=novamap: ")


# ---- graphics: the display-information table on ramfb -------------------------------------------

RAMFB = ["-device", "ramfb"]
DISPLAY_TABLE = re.compile(
    r"^probe: display-table: present kind 0x70 (?P<width>\d+)x(?P<height>\d+) bpp (?P<bpp>\d+) "
    r"stride (?P<stride>\d+) size (?P<size>\d+) base 0x(?P<base>[0-9a-f]+) flags 0x(?P<flags>[0-9a-f]+) "
    r"red (?P<red>\d+/\d+) green (?P<green>\d+/\d+) blue (?P<blue>\d+/\d+) pad (?P<pad>\d+/\d+) buffers 1$", re.M)
DISPLAY_ABSENT = r"^probe: display-table: absent$"
DISPLAY_LAYOUT_OK = r"^probe: display-layout: ok "
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\S*)$", re.M)
LISTING_PROMPT = "Press any key to continue (or wait 10 seconds)"
INVALID_MODE = r"^EFI stub: ERROR: Requested mode is invalid$"
PAINTED = "probe: display-painted: "
# The test pattern's quadrants, as the screen shows them.
RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)


def display_table(check, result, label=""):
    """The table's fields as the probe reported them, or None."""
    m = DISPLAY_TABLE.search(result.console)
    check.expect(m is not None, f"{label}no display table of kind 0x70")
    check.lines(result, [DISPLAY_LAYOUT_OK], label)
    return {k: (v if "/" in v else int(v, 16) if k in ("base", "flags") else int(v))
            for k, v in m.groupdict().items()} if m else None


def expect_linear_bgr_mode(check, table, width, height, label=""):
    """ramfb's modes: 32-bit blue-green-red pixels, lines without padding."""
    if table is None:
        return
    got = (table["width"], table["height"], table["bpp"], table["stride"], table["size"],
           table["red"], table["green"], table["blue"], table["pad"])
    wanted = (width, height, 32, width * 4, width * 4 * height, "8/16", "8/8", "8/0", "8/24")
    check.expect(got == wanted, f"{label}display table {got}, expected {wanted}")


def photographer(picture_path):
    """On the probe's "painted" line: a screen dump, then the go-ahead on the serial console."""
    def on_console(console, session):
        if PAINTED in console and "dumped" not in session.seen:
            session.screendump(picture_path)
            session.seen["dumped"] = True
            session.type(b"g")
    return on_console


def key_for_listing(console, session):
    """Ends the listing's key wait with a key on the serial console, once."""
    if LISTING_PROMPT in console and "key" not in session.seen:
        session.seen["key"] = True
        session.type(b" ")


def check_pattern(check, picture, width, height, label=""):
    """The quadrants at their corners and centres: a wrong base, stride or colour position shows."""
    check.expect((picture.width, picture.height) == (width, height),
                 f"{label}screen {picture.width}x{picture.height}, expected {width}x{height}")
    if (picture.width, picture.height) != (width, height):
        return
    w, h = width, height
    places = {
        RED: [(0, 0), (w // 4, h // 4), (w // 2 - 1, h // 2 - 1)],
        GREEN: [(w - 1, 0), (3 * w // 4, h // 4), (w // 2, h // 2 - 1)],
        BLUE: [(0, h - 1), (w // 4, 3 * h // 4), (w // 2 - 1, h // 2)],
        WHITE: [(w - 1, h - 1), (3 * w // 4, 3 * h // 4), (w // 2, h // 2)],
    }
    for colour, points in places.items():
        for x, y in points:
            check.expect(picture.pixel(x, y) == colour, f"{label}pixel ({x}, {y}) is {picture.pixel(x, y)}, expected {colour}")


def display_absent(args, check):
    """Without a graphics device the kernel finds no display table, and nothing is said of it.
    The same holds for virtio-gpu-pci, for which this firmware offers the image no output with a
    frame buffer (the listing does not even start)."""
    for label, extra in (("no graphics device", []), ("virtio-gpu-pci", ["-device", "virtio-gpu-pci"])):
        result = check.boot(label, args.image, acpi=False, rng=True, append="video=efifb:list", extra=extra,
                            timeout=args.timeout)
        booted_successfully(check, result, f"{label}: ", BOOTED_WITH_ARGS)
        check.lines(result, [DISPLAY_ABSENT], f"{label}: ")
        check.absent(result, [r"^EFI stub: ", r"^Available graphics modes"], f"{label}: ")


def ramfb_picture(args, check):
    """The probe paints through the table, for the current mode and for one set by
    "video=efifb:WxH"; the screen dumps show the pattern where the table says it is."""
    os.makedirs(args.artefacts, exist_ok=True)
    for label, append, size in (("current mode", "probe.paint", None),
                                ("video=efifb:640x480", "video=efifb:640x480 probe.paint", (640, 480))):
        with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
            dump = os.path.join(work, "screen.ppm")
            result = check.boot(label, args.image, acpi=False, rng=True, append=append, extra=RAMFB,
                                timeout=args.timeout, on_console=photographer(dump))
            booted_successfully(check, result, f"{label}: ", BOOTED_WITH_ARGS)
            check.lines(result, [r"^probe: display-go-ahead: ok "], f"{label}: ")
            table = display_table(check, result, f"{label}: ")
            check.expect(os.path.exists(dump), f"{label}: no screen dump")
            if table is None or not os.path.exists(dump):
                continue
            width, height = size or (table["width"], table["height"])
            expect_linear_bgr_mode(check, table, width, height, f"{label}: ")
            picture = qemu_boot.read_ppm(dump)
            name = "ramfb-" + ("current" if size is None else f"{width}x{height}") + ".png"
            picture.write_png(os.path.join(args.artefacts, name))
            check_pattern(check, picture, width, height, f"{label}: ")


def ramfb_modes(args, check):
    """"list" prints the modes also under "quiet" and a key on the serial console ends its wait;
    "auto" sets the largest, "WxH" a listed one, and "mode=N" beyond the list keeps the current."""
    result = check.boot("video=efifb:list quiet", args.image, acpi=False, rng=True,
                        append="video=efifb:list quiet", extra=RAMFB, timeout=args.timeout,
                        on_console=key_for_listing)
    booted_successfully(check, result, "list: ", BOOTED_WITH_ARGS)
    modes = [(int(n), cur == "*", usable == " ", int(w), int(h), fmt)
             for n, cur, usable, w, h, fmt in MODE_LINE.findall(result.console)]
    check.lines(result, [rf"^Available graphics modes are 0-{len(modes) - 1}$", r"^  \* = current mode$",
                         r"^  - = unusable mode$", rf"^{re.escape(LISTING_PROMPT)}$"], "list: ")
    check.absent(result, [r"^EFI stub: "], "list: ")
    check.expect(result.seconds < 10, f"list: the boot took {result.seconds:.1f} s: the key did not end the wait")
    current = [m for m in modes if m[1]]
    others = [m for m in modes if not m[1] and m[2]]
    check.expect(len(modes) >= 2 and len(current) == 1 and others,
                 f"list: expected several modes, one current: {modes}")
    if check.failures:
        return
    _, _, _, current_w, current_h, _ = current[0]
    largest = max((m for m in modes if m[2]), key=lambda m: (m[3] * m[4], -m[0]))
    chosen = others[0]

    for label, append, (width, height), messages in (
            ("auto", "video=efifb:auto", largest[3:5], []),
            ("WxH", f"video=efifb:{chosen[3]}x{chosen[4]}", chosen[3:5], []),
            ("mode beyond the list", f"video=efifb:mode={len(modes)}", (current_w, current_h), [INVALID_MODE])):
        booted = check.boot(label, args.image, acpi=False, rng=True, append=append, extra=RAMFB,
                            timeout=args.timeout)
        booted_successfully(check, booted, f"{label}: ", BOOTED_WITH_ARGS)
        check.lines(booted, messages, f"{label}: ")
        expect_linear_bgr_mode(check, display_table(check, booted, f"{label}: "), width, height, f"{label}: ")


# ---- the initial RAM disk, files from FAT volumes and "dtb=" files -----------------------------

INITRD_TAG = 0x8F3B22EC
# The line the startup script prints behind the image's command: the image has returned.
RETURNED = "quarn-e2e: image returned"


def fnv1a64(data):
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def initrd_table_line(data):
    return rf"^probe: initrd-table: base ({HEX}) size {len(data)} fnv1a64 {fnv1a64(data):#x}$"


def check_initrd_table(check, result, data, label=""):
    """The disk's base from the probe's report, which must describe data; checks its alignment."""
    m = re.search(initrd_table_line(data), result.console, re.M)
    check.expect(m is not None, f"{label}no initrd table over the {len(data)} bytes given")
    if m:
        base = int(m.group(1), 16)
        check.expect(base % 0x10000 == 0, f"{label}initrd base {base:#x} is not 64 KiB-aligned")


def random_file(path, size):
    data = os.urandom(size)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return data


def fat_disk(directory, index, slot, whole_disk=False):
    """QEMU's virtual FAT disk over a directory, on its own virtio-blk device at a fixed PCI
    slot: partitioned (a boot disk), or a whole-disk volume without a partition table."""
    kind = "fat:floppy:" if whole_disk else "fat:"
    return ["-drive", f"if=none,id=fat{index},format=raw,readonly=on,file={kind}{directory}",
            "-device", f"virtio-blk-pci,drive=fat{index},addr={slot:#x}"]


def shell_boot(check, label, args, volume, options, extra=()):
    """Boots from the FAT volume through the firmware's shell, whose startup script starts the
    image with the options (the whole line, program path included, is its load options)."""
    shutil.copyfile(args.image, os.path.join(volume, "probe.efi"))
    with open(os.path.join(volume, "startup.nsh"), "w", newline="") as f:
        f.write(f"@echo -off\r\nfs0:\\probe.efi {options}\r\necho {RETURNED}\r\n")
    return check.boot(label, None, acpi=False, rng=True, returned_marker=RETURNED,
                      extra=fat_disk(volume, 0, 4) + list(extra), timeout=args.timeout)


def flat_tree(marker):
    """A device tree of a root with two cells and a marker property, as a version 17 blob."""
    strings = b""
    structure = struct.pack(">II", 1, 0)  # the root node, its empty name padded
    for name, value in ((b"#address-cells", struct.pack(">I", 2)), (b"#size-cells", struct.pack(">I", 2)),
                        (b"quarn,test-marker", marker.encode() + b"\0")):
        structure += struct.pack(">III", 3, len(value), len(strings)) + value + b"\0" * (-len(value) % 4)
        strings += name + b"\0"
    structure += struct.pack(">II", 2, 9)  # end of the root, end of the structure
    reservations = b"\0" * 16
    off_reservations = 40
    off_structure = off_reservations + len(reservations)
    off_strings = off_structure + len(structure)
    total = off_strings + len(strings)
    header = struct.pack(">10I", 0xd00dfeed, total, off_structure, off_strings, off_reservations, 17, 16, 0,
                         len(strings), len(structure))
    return header + reservations + structure + strings


def initrd_firmware_route(args, check):
    """-initrd offers an odd-sized file through the firmware's load-file provider on the media
    path: the table describes it, 64 KiB-aligned; "noinitrd" leaves it out."""
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        path = os.path.join(work, "initrd.img")
        data = random_file(path, 3 * 1024 * 1024 + 12345)
        result = check.boot("initrd from the firmware", args.image, append="efi=debug", extra=["-initrd", path],
                            timeout=args.timeout)
        booted_successfully(check, result, patterns=BOOTED_WITH_ARGS)
        check.lines(result, [r"^EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path$"])
        check_initrd_table(check, result, data)
        off = check.boot("noinitrd", args.image, append="noinitrd efi=debug", extra=["-initrd", path],
                         timeout=args.timeout)
    booted_successfully(check, off, "noinitrd: ", patterns=BOOTED_WITH_ARGS)
    check.lines(off, [r"^probe: initrd-table: absent$"], "noinitrd: ")
    check.absent(off, [r"Loaded initrd"], "noinitrd: ")


def initrd_measured(args, check):
    """With a TPM the disk from the firmware is measured into PCR 9 as the initrd's tagged event,
    which stands in the final-events table with the file's SHA-256 digest."""
    with tempfile.TemporaryDirectory(prefix="quarn-tpm-") as work:
        path = os.path.join(work, "initrd.img")
        data = random_file(path, 1024 * 1024 + 7)
        with Swtpm(work) as tpm:
            result = check.boot("measured initrd", args.image, append="efi=debug",
                                extra=["-initrd", path] + tpm.qemu_options(), timeout=args.timeout)
    booted_successfully(check, result, patterns=BOOTED_WITH_ARGS)
    check_initrd_table(check, result, data)
    check.lines(result, [
        r"^EFI stub: Measured initrd data into PCR 9$",
        rf"^probe: final-tagged-event: pcr 9 tag {INITRD_TAG:#x} sha256 {hashlib.sha256(data).hexdigest()}$",
    ])
    check.absent(result, [MEASUREMENT_WARNING])


def fat_initrd_files(args, check):
    """Files on FAT volumes booted through the shell: two "initrd=" files make one disk; a missing
    name is reported and the kernel entered without a table; a text device path names a file on
    a second, whole-disk volume."""
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        volume, second = os.path.join(work, "boot"), os.path.join(work, "second")
        a = random_file(os.path.join(volume, "a.img"), 1001)
        b = random_file(os.path.join(volume, "EFI", "b.img"), 70001)
        c = random_file(os.path.join(second, "c.img"), 5003)

        both = shell_boot(check, "two initrd files", args, volume, "initrd=\\a.img initrd=/EFI/b.img efi=debug")
        booted_successfully(check, both, "two files: ", patterns=BOOTED_WITH_ARGS)
        check.lines(both, [r"^EFI stub: Loaded initrd from command line option$"], "two files: ")
        check_initrd_table(check, both, a + b, "two files: ")

        missing = shell_boot(check, "missing initrd file", args, volume, "initrd=\\missing.img")
        booted_successfully(check, missing, "missing: ", patterns=BOOTED_WITH_ARGS)
        check.lines(missing, [r"^EFI stub: ERROR: Failed to open file: missing\.img$",
                              r"^EFI stub: ERROR: Failed to load initrd: 0x800000000000000e$",
                              r"^probe: initrd-table: absent$"], "missing: ")

        text_path = shell_boot(check, "initrd by text device path", args, volume,
                               "initrd=PciRoot(0x0)/Pci(0x5,0x0)/\\c.img",
                               extra=fat_disk(second, 1, 5, whole_disk=True))
        booted_successfully(check, text_path, "text path: ", patterns=BOOTED_WITH_ARGS)
        check_initrd_table(check, text_path, c, "text path: ")


def dtb_file(args, check):
    """With Secure Boot off, a "dtb=" tree from the FAT volume reaches the kernel with "/chosen"
    completed; a file with a bad header fails the boot and the firmware has control again."""
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        volume = os.path.join(work, "boot")
        os.makedirs(volume)
        with open(os.path.join(volume, "board.dtb"), "wb") as f:
            f.write(flat_tree("board"))
        with open(os.path.join(volume, "bad.dtb"), "wb") as f:
            f.write(b"\x42" * 256)

        good = shell_boot(check, "dtb file", args, volume, "dtb=\\board.dtb efi=debug")
        booted_successfully(check, good, "dtb: ", patterns=BOOTED_WITH_ARGS)
        check.lines(good, [r"^EFI stub: Using DTB from command line$", r'^probe: dtb-marker: present "board"$'],
                    "dtb: ")

        bad = shell_boot(check, "dtb file with a bad header", args, volume, "dtb=\\bad.dtb")
    check.outcome(bad, "firmware-returned", "bad dtb: ")
    check.lines(bad, [r"^EFI stub: ERROR: Device Tree header not valid!$",
                      r"^EFI stub: ERROR: Unable to construct new device tree\.$",
                      r"^EFI stub: ERROR: Failed to update FDT and exit boot services$"], "bad dtb: ")
    check.absent(bad, [r"^probe: start$"], "bad dtb: ")
    return None


SCENARIOS = {f.__name__: f for f in (default_boot, acpi_generated_tree, no_rng, random_placement,
                                     corrupt_payload, probe_self_check, nokaslr, efi_debug,
                                     quiet_corrupt_payload, long_command_line, tpm_event_log,
                                     kernel_memory_image, pci_bus_master, secure_boot,
                                     virtual_map_quirk, display_absent, ramfb_picture, ramfb_modes,
                                     initrd_firmware_route, initrd_measured, fat_initrd_files, dtb_file)}


# ---- the random-seed table -------------------------------------------------------------------

SEED_TABLE_ABSENT = r"^probe: seed-table: absent$"
SEED_VARIABLE_ABSENT = r"^probe: seed-variable: absent$"
# Bytes of "RandomSeed" that the probe stores in a first boot for the next one.
SEED_VARIABLE_SIZE = 48


def seed_table_line(size):
    return rf"^probe: seed-table: present size {size}, not all zero$"


def seed_table(args, check):
    """With an RNG the kernel finds 32 seed bytes; without an RNG and without the variable, no table."""
    with_rng = check.boot("boot with RNG", args.image, acpi=False, rng=True, timeout=args.timeout)
    booted_successfully(check, with_rng, "with RNG: ")
    check.lines(with_rng, [seed_table_line(32)], "with RNG: ")
    without = check.boot("boot without RNG", args.image, acpi=False, rng=False, timeout=args.timeout)
    booted_successfully(check, without, "without RNG: ")
    check.lines(without, [SEED_TABLE_ABSENT], "without RNG: ")
    check.absent(without, [r"WARNING: Failed to obtain seed"], "without RNG: ")


def seed_variable(args, check):
    """A "RandomSeed" variable stored by one boot goes into the next boot's table, behind the RNG's
    32 bytes when there is an RNG, and is deleted: the kernel no longer finds it."""
    n = SEED_VARIABLE_SIZE
    for rng in (True, False):
        label = "with RNG: " if rng else "without RNG: "
        with tempfile.TemporaryDirectory(prefix="quarn-seed-") as work:
            variables = qemu_boot.fresh_variables_file(os.path.join(work, "vars.fd"))
            first = check.boot(f"{label}storing boot", args.image, acpi=False, rng=rng, append=f"seed-store={n}",
                               variables=variables, timeout=args.timeout)
            second = check.boot(f"{label}next boot", args.image, acpi=False, rng=rng, append=f"seed-expect={n}",
                                variables=variables, timeout=args.timeout)
        booted_successfully(check, first, f"{label}storing boot: ", BOOTED_WITH_ARGS)
        check.lines(first, [seed_table_line(32) if rng else SEED_TABLE_ABSENT, SEED_VARIABLE_ABSENT,
                            rf"^probe: seed-variable-store: ok {n} bytes, status 0x0$"], f"{label}storing boot: ")
        booted_successfully(check, second, f"{label}next boot: ", BOOTED_WITH_ARGS)
        check.lines(second, [seed_table_line(32 + n if rng else n),
                             rf"^probe: seed-variable-bytes: ok the table's last {n} bytes are the stored ones$",
                             SEED_VARIABLE_ABSENT], f"{label}next boot: ")


SCENARIOS.update({f.__name__: f for f in (seed_table, seed_variable)})


# ---- damaged images -------------------------------------------------------------------------

# A damaged copy the firmware refuses to load: the image never runs, so it prints nothing.
REFUSED = None
ALLOCATION_FAILURE = r"^EFI stub: ERROR: Failed to allocate memory$"
# Boots of the table that run at once (each is one QEMU), and the bound on each: a damaged copy
# is done in under 10 s, and even a table of hangs then ends inside the test's time-out.
DAMAGED_BOOTS_AT_ONCE = 5
DAMAGED_BOOT_TIMEOUT = 60.0


def zstd_failure(code=r"[0-9]+"):
    return ZSTD_FAILURE.replace("[0-9]+", code)


# Each damage takes the image's bytes and its frame's (payload_offset, payload_size) and returns
# the damaged copy; place gives a file offset from those and the file's length.

def cut_at(place):
    def damage(image, offset, size):
        return image[:place(offset, size, len(image))]
    return damage


def flipped(place, count):
    def damage(image, offset, size):
        start = place(offset, size, len(image))
        return image[:start] + bytes(b ^ 0xFF for b in image[start:start + count]) + image[start + count:]
    return damage


def with_trailer(value):
    """The size trailer behind the frame set to value(its true value)."""
    def damage(image, offset, size):
        trailer = offset + size
        (true_size,) = struct.unpack_from("<I", image, trailer)
        return image[:trailer] + struct.pack("<I", value(true_size)) + image[trailer + 4:]
    return damage


# (what is damaged, the damage, the error line the image prints, or REFUSED). The firmware reads
# every section whole, so a file cut anywhere inside them never starts. The frame header here is
# 6 bytes (magic, descriptor, window) and the frame ends with its 4-byte content checksum; bytes
# in the middle of the frame are corrupt_payload's.
DAMAGED_IMAGES = [
    ("cut inside the headers", cut_at(lambda offset, size, length: 0x200), REFUSED),
    ("cut inside the code", cut_at(lambda offset, size, length: offset // 2), REFUSED),
    ("cut inside the frame", cut_at(lambda offset, size, length: offset + size // 2), REFUSED),
    ("cut inside the size trailer", cut_at(lambda offset, size, length: offset + size + 2), REFUSED),
    ("last byte cut", cut_at(lambda offset, size, length: length - 1), REFUSED),
    ("frame header descriptor flipped", flipped(lambda offset, size, length: offset + 4, 1), zstd_failure("14")),
    ("first block header flipped", flipped(lambda offset, size, length: offset + 6, 3), zstd_failure()),
    ("last block flipped", flipped(lambda offset, size, length: offset + size - 16, 4), zstd_failure()),
    ("content checksum flipped", flipped(lambda offset, size, length: offset + size - 4, 4), zstd_failure("22")),
    # The firmware allocates no 0 pages; the image gets no pages for the kernel.
    ("size trailer 0", with_trailer(lambda true_size: 0), ALLOCATION_FAILURE),
    ("size trailer a byte smaller", with_trailer(lambda true_size: true_size - 1), zstd_failure("70")),
    ("size trailer 64 KiB smaller", with_trailer(lambda true_size: true_size - 0x10000), zstd_failure("70")),
    ("size trailer a byte larger", with_trailer(lambda true_size: true_size + 1), zstd_failure("20")),
    ("size trailer 64 KiB larger", with_trailer(lambda true_size: true_size + 0x10000), zstd_failure("20")),
    # 4 GiB do not fit the machine's 2 GiB.
    ("size trailer all ones", with_trailer(lambda true_size: 0xFFFFFFFF), ALLOCATION_FAILURE),
]


def damaged_images(args, check):
    """Every damaged copy of the image ends with the firmware in control: refused before it
    runs, or after the image printed why it gave up; none reaches the kernel and none hangs.
    An undamaged copy written the same way boots, so the rows fail by their damage alone."""
    with open(args.image, "rb") as f:
        image = f.read()
    with open(args.probe, "rb") as f:
        probe = f.read()
    frame = carried_frame(image, check)
    if frame is None:
        return
    offset, size = frame
    (trailer,) = struct.unpack_from("<I", image, offset + size)
    (image_size,) = struct.unpack_from("<Q", probe, 16)
    check.expect(trailer == max(len(probe), image_size),
                 f"the trailer {trailer:#x} behind the frame is not the probe's size in memory")
    if check.failures:
        return

    def boot_copy(number, label, damage):
        copy = os.path.join(work, f"copy-{number}.efi")
        with open(copy, "wb") as f:
            f.write(damage(image, offset, size))
        return check.boot(label, copy, acpi=False, rng=True, timeout=min(args.timeout, DAMAGED_BOOT_TIMEOUT))

    rows = [("undamaged copy", lambda image, offset, size: image)]
    rows += [(label, damage) for label, damage, _ in DAMAGED_IMAGES]
    with tempfile.TemporaryDirectory(prefix="quarn-damaged-") as work:
        with concurrent.futures.ThreadPoolExecutor(DAMAGED_BOOTS_AT_ONCE) as pool:
            results = list(pool.map(boot_copy, range(len(rows)), *zip(*rows)))

    booted_successfully(check, results[0], "undamaged copy: ")
    for (label, _, expected), result in zip(DAMAGED_IMAGES, results[1:]):
        label += ": "
        check.outcome(result, "firmware-returned", label)
        check.absent(result, [r"^probe: start$"], label)
        if expected is REFUSED:
            check.absent(result, [r"^EFI stub: "], label)
        else:
            check.lines(result, [expected], label)


SCENARIOS.update({f.__name__: f for f in (damaged_images,)})


def main():
    qemu_boot.end_qemu_on_termination()
    parser = argparse.ArgumentParser(description="Quarn end-to-end scenarios on QEMU and edk2")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--image", help="the boot image built around the probe kernel")
    parser.add_argument("--probe", help="the raw probe kernel image")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds allowed for each boot")
    parser.add_argument("--artefacts", default=".", help="where the scenarios leave their pictures")
    args = parser.parse_args()
    check = Check()
    SCENARIOS[args.scenario](args, check)
    return check.report(args.scenario)


if __name__ == "__main__":
    sys.exit(main())
