// The engine speaks the shared protocol vocabulary (events, errors,
// configuration) in every road, so its namespace sees those names directly.
#pragma once

namespace velkor::protocol {}

namespace velkor::engine {
using namespace velkor::protocol;
}  // namespace velkor::engine
