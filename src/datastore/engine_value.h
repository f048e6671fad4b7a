// DataValue to and from the engine's values: an attachment lives in a
// document as a map tagged "kind": "attachment". Used by the bridge only.
#pragma once

#include <optional>

#include "datastore/data_value.h"
#include "docengine/common/sorv_value.h"

namespace velkor::datastore {

docengine::SorvValue to_engine_value(const DataValue& value);
// None for values with no DataValue form: lists, other maps, containers,
// and attachment maps that break the descriptor rules.
std::optional<DataValue> from_engine_value(const docengine::SorvValue& value);

}  // namespace velkor::datastore
