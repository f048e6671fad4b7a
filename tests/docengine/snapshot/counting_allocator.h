// Test helper: the bytes this executable holds through operator new, and the
// peak since the last reset, so a test can bound what one call allocates.
#pragma once

#include <cstddef>

namespace velkor::docengine::testing {

std::size_t allocated_now();
// Starts a new peak measurement at the current level.
void reset_allocation_peak();
// The highest level since the reset, minus the level at the reset.
std::size_t allocation_peak_growth();

}  // namespace velkor::docengine::testing
