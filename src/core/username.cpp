/*
 * Brings a username to its normal form and refuses those that cannot be claimed. Every rule is
 * applied to the normalized text, not the input, and that text is what the caller receives. The
 * rules run in a fixed order, so a name that breaks several is reported under the first.
 */
#include "core/username.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/peer_address.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace velkor::core {

namespace text = platform::text;

namespace {

// 44 ASCII digits or lower-case letters starting "vel1": no checksum check.
bool has_address_shape(std::string_view name) {
  // Expects a name already in lower case. Since every character must be ASCII, the byte length
  // equals the character count.
  return name.size() == kAddressTextLength && name.starts_with("vel1") &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

std::string UsernameError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "username is empty or whitespace after normalization";
    case Kind::TooLong:
      return fmt::format("username is {} bytes after normalization, maximum is {}", length, maximum);
    case Kind::AddressShaped:
      return "username has the shape of an address, which is not claimable";
    case Kind::ControlOrFormat:
      return "username contains a control or format character";
  }
  return {};
}

bool has_control_or_format_char(std::string_view input) {
  for (std::size_t i = 0; i < input.size();) {
    char32_t c = 0;
    std::size_t length = text::decode_char(input, i, c);
    // Zero means nothing could be decoded here. The scan ends with false, leaving the rest
    // unexamined, hence the demand for valid UTF-8.
    if (length == 0) return false;
    if (text::is_control_or_format(c)) return true;
    i += length;
  }
  return false;
}

std::expected<std::string, UsernameError> normalize_username(std::string_view input) {
  std::string name = text::to_nfc(text::to_lower_full(input));
  // Trimming serves only this test, and the name keeps its outer white space. A name made only of
  // tabs is therefore Empty, not ControlOrFormat.
  if (text::trim_unicode_whitespace(name).empty()) return std::unexpected(UsernameError{UsernameError::Kind::Empty});
  // Measured after mapping because the length can change: U+0130 takes two bytes, but its
  // lower-case form, "i" with U+0307, takes three.
  if (name.size() > kMaxUsernameBytes) {
    return std::unexpected(UsernameError{UsernameError::Kind::TooLong, name.size(), kMaxUsernameBytes});
  }
  if (has_control_or_format_char(name)) return std::unexpected(UsernameError{UsernameError::Kind::ControlOrFormat});
  // As the name is lower case by now, an address typed in capitals is caught too.
  if (has_address_shape(name)) return std::unexpected(UsernameError{UsernameError::Kind::AddressShaped});
  return name;
}

}  // namespace velkor::core
