// The binary fields of group payloads: standard padded base64, canonical,
// at most 1,048,576 characters of text. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::group_mesh {

inline constexpr std::size_t kMaxEncodedFieldBytes = 1'048'576;

// A longer text is refused before decoding: "payload too large: {} encoded
// bytes exceeds {} limit"; a decoding fault gives the decoder's text.
std::expected<Bytes, std::string> decode_base64_bounded(std::string_view text);

}  // namespace velkor::group_mesh
