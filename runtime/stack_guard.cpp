// The stack protector's guard value and its failure routine, which the device-tree library
// calls: it is built with stack protection (our own code is not). There is no entropy before
// the entry runs, so the guard is a fixed value; its zero byte stops string copies that run
// over it, and its other bytes catch overwrites with zeros or small values.
#include <stdint.h>

extern "C" {

// Defined in the image itself, so the link turns the library's GOT loads of its address into
// PC-relative address computations.
__attribute__((visibility("hidden"))) uintptr_t __stack_chk_guard = 0x595e9fbd94fda700;

// Called only by the stack checks the compiler put into the library, so declared here rather
// than in a header.
[[noreturn]] void __stack_chk_fail();

// A corrupted stack cannot be trusted to return through, nor to print: trap at once, so the
// firmware reports the fault where it happened.
[[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail() { __builtin_trap(); }

}  // extern "C"
