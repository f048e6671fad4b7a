// The check every edit that stores a plain value makes: child containers
// are made by container operations, never stored as values. Pure function.
#pragma once

#include <expected>

#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"

namespace velkor::docengine {

// ArgErr when a container value appears anywhere inside `value`. Walks with
// its own stack, so deep nesting cannot exhaust the thread's.
std::expected<void, SorvError> ensure_not_container_value(const SorvValue& value);

}  // namespace velkor::docengine
