// The benchmark's copy of the image's zstd decoder has its memory copy and fill renamed to
// these shims: while routing is on they go through fw_memmove and fw_memset, and so through the
// firmware's CopyMem and SetMem, as on the image; while it is off they are the C library's.
#pragma once

namespace bench {

void route_zstd_through_firmware(bool on);

}  // namespace bench
