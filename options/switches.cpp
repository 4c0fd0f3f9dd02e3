// The soft-reservation decision of the page placement, read from the option switches.
#include "options/switches.h"

// Readers test bit 0 only, as the switches hold nothing but 0 or 1.
int32_t soft_reserve_honoured()
{
    return (no_soft_reserve & 1) ? 0 : 1;
}
