// The soft-reservation decision that the page placement asks for.
#include <gtest/gtest.h>

#include "options/switches.h"

namespace {

class SoftReserve : public ::testing::Test {
protected:
    void TearDown() override { no_soft_reserve = 0; }
};

TEST_F(SoftReserve, HonouredUnlessTheSwitchIsSet)
{
    no_soft_reserve = 0;
    EXPECT_EQ(soft_reserve_honoured(), 1);
    no_soft_reserve = 1;
    EXPECT_EQ(soft_reserve_honoured(), 0);
    // Set again to 0 by a later "efi" option, the memory is excluded once more.
    no_soft_reserve = 0;
    EXPECT_EQ(soft_reserve_honoured(), 1);
}

}  // namespace
