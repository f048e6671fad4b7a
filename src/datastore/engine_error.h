// How a failure of the document engine reaches the data layer: the engine's
// text as an Operation failure, marked as a refused argument when the
// engine refused what the caller passed rather than failing on the document.
#pragma once

#include "datastore/data_error.h"
#include "docengine/common/sorv_error.h"

namespace velkor::datastore {

// True for the engine failures that name a bad argument of the call.
bool engine_refused_argument(docengine::SorvError::Kind kind);

DataError engine_operation_error(const docengine::SorvError& error);

}  // namespace velkor::datastore
