# The image builder's sources but its main(): the builder program, its tests, the benchmark and
# the fuzz targets of its readers all build them alike.
set(QUARN_BUILDER_SOURCES)
foreach(name
    command_line elf_object_writer elf_reader file_bytes image_builder interruption kernel_code_size
    kernel_image_header payload_compressor payload_workers payload_object pe_writer
    platform_register_check progress_meter relocation_check staged_output stub_linker subprocess
    temp_dir tool_locations)
  list(APPEND QUARN_BUILDER_SOURCES "${CMAKE_CURRENT_LIST_DIR}/${name}.cpp")
endforeach()
