# Toolchain for the image: freestanding AArch64 code from clang 14, linked later by ld.lld 14
# (the image builder performs the link, after boot/image.ld). Only static archives are built
# here, so CMake's compiler checks must not try to link a program.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

find_program(CMAKE_C_COMPILER NAMES clang-14 clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-14 clang++ REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
set(CMAKE_C_COMPILER_TARGET aarch64-none-elf)
set(CMAKE_CXX_COMPILER_TARGET aarch64-none-elf)
set(CMAKE_ASM_COMPILER_TARGET aarch64-none-elf)

# Code generation for every object of the image, ours and the libraries'. The sub-project
# applies these options itself (CMake's *_FLAGS_INIT would be read only on a first configure,
# so a change here would not reach an existing build tree):
#  -ffreestanding -nostdlib   no C library; the compiler calls no builtin behind our back
#                             (memcpy/memset only for copies it must emit, which runtime/ binds)
#  -nostdlibinc               only the compiler's own headers and the project's runtime/include
#  -fpie -fvisibility=hidden  position-independent code with PC-relative references: the
#                             image carries no relocations and runs wherever it is loaded
#  -ffunction-sections -fdata-sections   lets the link drop what the image never calls
#  -fno-unwind-tables -fno-asynchronous-unwind-tables   no exceptions, so no .eh_frame
#  -fno-common                zero-initialised globals land in .bss, where the layout counts them
#  -fno-stack-protector       clang would load the guard through a GOT slot that no loader
#                             fills; the guard and its failure routine (runtime/stack_guard.cpp)
#                             exist only for the device-tree library, whose guard loads the
#                             link turns PC-relative
#  -ffixed-x18                x18 is the platform's register under the UEFI calling convention:
#                             firmware may keep state there across the image's calls into it,
#                             so no object may write it (the image builder refuses an image
#                             that does)
#  -O2                        fixed, whatever build type the sub-project is given
#  C++ only: -fno-exceptions -fno-rtti -fno-threadsafe-statics
# FP/SIMD stays allowed (no -mgeneral-regs-only): UEFI enables it for AArch64 applications and
# the processor state the kernel is entered with is left as the firmware set it; the decoder's
# copies use it.
set(QUARN_TARGET_COMPILE_OPTIONS
  -ffreestanding -nostdlib -nostdlibinc -fpie -fvisibility=hidden -ffunction-sections -fdata-sections
  -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-common -fno-stack-protector -ffixed-x18 -O2
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
