// The refusal the block and value decoders give for bytes that do not decode.
// Pure function.
#pragma once

#include <expected>

#include "docengine/common/sorv_error.h"

namespace velkor::docengine {

inline std::unexpected<SorvError> data_corruption() {
  return std::unexpected(SorvError(SorvError::Kind::DecodeDataCorruptionError));
}

}  // namespace velkor::docengine
