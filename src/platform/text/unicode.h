// Unicode normalisation and case mapping through ICU. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velkor::platform::text {

// Inputs must be valid UTF-8.
std::string to_nfc(std::string_view text);
std::string to_nfkc(std::string_view text);
bool is_nfc(std::string_view text);
// Full lower-case mapping (root locale) including final sigma.
std::string to_lower_full(std::string_view text);

// General category helpers used by validation rules.
bool is_control_or_format(char32_t c);  // Cc or Cf

}  // namespace velkor::platform::text
