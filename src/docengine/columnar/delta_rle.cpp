/*
 * Words two decoding errors of the delta columns, a value outside the target type and a column
 * longer than its caller allows, both as rle decode errors.
 */
#include "docengine/columnar/delta_rle.h"

#include <fmt/format.h>

namespace velkor::docengine {

ColumnarError i128_conversion_error(i128 v) {
  return ColumnarError::rle_decode(fmt::format("{} cannot be safely converted from i128", i128_to_string(v)));
}

ColumnarError delta_rle_excess(std::uint64_t max_values) {
  return ColumnarError::rle_decode(fmt::format("The column holds more than {} values", max_values));
}

}  // namespace velkor::docengine
