// Packs a run of inserted engine values into list insert items of up to 8 values.
// A plain iterator state; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "docengine/delta_rope/list_delta_item.h"

namespace velkor::docengine {

struct ValueChunks {
  // `convert` turns an engine value into a list value (through the document:
  // containers become handlers).
  ValueChunks(std::vector<SorvValue> source, std::function<ValueOrHandler(const SorvValue&)> convert)
      : source(std::move(source)), convert(std::move(convert)) {}

  std::vector<SorvValue> source;
  std::function<ValueOrHandler(const SorvValue&)> convert;
  std::size_t next = 0;
};

// The next `Replace` {up to 8 values, from_move false, delete 0}; none once the
// source is used up.
std::optional<ListDeltaItem> value_chunks_next(ValueChunks& chunks);

}  // namespace velkor::docengine
