// Base64 (RFC 4648) in the standard and URL-safe alphabets. Decoding is
// canonical by default: the padding rule is explicit and non-zero trailing
// bits are refused. Pure functions.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::platform::codec {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding {
  Required,  // length must be a multiple of 4 with '=' as needed
  Refused,   // no '=' allowed
  Optional,  // either form (still canonical bits)
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Required;
  bool allow_nonzero_trailing_bits = false;
};

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true);
// The encoding of the parts' concatenation, without joining them first.
std::string base64_encode_parts(std::span<const ByteView> parts, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                bool pad = true);
std::expected<Bytes, CodecError> base64_decode(std::string_view text, Base64Options options = {});

// Standard alphabet with padding, canonical: the form used throughout the
// JSON payloads.
inline std::string base64_standard(ByteView bytes) { return base64_encode(bytes); }
inline std::string base64_url_unpadded(ByteView bytes) { return base64_encode(bytes, Base64Alphabet::UrlSafe, false); }

}  // namespace velkor::platform::codec
