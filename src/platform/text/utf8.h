// UTF-8 validation, lossy decoding, boundary-safe cutting and the Unicode
// White_Space set. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::platform::text {

bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(ByteView bytes) { return is_valid_utf8(as_text(bytes)); }

// Replaces each maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(ByteView bytes);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary (input must be valid UTF-8).
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

bool is_char_boundary(std::string_view text, std::size_t index);

// Number of Unicode scalar values (input must be valid UTF-8).
std::size_t count_chars(std::string_view text);
// The prefix holding the first `chars` scalar values; a shorter text
// whole (input must be valid UTF-8).
std::string_view first_chars(std::string_view text, std::size_t chars);

// Unicode White_Space property (25 code points).
bool is_unicode_whitespace(char32_t c);

// Removes leading and trailing White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

// Decodes one scalar value at `index`; returns its length in bytes, or 0 if
// invalid. Input must be valid UTF-8 for a non-zero result to be trusted.
std::size_t decode_char(std::string_view text, std::size_t index, char32_t& out);
// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF is
// not a scalar value and is written as U+FFFD.
void append_char(std::string& out, char32_t c);

}  // namespace velkor::platform::text
