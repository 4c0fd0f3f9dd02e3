# The zstd decoder alone, from the pinned sources in QUARN_DEPS_DIR: no legacy formats (their
# function tables would need relocations), no tracing hooks, no assembly, and xxhash without the
# C library. The image and the decompression benchmark build it alike.
set(ZSTD_DECODER_DIR "${QUARN_DEPS_DIR}/zstd/lib")
set(ZSTD_DECODER_SOURCES
  ${ZSTD_DECODER_DIR}/common/entropy_common.c
  ${ZSTD_DECODER_DIR}/common/error_private.c
  ${ZSTD_DECODER_DIR}/common/fse_decompress.c
  ${ZSTD_DECODER_DIR}/common/xxhash.c
  ${ZSTD_DECODER_DIR}/common/zstd_common.c
  ${ZSTD_DECODER_DIR}/decompress/huf_decompress.c
  ${ZSTD_DECODER_DIR}/decompress/zstd_ddict.c
  ${ZSTD_DECODER_DIR}/decompress/zstd_decompress.c
  ${ZSTD_DECODER_DIR}/decompress/zstd_decompress_block.c)
set(ZSTD_DECODER_DEFINITIONS ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE ZSTD_DISABLE_ASM XXH_NO_STDLIB)
