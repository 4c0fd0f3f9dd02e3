#!/usr/bin/env bash
# Installs what is needed, builds everything (host code under AddressSanitizer and
# UndefinedBehaviorSanitizer, the AArch64 image, the probe kernel) and runs every test: each
# unit test on its own, each unit-test program once more whole in a shuffled order (label
# "shuffle"), the fuzz targets (label "fuzz") and the end-to-end boots (label "e2e").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build/host}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DQUARN_SANITIZE=ON
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
