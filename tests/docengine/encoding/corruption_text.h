// The text of the decoders' data-corruption refusal, for expectations.
// Header-only test helper.
#pragma once

#include <string>

#include "docengine/common/sorv_error.h"

namespace velkor::docengine {

inline std::string corruption_text() { return SorvError(SorvError::Kind::DecodeDataCorruptionError).display(); }

}  // namespace velkor::docengine
