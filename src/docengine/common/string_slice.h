// Text as a shared UTF-8 byte slice or an owned growable text, positions in
// Unicode characters. A value; the shared form may be read from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "docengine/common/bytes_slice.h"

namespace velkor::docengine {

class StringSlice {
 public:
  explicit StringSlice(std::string owned) : repr_(std::move(owned)) {}
  // REQUIRES: the bytes are valid UTF-8 (else InternalFault).
  static StringSlice from_bytes_slice(BytesSlice slice);

  bool is_owned() const { return repr_.index() == 1; }
  std::string_view as_str() const;
  std::size_t len_bytes() const { return as_str().size(); }
  std::size_t unicode_len() const;
  // Code units: characters of U+10000 and above count two.
  std::size_t utf16_len() const;

  // Keeps the first `pos` characters and returns the rest (sharing the
  // block in the shared form). REQUIRES: pos <= unicode_len().
  StringSlice split(std::size_t pos);
  // Inserts `other` at character `pos` when this is an owned text whose
  // spare capacity already holds it; otherwise hands `other` back.
  // REQUIRES: pos <= unicode_len() when the insertion happens.
  std::expected<void, StringSlice> try_insert(std::size_t pos, StringSlice other);

  // StringSlice { bytes: "text" }
  std::string debug_string() const;

  friend bool operator==(const StringSlice& a, const StringSlice& b) { return a.as_str() == b.as_str(); }

 private:
  explicit StringSlice(BytesSlice shared) : repr_(std::move(shared)) {}
  std::variant<BytesSlice, std::string> repr_;
};

// Byte offset of character `pos` in valid UTF-8 `text`; InternalFault when
// the text has fewer characters.
std::size_t utf8_offset_of_char(std::string_view text, std::size_t pos);
// Byte offset where the last `count` characters of valid UTF-8 `text` begin;
// InternalFault when the text has fewer characters.
std::size_t utf8_offset_of_char_from_end(std::string_view text, std::size_t count);
// Characters plus those of four bytes (valid UTF-8 input).
std::size_t utf16_len_of(std::string_view text);

}  // namespace velkor::docengine
