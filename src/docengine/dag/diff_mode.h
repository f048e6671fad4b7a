// How a diff between two versions can be computed: the hint the common
// ancestor search hands to the diff calculation. A plain enum.
#pragma once

#include <cstdint>

namespace velkor::docengine {

enum class DiffMode : std::uint8_t {
  Checkout,              // the target does not (or is not known to) contain the start
  Import,                // the target's version vector is ahead of the start's
  ImportGreaterUpdates,  // going to the target only adds ops
  Linear,                // ... along one chain of ops
};

}  // namespace velkor::docengine
