// Hexadecimal: writes lower case, reads either case. Pure functions.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::platform::codec {

std::string hex_encode(ByteView bytes);
// Writes the 2 * bytes.size() digits to the front of `out`. REQUIRES: `out`
// has room for them.
void hex_encode_into(ByteView bytes, std::span<char> out);
std::expected<Bytes, CodecError> hex_decode(std::string_view text);
// The value of one hex digit of either case, -1 for any other character.
int hex_digit_value(char c);
// Decodes exactly out.size() bytes (2 * size characters).
std::expected<void, CodecError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velkor::platform::codec
