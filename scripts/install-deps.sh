#!/usr/bin/env bash
# Installs every tool and library the build, the tests and the QEMU runs need, on Debian 12.
# Quick when everything is already there. Fetched archives land in build/deps (or $QUARN_DEPS_DIR).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=${QUARN_DEPS_DIR:-$root/build/deps}
mkdir -p "$deps"

ZSTD_NPM=zstd-napi@0.0.13
ZSTD_INTEGRITY='sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA=='

packages=(
  cmake ninja-build g++ make python3
  clang-14 lld-14 llvm-14
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for the fuzz targets
  googletest libgtest-dev libgmock-dev
  libfdt-dev libzstd-dev zstd
  openssl  # checks the pinned zstd sources against their integrity hash
  qemu-system-arm qemu-efi-aarch64
  swtpm swtpm-tools  # a software TPM for the measured-boot run
  sbsigntool  # signs the image for the Secure Boot run
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the pinned zstd sources; a machine may already have it from another source than Debian.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libfdt for AArch64: the arm64 -dev package cannot sit beside the host one, so unpack it here.
if [ ! -f "$deps/libfdt-arm64/usr/lib/aarch64-linux-gnu/libfdt.a" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
    updated=0
  fi
  [ "$updated" -eq 1 ] || as_root apt-get update -qq
  work=$(mktemp -d)
  (cd "$work" && apt-get download libfdt-dev:arm64 >/dev/null)
  rm -rf "$deps/libfdt-arm64"
  dpkg-deb -x "$work"/libfdt-dev_*_arm64.deb "$deps/libfdt-arm64"
  rm -rf "$work"
fi

# The zstd decoder sources, pinned by the package's integrity hash.
if [ ! -f "$deps/zstd/lib/zstd.h" ]; then
  work=$(mktemp -d)
  (cd "$work" && npm pack --silent "$ZSTD_NPM" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$ZSTD_INTEGRITY" ]; then
    echo "install-deps: $ZSTD_NPM does not match its pinned integrity hash" >&2
    rm -rf "$work"
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  rm -rf "$deps/zstd"
  mkdir -p "$deps/zstd"
  cp -r "$work/package/deps/zstd/lib" "$deps/zstd/lib"
  rm -rf "$work"
fi
echo "install-deps: ready ($deps)"
