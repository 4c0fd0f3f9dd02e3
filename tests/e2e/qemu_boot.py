#!/usr/bin/env python3
"""Boots an image on QEMU's virt machine, with edk2 or directly, and reads the serial console.

The console (the firmware's text and the probe kernel's report) goes to a log file that is
watched while QEMU runs. QEMU is ended by its own pid as soon as the outcome is known: the probe
reported "probe: done" (it then powers off through PSCI, and QEMU exits by itself), the firmware
has control again (a boot-manager or shell line: the image returned), or the time-out ran out.
Terminal escape sequences are stripped before anything is matched.

As a command it prints the console and exits 0 only when the probe reported success.
"""
import argparse
import dataclasses
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zlib

QEMU = os.environ.get("QUARN_QEMU", "qemu-system-aarch64")
FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
# The same firmware enforcing Secure Boot, its variables with the distribution's test key
# enrolled.
SECURE_BOOT_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
SECURE_BOOT_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"

# ESC [ then digits, ';', '?' or '=', then a letter.
_ESCAPE = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]")

PROBE_DONE = "probe: done"
PROBE_SUCCESS = "probe: result: ok"

# How long a probe that reported "done" gets to power the machine off before it is ended.
POWER_OFF_GRACE = 5.0
POLL_INTERVAL = 0.1


def strip_console(raw: bytes) -> str:
    """The console as text: escape sequences and carriage returns removed."""
    text = raw.decode("utf-8", errors="replace")
    return _ESCAPE.sub("", text).replace("\r", "").replace("\x00", "")


def firmware_has_control_again(console: str) -> bool:
    """True when the boot manager or its shell has printed.

    edk2 for QEMU starts a -kernel image before it goes through its boot options, so any boot
    manager ("BdsDxe:") or shell line means the image has returned to it (or never ran)."""
    for line in console.split("\n"):
        if line.startswith(("BdsDxe:", "UEFI Interactive Shell", "Shell>")):
            return True
    return False


def image_returned(console: str, returned_marker: "str | None" = None) -> bool:
    """True once the image has given control back: the startup script's marker line when there is
    one (a boot through the shell prints shell lines before the image runs), else any boot-manager
    or shell line."""
    if returned_marker:
        return returned_marker in console.split("\n")
    return firmware_has_control_again(console)


@dataclasses.dataclass
class BootResult:
    outcome: str  # "powered-off", "probe-done", "firmware-returned", "exited" or "timeout"
    console: str
    exit_code: "int | None"
    seconds: float

    def probe_lines(self) -> "list[str]":
        return [line for line in self.console.split("\n") if line.startswith("probe: ")]

    def probe_succeeded(self) -> bool:
        lines = self.probe_lines()
        return any(line.startswith(PROBE_SUCCESS) for line in lines) and PROBE_DONE in lines


def qemu_command(image: "str | None", log: str, vars_copy: "str | None", acpi: bool, rng: bool,
                 append: "str | None", extra: "list[str]", code: str = FIRMWARE_CODE,
                 session: "Session | None" = None) -> "list[str]":
    # QEMU leaves random values (a "kaslr-seed" among them) out of its own tree, so any seed the
    # kernel finds was written by the image.
    machine = "virt,dtb-randomness=off"
    if vars_copy is not None:
        machine += ",acpi=on" if acpi else ",acpi=off"
    cmd = [QEMU, "-M", machine, "-cpu", "cortex-a57", "-m", "2048", "-display", "none",
           "-no-reboot", "-net", "none", "-monitor", "none", "-serial", f"file:{log}"]
    if vars_copy is not None:
        cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    if image is not None:
        cmd += ["-kernel", image]
    if append is not None:
        cmd += ["-append", append]
    if rng:
        cmd += ["-device", "virtio-rng-pci"]
    if session is not None:
        cmd = session.replace_serial(cmd, log)
    return cmd + list(extra)


def _end(proc: subprocess.Popen) -> None:
    """Ends the QEMU this runner started, by its pid: politely first, then for sure."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def fresh_variables_file(path: str, secure_boot: bool = False) -> str:
    """A variables store as the firmware ships it, at path, for boots that share their variables."""
    shutil.copyfile(SECURE_BOOT_VARS if secure_boot else FIRMWARE_VARS, path)
    return path


def boot(image: "str | None", *, firmware: bool = True, acpi: bool = False, rng: bool = True,
         append: "str | None" = None, timeout: float = 60.0, extra: "list[str] | None" = None,
         keep_log: "str | None" = None, variables: "str | None" = None,
         secure_boot: bool = False, on_console=None, returned_marker: "str | None" = None) -> BootResult:
    """Boots image and returns what the console showed and how the run ended.

    firmware=False boots a raw image without edk2 (QEMU passes its device tree in x0).
    image=None starts nothing by -kernel: the firmware boots from the disks in extra, whose shell
    prints its own lines before the image runs, so the image's return is recognised only by
    returned_marker, a line the startup script prints behind the image's command.
    variables names a variables store (see fresh_variables_file) that this boot reads and
    writes and the next boot given it reuses; without it each boot gets a fresh copy.
    secure_boot=True boots the firmware that enforces Secure Boot.
    on_console(console, session), when given, is called with the console text on every poll and
    may act on the machine through the Session (screen dumps, keys on the serial console)."""
    with tempfile.TemporaryDirectory(prefix="quarn-e2e-") as work:
        session = Session(work) if on_console else None
        log = os.path.join(work, "console.log")
        vars_copy = None
        if firmware:
            vars_copy = variables or fresh_variables_file(os.path.join(work, "vars.fd"), secure_boot)
        code = SECURE_BOOT_CODE if secure_boot else FIRMWARE_CODE
        cmd = qemu_command(image, log, vars_copy, acpi, rng, append, extra or [], code, session)
        with open(os.path.join(work, "qemu.stderr"), "wb") as stderr:
            start = time.monotonic()
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
            try:
                outcome = _watch(proc, log, start, timeout, on_console and (lambda text: on_console(text, session)),
                                 returned_marker)
            finally:
                _end(proc)
            seconds = time.monotonic() - start
        console = strip_console(_read(log))
        with open(os.path.join(work, "qemu.stderr"), "rb") as f:
            qemu_messages = f.read().decode("utf-8", errors="replace").strip()
        if qemu_messages and outcome in ("exited", "timeout"):
            console += "\n[qemu] " + qemu_messages + "\n"
        if keep_log:
            with open(keep_log, "w") as f:
                f.write(console)
        code = proc.returncode if outcome in ("powered-off", "exited") else None
        return BootResult(outcome, console, code, seconds)


def _read(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def _watch(proc: subprocess.Popen, log: str, start: float, timeout: float, on_console=None,
           returned_marker: "str | None" = None) -> str:
    done_at = None
    while True:
        exited = proc.poll() is not None
        console = strip_console(_read(log))
        if on_console and not exited:
            on_console(console)
        done = PROBE_DONE in console.split("\n")
        if exited:
            return "powered-off" if done and proc.returncode == 0 else "exited"
        now = time.monotonic()
        if done:
            done_at = done_at or now
            if now - done_at > POWER_OFF_GRACE:
                return "probe-done"
        elif image_returned(console, returned_marker):
            return "firmware-returned"
        if now - start > timeout:
            return "timeout"
        time.sleep(POLL_INTERVAL)


# ---- graphics: screen dumps through QMP and keys on the serial console --------------------------

SOCKET_TIMEOUT = 10.0


class Session:
    """A running machine that a scenario acts on: QMP and the serial console are unix sockets in
    the run's directory. The console still goes to the log file, which QEMU writes also while
    nobody is connected to the serial socket."""

    def __init__(self, work: str):
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.serial_path = os.path.join(work, "serial.sock")
        self.seen = {}  # what a scenario's on_console noted, by name

    def replace_serial(self, cmd: "list[str]", log: str) -> "list[str]":
        at = cmd.index("-serial")
        return cmd[:at] + [
            "-chardev", f"socket,id=serial0,path={self.serial_path},server=on,wait=off,logfile={log}",
            "-serial", "chardev:serial0",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
        ] + cmd[at + 2:]

    def _connect(self, path: str) -> socket.socket:
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(SOCKET_TIMEOUT)
            try:
                sock.connect(path)
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL_INTERVAL)

    def type(self, data: bytes) -> None:
        """Sends bytes to the machine's serial console, as keys typed on its terminal."""
        with self._connect(self.serial_path) as sock:
            sock.sendall(data)
            # Whatever the machine prints meanwhile also reaches the log; give QEMU time to read.
            time.sleep(0.2)

    def screendump(self, path: str) -> None:
        """Writes the display's current picture to path (PPM) through QMP's screendump."""
        with self._connect(self.qmp_path) as sock:
            stream = sock.makefile("rwb")
            _qmp_reply(stream)  # the greeting
            for command in ({"execute": "qmp_capabilities"},
                            {"execute": "screendump", "arguments": {"filename": path}}):
                stream.write(json.dumps(command).encode() + b"\n")
                stream.flush()
                reply = _qmp_reply(stream)
                if "error" in reply:
                    raise RuntimeError(f"QMP {command['execute']}: {reply['error']}")


def _qmp_reply(stream) -> dict:
    """The next message that is not an asynchronous event."""
    while True:
        line = stream.readline()
        if not line:
            raise RuntimeError("QMP closed the connection")
        message = json.loads(line)
        if "event" not in message:
            return message


@dataclasses.dataclass
class Picture:
    width: int
    height: int
    rgb: bytes

    def pixel(self, x: int, y: int) -> "tuple[int, int, int]":
        at = 3 * (y * self.width + x)
        return tuple(self.rgb[at:at + 3])

    def write_png(self, path: str) -> None:
        rows = b"".join(b"\0" + self.rgb[3 * self.width * y:3 * self.width * (y + 1)] for y in range(self.height))

        def chunk(kind: bytes, data: bytes) -> bytes:
            body = kind + data
            return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")

        header = self.width.to_bytes(4, "big") + self.height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                    + chunk(b"IEND", b""))


def read_ppm(path: str) -> Picture:
    """A binary PPM (P6, 8 bits per channel) as QEMU's screendump writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"not an 8-bit binary PPM: {fields}")
    width, height = int(fields[1]), int(fields[2])
    return Picture(width, height, data[at + 1:at + 1 + 3 * width * height])


def end_qemu_on_termination() -> None:
    """Turns SIGTERM (a test harness's time-out) into an exit that still ends QEMU."""
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))


def main() -> int:
    end_qemu_on_termination()
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("image", help="the EFI image (or, with --direct, a raw kernel image)")
    parser.add_argument("--direct", action="store_true", help="boot the raw image without firmware")
    parser.add_argument("--acpi", action="store_true", help="machine with ACPI (no firmware device tree)")
    parser.add_argument("--no-rng", action="store_true", help="no virtio-rng device")
    parser.add_argument("--append", help="load options for the image")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is ended")
    parser.add_argument("--log", help="also write the console to this file")
    args = parser.parse_args()

    result = boot(args.image, firmware=not args.direct, acpi=args.acpi, rng=not args.no_rng,
                  append=args.append, timeout=args.timeout, keep_log=args.log)
    sys.stdout.write(result.console)
    if not result.console.endswith("\n"):
        sys.stdout.write("\n")
    print(f"[qemu_boot] outcome: {result.outcome} after {result.seconds:.1f} s")
    return 0 if result.probe_succeeded() else 1


if __name__ == "__main__":
    sys.exit(main())
