// The sealed rich body of a direct message: "__RICH_V1__" and one JSON
// object with the text, the present extras and the content type. Pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "engine/vocabulary.h"
#include "protocol/protocol_error.h"
#include "protocol/rich_payload.h"

namespace velkor::engine {

// Only ever placed inside a sealed frame: the media key material of the
// extras must not travel in the clear.
std::expected<std::string, ProtocolError> build_rich_body(std::string_view content,
                                                          const protocol::RichSendExtras& extras,
                                                          core::ContentType content_type);

}  // namespace velkor::engine
