# The product sources, compiled alike by the host build and the AArch64 image build.
set(QUARN_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
file(GLOB QUARN_PRODUCT_SOURCES CONFIGURE_DEPENDS
  "${QUARN_SOURCE_ROOT}/uefi/*.cpp"
  "${QUARN_SOURCE_ROOT}/firmware/*.cpp"
  "${QUARN_SOURCE_ROOT}/boot/*.cpp"
  "${QUARN_SOURCE_ROOT}/options/*.cpp"
  "${QUARN_SOURCE_ROOT}/features/*.cpp")
list(FILTER QUARN_PRODUCT_SOURCES EXCLUDE REGEX "/boot/image_symbols\\.cpp$")
