// How a state turns its values into event values: plain values stay values,
// container references become handlers bound to the document. Supplied by the
// document, which owns handlers; called under the document-state lock.
#pragma once

#include <functional>

#include "docengine/common/sorv_value.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

// The same function type as the document state's value resolver.
using ValueConverter = std::function<ValueOrHandler(SorvValue)>;

// Keeps every value as a value (tests, and events nobody records).
inline ValueOrHandler keep_as_value(SorvValue v) { return ValueOrHandler(std::move(v)); }

// An empty converter keeps values as they are.
inline ValueOrHandler convert_value(const ValueConverter& convert, const SorvValue& v) {
  return convert ? convert(v) : ValueOrHandler(v);
}

}  // namespace velkor::docengine
