/*
 * Builds the invalid-character error, quoting a byte as itself only from 0x21 to 0x7E, so a space
 * shows as 0x20; `index` must lie inside `text`.
 */
#include "platform/codec/text_error.h"

#include <fmt/format.h>

namespace velkor::platform::codec {

CodecError invalid_character(std::string_view codec, std::string_view text, std::size_t index) {
  auto c = static_cast<unsigned char>(text[index]);
  std::string shown = c >= 0x21 && c <= 0x7E ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
  return {CodecError::Kind::InvalidCharacter, fmt::format("invalid {} character {} at {}", codec, shown, index)};
}

}  // namespace velkor::platform::codec
