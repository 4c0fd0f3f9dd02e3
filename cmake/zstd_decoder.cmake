# The zstd decoder alone, from the pinned sources in QUARN_DEPS_DIR: no legacy formats (their
# function tables would need relocations), no tracing hooks, no assembly, and xxhash without the
# C library. The image, the host unit tests, the fuzz targets and the benchmark build it alike.
set(ZSTD_DECODER_DIR "${QUARN_DEPS_DIR}/zstd/lib")
if(NOT EXISTS "${ZSTD_DECODER_DIR}/zstd.h")
  message(FATAL_ERROR "${ZSTD_DECODER_DIR}/zstd.h is missing: run scripts/install-deps.sh")
endif()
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

# The pinned version as one number, for the check that the product links this decoder.
file(STRINGS "${ZSTD_DECODER_DIR}/zstd.h" zstd_version_lines
     REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
foreach(part MAJOR MINOR RELEASE)
  string(REGEX REPLACE ".*#define ZSTD_VERSION_${part} +([0-9]+).*" "\\1" zstd_${part} "${zstd_version_lines}")
endforeach()
math(EXPR ZSTD_DECODER_VERSION "${zstd_MAJOR} * 10000 + ${zstd_MINOR} * 100 + ${zstd_RELEASE}")

# quarn_add_zstd_decoder(NAME [INCLUDE_BEFORE dir...] [COMPILE_OPTIONS option...])
# A static library of the decoder. INCLUDE_BEFORE comes ahead of the decoder's own folders (the
# image's freestanding C headers); COMPILE_OPTIONS, when given, replace the folder's options
# (the host build's sanitizers and warnings), so the decoder is built as it comes. Whatever links
# the library compiles against the pinned zstd.h.
function(quarn_add_zstd_decoder name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INCLUDE_BEFORE;COMPILE_OPTIONS")
  add_library(${name} STATIC ${ZSTD_DECODER_SOURCES})
  target_include_directories(${name} BEFORE PRIVATE ${arg_INCLUDE_BEFORE} ${ZSTD_DECODER_DIR}/common)
  target_include_directories(${name} SYSTEM BEFORE PUBLIC ${ZSTD_DECODER_DIR})
  target_compile_definitions(${name} PRIVATE ${ZSTD_DECODER_DEFINITIONS})
  if(arg_COMPILE_OPTIONS)
    set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS ${arg_COMPILE_OPTIONS})
  endif()
endfunction()
