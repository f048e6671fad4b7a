// Error builders shared by the text codecs of this directory (internal).
// Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/codec/codec_error.h"

namespace velkor::platform::codec {

// "invalid <codec> character 'x' at 3"; bytes outside printable ASCII are
// written as 0xNN so that hostile input never reaches a log line raw.
CodecError invalid_character(std::string_view codec, std::string_view text, std::size_t index);

}  // namespace velkor::platform::codec
