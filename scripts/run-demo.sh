#!/usr/bin/env bash
# Builds the boot image around the probe kernel and boots it once on QEMU with edk2 and an RNG,
# showing the firmware console and the probe's report. Exits 0 only when the probe reported
# success.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build/host}

bash "$root/scripts/install-deps.sh"
# The same configuration as scripts/run-tests.sh, so both share one build tree.
cmake -S "$root" -B "$build" -G Ninja -DQUARN_SANITIZE=ON
cmake --build "$build" --parallel --target quarn_probe

image="$build/e2e/probe.efi"
if [ ! -f "$image" ]; then
  echo "run-demo: $image was not built" >&2
  exit 1
fi
echo "run-demo: booting $image on QEMU (virt, edk2, virtio-rng)"
exec python3 "$root/tests/e2e/qemu_boot.py" "$image" --timeout 60
