# The product library, defined once for the host build, the fuzz targets and the AArch64 image.
set(QUARN_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(QUARN_SOURCE_ROOT "${QUARN_SOURCE_ROOT}" ABSOLUTE)
file(GLOB QUARN_PRODUCT_SOURCES CONFIGURE_DEPENDS
  "${QUARN_SOURCE_ROOT}/uefi/*.cpp"
  "${QUARN_SOURCE_ROOT}/firmware/*.cpp"
  "${QUARN_SOURCE_ROOT}/boot/*.cpp"
  "${QUARN_SOURCE_ROOT}/options/*.cpp"
  "${QUARN_SOURCE_ROOT}/features/*.cpp")
# The payload's link-time symbols exist only in the image; the host has a test stand-in.
list(FILTER QUARN_PRODUCT_SOURCES EXCLUDE REGEX "/boot/image_symbols\\.cpp$")

# The warnings both products (the boot code and the image builder) are built with, as errors.
# A function defined without an earlier declaration is caught by clang's -Wmissing-prototypes
# and by its counterpart for C++ in g++, -Wmissing-declarations.
set(QUARN_PRODUCT_WARNINGS
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wimplicit-fallthrough -Werror
  $<$<CXX_COMPILER_ID:Clang>:-Wmissing-prototypes>
  $<$<CXX_COMPILER_ID:GNU>:-Wmissing-declarations>)

# quarn_add_product(NAME ARCH_SOURCE file DECODER target
#                   [SOURCES file...] [INCLUDE_BEFORE dir...] [INCLUDE_DIRECTORIES dir...]
#                   [LINK_LIBRARIES lib...])
# The product sources as a static library, with what each build adds: the processor
# instructions (the AArch64 ones or the host's recording stand-in), further sources (the
# image's runtime), headers searched before ours (the image's freestanding C headers) and,
# as system headers, after them (the device-tree library's), the zstd decoder library, which
# also brings the pinned zstd.h, and the device-tree library.
# Product code is freestanding C++ on every build: no exceptions, no RTTI.
function(quarn_add_product name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ARCH_SOURCE;DECODER" "SOURCES;INCLUDE_BEFORE;INCLUDE_DIRECTORIES;LINK_LIBRARIES")
  if(NOT arg_ARCH_SOURCE OR NOT arg_DECODER)
    message(FATAL_ERROR "quarn_add_product(${name}) needs ARCH_SOURCE and DECODER")
  endif()
  add_library(${name} STATIC ${QUARN_PRODUCT_SOURCES} ${arg_ARCH_SOURCE} ${arg_SOURCES})
  target_include_directories(${name} BEFORE PUBLIC ${arg_INCLUDE_BEFORE})
  target_include_directories(${name} PUBLIC ${QUARN_SOURCE_ROOT})
  target_include_directories(${name} SYSTEM PUBLIC ${arg_INCLUDE_DIRECTORIES})
  target_compile_options(${name} PRIVATE ${QUARN_PRODUCT_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
  target_link_libraries(${name} PUBLIC ${arg_DECODER} ${arg_LINK_LIBRARIES})
endfunction()
