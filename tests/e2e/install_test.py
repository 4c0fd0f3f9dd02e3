#!/usr/bin/env python3
"""The installed image builder: installed from the build tree into a temporary prefix, the
prefix moved elsewhere, and the moved tool used, with no option or variable naming its files, to
build an image around the probe kernel that boots on QEMU with edk2. Usage:

    install_test.py --build BUILD_DIR --probe probe.bin --code-size BYTES [--cmake CMAKE]

It exits 0 when the install has the expected layout, the moved tool builds the image and the
image boots as the default boot scenario expects.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import qemu_boot  # noqa: E402

INSTALLED_FILES = [
    "bin/quarn-mkimage",
    "lib/quarn/libquarn_image.a",
    "lib/quarn/libzstd_decoder.a",
    "lib/quarn/libfdt.a",
    "lib/quarn/image.ld",
]

# Variables that would point the tool at other files than its own tree's.
TOOL_VARIABLES = ("QUARN_LLD", "QUARN_IMAGE_DIR", "QUARN_IMAGE_LINKER_SCRIPT")


def run(check, what, command, **options):
    """Runs a command for a step of the test; records its failure with its output."""
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=120, **options)
    check.expect(result.returncode == 0, f"{what} failed with status {result.returncode}:\n{result.stdout}")
    return result.returncode == 0


def install_move_and_build(args, check, work):
    """Returns the image the moved tool built, or None."""
    installed, moved = os.path.join(work, "a"), os.path.join(work, "b")
    if not run(check, "cmake --install", [args.cmake, "--install", args.build, "--prefix", installed]):
        return None
    for name in INSTALLED_FILES:
        check.expect(os.path.isfile(os.path.join(installed, name)), f"the install has no {name}")
    os.rename(installed, moved)

    image = os.path.join(work, "probe.efi")
    environment = {k: v for k, v in os.environ.items() if k not in TOOL_VARIABLES}
    tool = os.path.join(moved, "bin", "quarn-mkimage")
    if not run(check, "the moved quarn-mkimage",
               [tool, "--code-size", str(args.code_size), os.path.abspath(args.probe), image],
               cwd=work, env=environment):
        return None
    return image


def main():
    qemu_boot.end_qemu_on_termination()
    parser = argparse.ArgumentParser(description="The installed, moved image builder on QEMU and edk2")
    parser.add_argument("--build", required=True, help="the build tree to install from")
    parser.add_argument("--probe", required=True, help="the raw probe kernel image")
    parser.add_argument("--code-size", type=int, required=True, help="the probe kernel's code-region size")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds allowed for the boot")
    args = parser.parse_args()

    check = e2e_test.Check()
    with tempfile.TemporaryDirectory(prefix="quarn-install-") as work:
        image = install_move_and_build(args, check, work)
        if image is not None:
            e2e_test.default_boot(argparse.Namespace(image=image, timeout=args.timeout), check)
    return check.report("installed_builder")


if __name__ == "__main__":
    sys.exit(main())
