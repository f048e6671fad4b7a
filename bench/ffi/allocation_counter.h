// Counts the process's heap allocations (every malloc, calloc and realloc,
// which operator new and the C libraries reach too), so a benchmark can
// report allocations per operation. Thread-safe.
#pragma once

#include <cstdint>

namespace bench_host {

std::uint64_t allocations_so_far();

}  // namespace bench_host
