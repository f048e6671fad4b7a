// How a state turns its values into event values: plain values stay values,
// container references become handlers bound to the document. Supplied by the
// document, which owns handlers; called under the document-state lock.
#pragma once

#include <functional>

#include "docengine/common/sorv_value.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

using ValueConverter = std::function<ValueOrHandler(const SorvValue&)>;

// Keeps every value as a value (states of detached uses and tests).
inline ValueOrHandler keep_as_value(const SorvValue& v) { return ValueOrHandler(v); }

}  // namespace velkor::docengine
