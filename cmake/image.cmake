# The AArch64 image, the probe kernel and the end-to-end tests.
#
# The image's archives come from a sub-project (cmake/target) built with its own toolchain;
# the image builder (tools/) links them around a payload into the PE file. Archives and linker
# script lie together in QUARN_IMAGE_DIR (the build tree's lib/quarn), where the builder finds
# them beside its own bin/ directory, and are installed to the same place under the prefix.
include(ExternalProject)

set(QUARN_IMAGE_ARCHIVES
  "${QUARN_IMAGE_DIR}/libquarn_image.a"
  "${QUARN_IMAGE_DIR}/libzstd_decoder.a"
  "${QUARN_IMAGE_DIR}/libfdt.a")
set(QUARN_IMAGE_FILES ${QUARN_IMAGE_ARCHIVES} "${QUARN_IMAGE_DIR}/image.ld")

# Always re-run the sub-project's build: its own build decides what changed, so an edit to a
# product source rebuilds the archives.
ExternalProject_Add(quarn_image
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/cmake/target"
  BINARY_DIR "${CMAKE_BINARY_DIR}/image-build"
  PREFIX "${CMAKE_BINARY_DIR}/image-build/external"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-freestanding.cmake"
    "-DQUARN_IMAGE_DIR=${QUARN_IMAGE_DIR}"
    "-DQUARN_DEPS_DIR=${QUARN_DEPS_DIR}"
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${QUARN_IMAGE_ARCHIVES})

add_custom_command(
  OUTPUT "${QUARN_IMAGE_DIR}/image.ld"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QUARN_IMAGE_LINKER_SCRIPT}" "${QUARN_IMAGE_DIR}/image.ld"
  DEPENDS "${QUARN_IMAGE_LINKER_SCRIPT}"
  COMMENT "Placing the image's linker script beside its archives"
  VERBATIM)
add_custom_target(quarn_image_linker_script ALL DEPENDS "${QUARN_IMAGE_DIR}/image.ld")

install(FILES ${QUARN_IMAGE_FILES} DESTINATION lib/quarn)

# A smoke image from a small dummy kernel, part of every build: a relocation the image would
# need, or writable data beyond its 512 + 512 bytes, fails the build here and not at boot.
if(TARGET quarn-mkimage)
  # 128 KiB of text as the kernel, of which the first 64 KiB count as code. Written only when
  # it differs, so the smoke image is relinked only when its inputs change.
  set(smoke_kernel "${CMAKE_BINARY_DIR}/smoke-kernel.bin")
  string(REPEAT "Quarn smoke-test kernel, never entered.\n" 3400 smoke_text)
  string(SUBSTRING "${smoke_text}" 0 131072 smoke_text)
  file(WRITE "${smoke_kernel}.new" "${smoke_text}")
  configure_file("${smoke_kernel}.new" "${smoke_kernel}" COPYONLY)

  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/smoke.efi"
    COMMAND quarn-mkimage --code-size 65536 "${smoke_kernel}" "${CMAKE_BINARY_DIR}/smoke.efi"
    DEPENDS quarn-mkimage quarn_image ${QUARN_IMAGE_FILES} "${smoke_kernel}"
    COMMENT "Building the smoke image"
    VERBATIM)
  add_custom_target(smoke_image ALL DEPENDS "${CMAKE_BINARY_DIR}/smoke.efi")
endif()

if(EXISTS "${CMAKE_SOURCE_DIR}/tests/e2e/CMakeLists.txt")
  add_subdirectory("${CMAKE_SOURCE_DIR}/tests/e2e" "${CMAKE_BINARY_DIR}/e2e")
endif()
