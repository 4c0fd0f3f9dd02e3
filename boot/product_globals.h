// The product's mutable globals are defined in one place; each stays declared in the header of
// the module that uses it.
#pragma once

// Puts every product global back to its load value, except system_table, which whoever
// provides the firmware sets and clears. The image never calls it (its link drops it); the
// simulated firmware does, for each test.
void reset_product_globals();
