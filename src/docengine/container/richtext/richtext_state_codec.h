// The stored bytes of a text state: the text once (value part), then the peer table,
// the chunk spans as columns, the style keys and the marks (state part). Pure functions.
#pragma once

#include <expected>

#include "docengine/common/sorv_error.h"
#include "docengine/container/richtext/richtext_state.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// Appends the value part and the state part; never loads the state.
void encode_richtext_state(const RichtextState& state, Bytes& out);

// A state in the stored form (update_count 1) from the text value and the
// state part, or a DecodeError "Decode richtext state failed…".
std::expected<RichtextState, SorvError> decode_richtext_state(ContainerIdx idx, StyleConfigHandle style_config,
                                                              const SorvValue& value, ByteView state_part);

}  // namespace velkor::docengine
