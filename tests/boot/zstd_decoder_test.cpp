// The decoder behind the product's decompression is the pinned one the image carries, linked
// into the program itself, not the distribution's shared zstd library (which the tests keep
// for compression).
#include <gtest/gtest.h>

#include <dlfcn.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

// The base address of the loaded object (program or shared library) that holds code.
const void *object_base(const void *code)
{
    Dl_info info{};
    if (dladdr(code, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

void this_program() {}

TEST(zstd_decoder, is_the_pinned_version)
{
    EXPECT_EQ(ZSTD_VERSION_NUMBER, QUARN_PINNED_ZSTD_VERSION) << "compiled against another zstd.h";
    EXPECT_EQ(ZSTD_versionNumber(), unsigned{QUARN_PINNED_ZSTD_VERSION});
}

TEST(zstd_decoder, every_call_of_the_product_resolves_inside_the_program)
{
    const void *program = object_base(reinterpret_cast<const void *>(&this_program));
    ASSERT_NE(program, nullptr);
    struct entry_point {
        const char *name;
        const void *code;
    };
    const entry_point calls[] = {
        {"ZSTD_estimateDCtxSize", reinterpret_cast<const void *>(&ZSTD_estimateDCtxSize)},
        {"ZSTD_initStaticDCtx", reinterpret_cast<const void *>(&ZSTD_initStaticDCtx)},
        {"ZSTD_decompressDCtx", reinterpret_cast<const void *>(&ZSTD_decompressDCtx)},
        {"ZSTD_isError", reinterpret_cast<const void *>(&ZSTD_isError)},
        {"ZSTD_getErrorCode", reinterpret_cast<const void *>(&ZSTD_getErrorCode)},
    };
    for (const entry_point &call : calls)
        EXPECT_EQ(object_base(call.code), program) << call.name << " comes from a shared library";
}

}  // namespace
